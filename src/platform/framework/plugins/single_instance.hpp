#pragma once
// Plugin "single-instance": one running application per user.
//
// While the application is built (on_build) the plugin connects to the
// per-user socket <folder>/instance.sock (see instance_folder.hpp). When a
// running instance answers, this process sends it its arguments and working
// folder as one JSON line, {"args": [...], "cwd": "..."}, waits for the
// answer {"ok": true}, and ends with exit status 0. Otherwise it listens on
// the socket; a background thread accepts launches of the same user (checked
// with SO_PEERCRED), serves each connection on a thread of its own within one
// overall deadline (`io_timeout`), and calls the callback on the main thread.
// The socket is removed at exit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/plugin.hpp"

namespace pelko::framework::plugins {

struct SingleInstanceOptions {
  // Ends this process once the running instance took over. Unset: flush the
  // standard streams and end at once (no exit handlers: nothing of this
  // process's application was started). A test may record the call and
  // return, in which case on_build fails with ErrorKind::Cancelled.
  std::function<void(int)> exit;
  // The folder holding the per-application socket folder; unset:
  // $XDG_RUNTIME_DIR, or else a folder in the user's cache folder.
  std::optional<std::filesystem::path> runtime_dir;
  // This process's arguments (argv[0] first); unset: /proc/self/cmdline.
  std::optional<std::vector<std::string>> args;
  // How long a second launch waits for the running instance's answer, and how
  // long the running one gives a connected launch to send its whole message.
  std::chrono::milliseconds io_timeout{5000};
};

class SingleInstancePlugin : public Plugin {
 public:
  // Called in the running instance, on the main thread, for every later launch.
  using Callback =
      std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

  explicit SingleInstancePlugin(Callback on_second_instance, SingleInstanceOptions options = {});
  ~SingleInstancePlugin() override;

  std::string name() const override { return "single-instance"; }
  Status on_build(App& app) override;
  void on_exit(const AppHandle& app) override;

  // The socket this instance listens on; empty unless listening.
  std::filesystem::path socket_path() const;

 private:
  struct Listener;
  Status hand_over(int fd, const std::filesystem::path& socket);
  void stop();

  Callback callback_;
  SingleInstanceOptions options_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace pelko::framework::plugins
