/*
 * Wraps a program launcher, built once, in a closure that passes it each folder's native path.
 */
#include "common/folder_opener.hpp"

#include "platform/process/detached.hpp"

namespace pelko::common {

FolderOpener file_manager_opener(std::string program) {
  return [launch = process::program_launcher(std::move(program))](const std::filesystem::path& folder) -> Status {
    return launch(folder.native());
  };
}

}  // namespace pelko::common
