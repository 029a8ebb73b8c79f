#pragma once
// The command that shows the managed recordings folder in the file manager,
// creating it first when it is missing.

#include <filesystem>

#include "platform/base/result.hpp"
#include "common/folder_opener.hpp"

namespace pelko::recording {

// Errors: "Failed to create directory: ...", "Failed to open folder: ...".
Status open_recordings_folder(const std::filesystem::path& config_dir,
                              const common::FolderOpener& opener = common::file_manager_opener());

}  // namespace pelko::recording
