#pragma once
// The private folder that holds the single-instance socket. Only a folder that
// is really ours (not a symbolic link, owned by us, no access for group or
// others) is trusted: anyone who could write there could pose as the running
// instance or hear another launch's arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/result.hpp"

namespace pelko::framework::plugins {

// <runtime_dir>/<identifier> when a runtime folder is given (normally
// $XDG_RUNTIME_DIR), otherwise <tmp_root>/<identifier>-<uid>. Creates the
// folder with mode 0700 when missing, then checks it with
// check_private_folder(). Never changes the mode or owner of an existing one.
Result<std::filesystem::path> instance_folder(const std::string& identifier,
                                              const std::optional<std::filesystem::path>& runtime_dir,
                                              std::uint32_t uid,
                                              const std::filesystem::path& tmp_root = "/tmp");

// Fails unless `folder` is a directory (not a link to one) owned by `uid`
// whose mode grants nothing to group or others.
Status check_private_folder(const std::filesystem::path& folder, std::uint32_t uid);

// $XDG_RUNTIME_DIR when it is set to an absolute path.
std::optional<std::filesystem::path> runtime_dir_from_env();

}  // namespace pelko::framework::plugins
