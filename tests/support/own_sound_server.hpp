#pragma once
// A PulseAudio server of one test, on a socket of its own, so that killing it
// and starting it again disturbs no other test. Each start loads the same
// modules, so its devices come back with the same names, as they do when a
// user's server restarts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child.hpp"
#include "platform/process/run.hpp"
#include "support/test_time.hpp"

namespace pelko::testing {

class OwnSoundServer {
 public:
  // `modules`: each a module and its arguments, as for `-L`
  // ("module-null-sink sink_name=speakers").
  OwnSoundServer(std::filesystem::path dir, std::vector<std::string> modules = {})
      : dir_(std::move(dir)), modules_(std::move(modules)) {}
  ~OwnSoundServer() { stop(); }
  OwnSoundServer(const OwnSoundServer&) = delete;
  OwnSoundServer& operator=(const OwnSoundServer&) = delete;

  // Starts the server and waits until it answers; false when it did not.
  bool start() {
    process::Command command("pulseaudio");
    command.args({"-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + socket().string()});
    for (const auto& module : modules_) command.args({"-L", module});
    // On no bus: a server on one claims the bus's one PulseAudio name, and a
    // second private server started beside it (another test's) would find
    // the name taken and end. Without a bus address it would find one through
    // the display, so the display goes too.
    command.env("XDG_RUNTIME_DIR", dir_.string())
        .env("HOME", dir_.string())
        .env_remove("DBUS_SESSION_BUS_ADDRESS")
        .env_remove("DISPLAY")
        .stdin_null()
        .stdout_to(process::OutputMode::Null)
        .stderr_to(process::OutputMode::Null)
        .new_process_group();
    auto child = process::Child::spawn(command);
    if (!child) return false;
    child_.emplace(std::move(*child));
    return pelko::test::eventually([&] { return std::filesystem::exists(socket()) && pactl({"info"}).has_value(); },
                                   std::chrono::seconds(10));
  }
  // Kills the server (SIGKILL: it leaves as a crashed server does).
  void stop() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
    std::error_code ec;
    std::filesystem::remove(socket(), ec);
  }

  std::filesystem::path socket() const { return dir_ / "native"; }
  // The server's address for PULSE_SERVER and the audio host.
  std::string address() const { return "unix:" + socket().string(); }

  // pactl on this server; its output, none when it failed.
  std::optional<std::string> pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "--server=" + address());
    auto out = process::run(process::Command("pactl").args(args));
    if (!out || !out->success()) return std::nullopt;
    return out->stdout_data;
  }
  // The number of streams Pelko records from this server's sources with.
  std::size_t pelko_recording_streams() const {
    auto listed = pactl({"list", "source-outputs"});
    if (!listed) return 0;
    std::size_t found = 0;
    const std::string mark = "application.name = \"Pelko\"";
    for (auto at = listed->find(mark); at != std::string::npos; at = listed->find(mark, at + 1)) ++found;
    return found;
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> modules_;
  std::optional<process::Child> child_;
};

}  // namespace pelko::testing
