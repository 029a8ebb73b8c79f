#include "database/commands.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/context.hpp"
#include "database/encryption.hpp"
#include "database/repositories/settings.hpp"
#include "database/sample_meeting.hpp"
#include "platform/base/log.hpp"
#include "platform/sysinfo/sysinfo.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::database::commands");

constexpr unsigned long long kLargeModelMemory = 14ULL * 1024 * 1024 * 1024;  // 14 GiB

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Defaults of a new database: the model configuration and the sample meeting.
// Failures are logged and do not fail the command.
void write_fresh_defaults(sql::Pool& pool, const FreshDatabaseOptions& options) {
  const AuthContext ctx = resolve_auth_context();

  const std::string model = options.recommended_model ? options.recommended_model() : recommended_builtin_model();
  if (auto saved = repositories::SettingsRepository::save_model_config(pool, ctx, "builtin-ai", model, "large-v3",
                                                                       std::nullopt);
      !saved) {
    kLog.error("Failed to set default summary model config: {}", saved.error());
  }
  if (auto saved = repositories::SettingsRepository::save_transcript_config(pool, ctx, "parakeet",
                                                                            "parakeet-tdt-0.6b-v3-int8");
      !saved) {
    kLog.error("Failed to set default transcription model config: {}", saved.error());
  }
  if (auto seeded = seed_sample_meeting(pool, ctx); !seeded) {
    kLog.error("Failed to seed sample meeting (non-fatal): {}", seeded.error().long_form());
  }
}

}  // namespace

std::string get_database_directory(const fs::path& folder) { return path_text(folder); }

Result<bool> check_first_launch(const fs::path& folder) { return DatabaseManager::is_first_launch_in(folder); }

nlohmann::ordered_json get_db_encryption_status(const AppState& state) {
  const bool encrypted = state.db_manager && state.db_manager->encrypted();
  kLog.info("get_db_encryption_status: local database at-rest encryption = {}", encrypted);
  return nlohmann::ordered_json{{"encrypted", encrypted}};
}

std::string recommended_builtin_model(unsigned long long total_memory_bytes) {
  return total_memory_bytes >= kLargeModelMemory ? "qwen3.5:4b" : "qwen3.5:2b";
}

std::string recommended_builtin_model() { return recommended_builtin_model(sysinfo::physical_memory_bytes()); }

Result<std::shared_ptr<DatabaseManager>> open_fresh_database(const fs::path& folder,
                                                             const FreshDatabaseOptions& options) {
  // Data that existed before this call keeps its settings and meetings, a
  // database that an interrupted encryption left moved aside included (the
  // open puts it back).
  const bool had_data = exists_quietly(folder / kDatabaseFileName) ||
                        exists_quietly(encryption_backup_path(folder / kDatabaseFileName)) ||
                        exists_quietly(folder / kLegacyDatabaseFileName);

  // The defaults and the sample meeting are written while the new database is
  // still being built, so that it appears with them or not at all; an
  // existing database is never given them.
  ManagerOptions manager_options = options.manager;
  if (!had_data) manager_options.fresh_contents = [&](sql::Pool& pool) { write_fresh_defaults(pool, options); };
  auto manager = DatabaseManager::open_with_recovery(folder, manager_options);
  if (!manager) {
    kLog.error("Failed to initialize fresh database: {}", manager.error().long_form());
    return std::unexpected(Error::wrap(std::move(manager.error()), "Failed to initialize database"));
  }
  if (had_data) {
    kLog.info("Database file already existed; its settings and data are kept as they are");
  } else {
    kLog.info("Fresh database initialized successfully with default models");
  }
  return manager;
}

}  // namespace pelko::database
