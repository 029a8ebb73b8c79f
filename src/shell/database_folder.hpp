#pragma once
// The command that shows the database folder in the file manager. It lives in
// the shell because it starts a program; the database layer only says where
// the folder is.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/base/result.hpp"
#include "common/folder_opener.hpp"
#include "platform/framework/app.hpp"

namespace pelko::shell {

// Creates the application data folder when missing and shows it in the file
// manager. Errors: "Failed to get app data dir: ...", "Failed to create
// directory: ...", "Failed to open folder: ...".
Status open_database_folder(const framework::App& app, const common::FolderOpener& opener = common::file_manager_opener());

}  // namespace pelko::shell
