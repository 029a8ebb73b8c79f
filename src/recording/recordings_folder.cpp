/*
 * Loads the preferences from the config directory, makes sure their save folder exists and hands
 * that folder to the opener.
 */
#include "recording/recordings_folder.hpp"

#include "recording/recording_preferences.hpp"
#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::recording_preferences");

}  // namespace

Status open_recordings_folder(const std::filesystem::path& config_dir, const common::FolderOpener& opener) {
  const auto preferences = recording::load_recording_preferences(config_dir);
  // This has to come before the opener, which can then count on an existing path; a failure here
  // returns before anything is opened.
  if (auto made = recording::ensure_recordings_folder(preferences.save_folder); !made)
    return std::unexpected(Error::wrap(std::move(made.error()), "Failed to create directory"));
  if (auto opened = opener(preferences.save_folder); !opened)
    return std::unexpected(Error::wrap(std::move(opened.error()), "Failed to open folder"));
  kLog.info("Opened recordings folder: {}", preferences.save_folder.string());
  return {};
}

}  // namespace pelko::recording
