#include "shell/settings_check.hpp"

#include <fmt/format.h>

#include "notifications/settings.hpp"
#include "recording/recording_preferences.hpp"

namespace pelko::shell {
namespace {

// The innermost reason of a failure ("parse error at line 1, column 40: ..."):
// the outer ones name the file, which the notice names already.
std::string innermost(const Error& error) {
  const Error* e = &error;
  while (e->cause() != nullptr) e = e->cause();
  return e->message();
}

}  // namespace

std::string unreadable_settings_notice(const notifications::NotificationSlot& notifications,
                                       const std::filesystem::path& config_dir) {
  std::string notice;
  auto add = [&notice](const std::string& paragraph) {
    if (!notice.empty()) notice += "\n\n";
    notice += paragraph;
  };
  // The notification manager sets a damaged file aside (".unreadable") before
  // it writes the defaults, which have notifications off.
  if (auto file = notifications.settings_file(); file) {
    if (auto read = file->read(); !read && read.error().kind() == ErrorKind::InvalidData) {
      add(fmt::format("Your notification settings in {} could not be read ({}). Notifications are off, as on a "
                      "first start, until you turn them on again in Settings; the damaged file is kept beside it "
                      "as {}.unreadable.",
                      file->path().string(), innermost(read.error()), file->path().filename().string()));
    }
  }
  if (auto read = recording::read_recording_preferences(config_dir); !read) {
    add(fmt::format("{} ({}). Recordings use the default microphone and output device until the file is "
                    "repaired or removed, and the preferences cannot be changed in Settings meanwhile; the file is "
                    "kept as it is.",
                    read.error().message(), innermost(read.error())));
  }
  return notice;
}

}  // namespace pelko::shell
