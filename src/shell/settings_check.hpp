#pragma once
// The settings files the start finds damaged. A damaged file is never taken
// silently for the defaults: the user is told what applies instead and where
// the file is kept.

#include <filesystem>
#include <string>

#include "notifications/slot.hpp"

namespace pelko::shell {

// What the user is told about the notification settings (read through
// `notifications`) and the recording preferences in `config_dir` that cannot
// be read, one paragraph each; empty when both can be (or are absent). Reads
// only; runs before anything else reads or replaces those files.
std::string unreadable_settings_notice(const notifications::NotificationSlot& notifications,
                                       const std::filesystem::path& config_dir);

}  // namespace pelko::shell
