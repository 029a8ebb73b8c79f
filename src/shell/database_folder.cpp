/*
 * Finds the application data folder, creates it when nothing exists at that path and hands it to
 * the opener. The first step that fails ends the call, with a prefix that tells which step it was.
 */
#include "shell/database_folder.hpp"

#include <system_error>

#include "database/manager.hpp"
#include "shell/database_setup.hpp"
#include "platform/base/log.hpp"

namespace pelko::shell {

namespace {

namespace fs = std::filesystem;

// The line belongs to the database commands the interface knows it by.
const log::Logger kLog("app_lib::database::commands");

}  // namespace

Status open_database_folder(const framework::App& app, const common::FolderOpener& opener) {
  auto folder = shell::app_data_folder(app);
  if (!folder) return std::unexpected(Error::wrap(std::move(folder.error()), "Failed to get app data dir"));
  std::error_code ec;
  // symlink_status does not follow links, so a link at this path counts as present even when its
  // target is missing, and no directory is created.
  if (!fs::exists(fs::symlink_status(*folder, ec))) {
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(Error::wrap(Error::from_errno(ec.value()), "Failed to create directory"));
  }
  if (auto opened = opener(*folder); !opened) {
    return std::unexpected(Error::wrap(std::move(opened.error()), "Failed to open folder"));
  }
  kLog.info("Opened database folder: {}", database::path_text(*folder));
  return {};
}

}  // namespace pelko::shell
