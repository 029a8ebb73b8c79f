#pragma once
// Showing a folder in the user's file manager.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/base/result.hpp"

namespace pelko::common {

// Shows `folder` to the user; an error when the program could not be started.
using FolderOpener = std::function<Status(const std::filesystem::path& folder)>;

// Starts `program` with the folder as its only argument and does not wait for it.
FolderOpener file_manager_opener(std::string program = "xdg-open");

}  // namespace pelko::common
