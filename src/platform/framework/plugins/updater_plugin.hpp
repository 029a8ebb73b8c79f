#pragma once
// Plugin "updater": finds a newer release in the release feed and installs it
// over the running installation, after verifying its minisign signature.
//
// Configuration (the application context's `updater`): `endpoints`, the
// feed's addresses, tried in order; `pubkey`, the minisign public key every
// package must be signed with (see minisign.hpp for its forms). Addresses are
// https, or http to this machine only, on every redirect hop as well. The
// package's download is bounded by the size the feed gives for it and by
// UpdaterOptions::max_package_bytes; what it unpacks to by
// UpdaterOptions::max_unpacked_bytes.
//
// Commands ("plugin:updater|<command>"):
//   check                 {}     -> null when the running version is the newest,
//                                   else {rid, available: true, currentVersion,
//                                   version, date, body} (date and body null
//                                   when the feed gives none); the release is
//                                   kept under `rid` for the install.
//   download_and_install  {rid}  -> null once the new version is installed.
//                                   Meanwhile the event "updater://download-progress"
//                                   carries {event: "Started", data: {contentLength}}
//                                   (null when the size is unknown), then
//                                   {event: "Progress", data: {chunkLength}} per
//                                   piece, then {event: "Finished", data: null}.
//                                   The package is verified before anything is
//                                   unpacked, and installed as update_install.hpp
//                                   says. The page then restarts the application
//                                   with "plugin:process|restart", which starts
//                                   the program from the path it was started
//                                   from: the new version.
// Both reject, installing nothing, when this copy was not installed from a
// release package (it runs from its source folder: updates come from the
// source), when no key is configured, and on any failure, with the error's text.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/files/file_operations.hpp"
#include "platform/framework/plugin.hpp"
#include "platform/framework/plugins/update_install.hpp"

namespace pelko::framework::plugins {

inline constexpr const char* kUpdateProgressEvent = "updater://download-progress";

struct UpdaterOptions {
  // The folder of the running installation; empty: the program's own folder.
  std::filesystem::path installation;
  // The flushes of the unpacked package go through it (tests fail one);
  // null: the real calls.
  files::FileOperations* file_operations = nullptr;
  // The most a package may bring, and the most its files may hold together
  // once unpacked.
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
};

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {});
  std::string name() const override { return "updater"; }
  Status on_configure(const nlohmann::json& config) override;
  bool on_command(const AppHandle& app, const std::string& command, const Json& args,
                  const std::shared_ptr<Responder>& responder) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelko::framework::plugins
