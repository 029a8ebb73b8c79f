#pragma once
// The database commands of the interface: where the database lives, whether
// this is a first launch, opening its folder in the file manager, whether it
// is encrypted at rest, and creating a fresh database with default settings
// and the sample meeting. Errors keep their causes; their long form is the
// text the interface shows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/manager.hpp"
#include "platform/framework/app.hpp"

namespace pelko::database {

inline constexpr std::string_view kDatabaseInitializedEvent = "database-initialized";

// The application data folder as text ("Failed to get app data dir: ...").
Result<std::string> get_database_directory(const framework::App& app);

// True when pelko.sqlite does not exist in the application data folder.
Result<bool> check_first_launch(const framework::App& app);

// {"encrypted": true or false}.
nlohmann::json get_db_encryption_status(const AppState& state);

// The model the built-in provider is set to on a fresh database: "qwen3.5:4b"
// with at least 14 GiB of memory, else "qwen3.5:2b".
std::string recommended_builtin_model(unsigned long long total_memory_bytes);
std::string recommended_builtin_model();

struct FreshDatabaseOptions {
  ManagerOptions manager;
  // The built-in model written as the default summary model.
  std::function<std::string()> recommended_model = [] { return recommended_builtin_model(); };
};

// Opens (creating on a first launch) the database, registers AppState, writes
// the default model configuration, seeds the sample meeting and emits
// `database-initialized`. When AppState is already registered, or the
// database (or the legacy database) existed before the call, it changes
// nothing in the data: no defaults are written and nothing is seeded; an
// unregistered existing database is opened and registered, and the event is
// still emitted.
// Errors read "Failed to initialize database: ...".
Status initialize_fresh_database(const framework::AppHandle& app, const FreshDatabaseOptions& options = {});

}  // namespace pelko::database
