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

namespace pelko::database {

// The database folder as text.
std::string get_database_directory(const std::filesystem::path& folder);

// True when pelko.sqlite does not exist in `folder`.
Result<bool> check_first_launch(const std::filesystem::path& folder);

// {"encrypted": true or false}.
nlohmann::ordered_json get_db_encryption_status(const AppState& state);

// The model the built-in provider is set to on a fresh database: "qwen3.5:4b"
// with at least 14 GiB of memory, else "qwen3.5:2b".
std::string recommended_builtin_model(unsigned long long total_memory_bytes);
std::string recommended_builtin_model();

struct FreshDatabaseOptions {
  ManagerOptions manager;
  // The built-in model written as the default summary model.
  std::function<std::string()> recommended_model = [] { return recommended_builtin_model(); };
};

// Opens the database in `folder`, creating it with the default model
// configuration and the sample meeting when no data is there. When the
// database (or the legacy database, or one an interrupted encryption moved
// aside) existed before the call, it changes nothing in the data: no defaults
// are written and nothing is seeded. The caller holds registration_mutex().
// Errors read "Failed to initialize database: ...".
Result<std::shared_ptr<DatabaseManager>> open_fresh_database(const std::filesystem::path& folder,
                                                             const FreshDatabaseOptions& options = {});

}  // namespace pelko::database
