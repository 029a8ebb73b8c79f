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
// $XDG_RUNTIME_DIR), otherwise <fallback_root>/<identifier>/instance, the
// fallback root being a folder of the user's own (never a shared one such as
// /tmp, where another user could take the name first and keep the application
// from starting). Creates missing folders with mode 0700, then checks the
// socket folder with check_private_folder(). Never changes the mode or owner
// of an existing one.
Result<std::filesystem::path> instance_folder(const std::string& identifier,
                                              const std::optional<std::filesystem::path>& runtime_dir,
                                              std::uint32_t uid,
                                              const std::optional<std::filesystem::path>& fallback_root = {});

// The user's cache folder: $XDG_CACHE_HOME when absolute, else .cache in the
// home folder ($HOME, else the password database's entry for the user).
std::filesystem::path user_fallback_root();

// Fails unless `folder` is a directory (not a link to one) owned by `uid`
// whose mode grants nothing to group or others.
Status check_private_folder(const std::filesystem::path& folder, std::uint32_t uid);

// $XDG_RUNTIME_DIR when it is set to an absolute path.
std::optional<std::filesystem::path> runtime_dir_from_env();

}  // namespace pelko::framework::plugins
