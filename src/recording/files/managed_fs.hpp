#pragma once
// Internal to the managed-folder checks: the validated-folder handle shared
// by validation and clean-up, and the error of a failed system call.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/files/file_info.hpp"

namespace pelko::recording {

using Fd = pelko::UniqueFd;

// "<context>: <strerror(err)>", NotFound for ENOENT and Io otherwise.
Error os_error(int err, std::string context);

// A recording folder that passed validation, with the descriptors a clean-up
// works through so that it never goes back to path strings.
struct ValidatedFolder {
  std::filesystem::path canonical;
  Fd folder;              // reached from the root without links
  Fd parent;              // the folder's parent
  std::string name;       // the folder's own name in `parent`
  files::FileInfo meta;   // the folder as opened
};

// The checks behind validate_managed_recording_folder.
Result<ValidatedFolder> validate_recording_folder(const std::filesystem::path& folder,
                                                  const std::vector<std::filesystem::path>& roots);

}  // namespace pelko::recording
