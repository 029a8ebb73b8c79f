#pragma once
// The command that shows the managed recordings folder in the file manager,
// creating it first when it is missing.

#include <filesystem>

#include "platform/base/result.hpp"
#include "shell/database_folder.hpp"

namespace pelko::shell {

// Errors: "Failed to create directory: ...", "Failed to open folder: ...".
Status open_recordings_folder(const std::filesystem::path& config_dir,
                              const FolderOpener& opener = file_manager_opener());

}  // namespace pelko::shell
