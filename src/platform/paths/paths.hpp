#pragma once
// The user's folders and ours, found the freedesktop way: $XDG_DATA_HOME and
// $XDG_CONFIG_HOME (when set to an absolute path; relative values are
// ignored), falling back to ~/.local/share and ~/.config; the music and
// documents folders from user-dirs.dirs in the config folder, falling back to
// ~/Music, ~/Documents and ~/Downloads.
//
// Every function reads the environment when called; nothing is cached.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::paths {

inline constexpr std::string_view kAppId = "com.dovrane.pelko";

// Where the lookups get their facts. The default reads this process's
// environment and the user database; tests hand in their own.
struct Sources {
  std::function<std::optional<std::string>(const std::string& name)> env;
  // The home folder the user database gives for the current user.
  std::function<std::optional<std::string>()> account_home;

  static Sources process();
};

// $HOME when it is an absolute path, else the user database's entry.
// NotFound when neither gives one.
Result<std::filesystem::path> home_dir(const Sources& sources = Sources::process());
Result<std::filesystem::path> data_dir(const Sources& sources = Sources::process());
Result<std::filesystem::path> config_dir(const Sources& sources = Sources::process());
// data_dir()/com.dovrane.pelko and config_dir()/com.dovrane.pelko; not created here.
Result<std::filesystem::path> app_data_dir(const Sources& sources = Sources::process());
Result<std::filesystem::path> app_config_dir(const Sources& sources = Sources::process());
// config_dir()/pelko, where the notification settings are kept, and
// data_dir()/Pelko/templates, the user's own summary templates; not created here.
Result<std::filesystem::path> notification_config_dir(const Sources& sources = Sources::process());
Result<std::filesystem::path> user_templates_dir(const Sources& sources = Sources::process());

// Nothing when the home folder is unknown.
std::optional<std::filesystem::path> music_dir(const Sources& sources = Sources::process());
std::optional<std::filesystem::path> documents_dir(const Sources& sources = Sources::process());
std::optional<std::filesystem::path> download_dir(const Sources& sources = Sources::process());

// The user's runtime folder, $XDG_RUNTIME_DIR when it is an absolute path
// (private to the user and emptied at logout, the place for short-lived
// files); NotFound when it is not set.
Result<std::filesystem::path> runtime_dir(const Sources& sources = Sources::process());

// The running executable (/proc/self/exe) and the folder it sits in, where the
// resources shipped beside it live.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> resource_dir();

}  // namespace pelko::paths
