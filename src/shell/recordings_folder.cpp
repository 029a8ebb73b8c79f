/*
 * Shows the recordings folder named in the saved preferences through an opener the caller may
 * replace, making sure first that the folder exists.
 */
#include "shell/recordings_folder.hpp"

#include "audio/recording_preferences.hpp"
#include "platform/base/log.hpp"

namespace pelko::shell {
namespace {

const log::Logger kLog("app_lib::audio::recording_preferences");

}  // namespace

Status open_recordings_folder(const std::filesystem::path& config_dir, const FolderOpener& opener) {
  const auto preferences = audio::load_recording_preferences(config_dir);
  // This must come before the opener runs, which needs an existing folder to show; if it fails,
  // the opener is not called.
  if (auto made = audio::ensure_recordings_folder(preferences.save_folder); !made)
    return std::unexpected(Error::wrap(std::move(made.error()), "Failed to create directory"));
  if (auto opened = opener(preferences.save_folder); !opened)
    return std::unexpected(Error::wrap(std::move(opened.error()), "Failed to open folder"));
  kLog.info("Opened recordings folder: {}", preferences.save_folder.string());
  return {};
}

}  // namespace pelko::shell
