#pragma once
// The meeting maintenance commands: renaming, the verified deletion of a
// meeting with its managed recording files, and showing its recording folder
// in the file manager once the folder is proven to lie inside the managed
// recordings root. No id, title or path is logged.

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "database/deletion.hpp"
#include "database/manager.hpp"
#include "platform/process/detached.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

// {"message":"Meeting title saved successfully"}. The title is stored as
// given, empty too. Failures: "Meeting not found",
// "Failed to update meeting: <error>" (a blank id among them).
Result<nlohmann::ordered_json> api_save_meeting_title(sql::Pool& pool, const AuthContext& ctx,
                                                      std::string_view meeting_id, std::string_view title,
                                                      bool auth_token_present);

// The deletion report with its keys sorted (already_absent,
// managed_files_removed, message, retained_user_entries, scope, status,
// storage_limitations). An id the workspace does not hold (never, or no
// longer: a retry) succeeds with already_absent true and the message "No
// meeting with this id was found: nothing was deleted". Failures: "Not authorized to delete meetings" (a context without a
// role that may change data), else the one deletion-failure text whatever
// failed; the cause is not logged either.
Result<nlohmann::ordered_json> api_delete_meeting(database::DatabaseManager& manager, const AuthContext& ctx,
                                                  std::string_view meeting_id, bool auth_token_present,
                                                  const std::vector<std::filesystem::path>& managed_roots,
                                                  const database::DeletionOptions& options = {});

// Hands the validated recording folder to `launch` and answers null.
// Failures: "Database error: <error>", "Meeting not found", "Recording folder
// path not available for this meeting", "Recording folder is unavailable or
// outside Pelko's managed storage" (outside the roots, through a link, not a
// directory; nothing is launched), "Failed to open folder: <cause>".
Result<nlohmann::ordered_json> open_meeting_folder(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                                   const std::vector<std::filesystem::path>& managed_roots,
                                                   const process::Launcher& launch);

}  // namespace pelko::api
