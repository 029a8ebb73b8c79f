#pragma once
// Brings a running recording's input streams back after the sound server
// went away.
//
// A stream that fails wakes the recovery's thread. When the connection the
// streams were opened on still answers, a device went away: that is the
// device monitor's business, and nothing is done here. When it no longer
// answers, the server is gone (killed, crashed or restarted): the dead
// streams are dropped and a new connection is tried, first after
// `first_retry`, each wait twice the one before up to `longest_retry`, for as
// long as the recording runs. The first attempt that finds no server tells
// the interface (once per outage); a connection that works opens the streams
// again on the same devices, into the same recording, and a stream that does
// not open yet is tried again at the next attempt (as is one opened by an
// earlier attempt that failed since).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/device_monitor.hpp"
#include "platform/audio_host/audio_host.hpp"
#include "platform/base/result.hpp"

namespace pelko::recording {

class SoundServerRecovery {
 public:
  // What the recovery does to its recording; each hook runs on the
  // recovery's thread, never two at once.
  struct Hooks {
    // Whether the connection the streams were opened on still answers.
    std::function<bool()> server_answers;
    // The server went away: drop the dead streams and remember which devices
    // are to be opened again (also for a stream lost between attempts).
    std::function<void()> streams_lost;
    // A connection to the sound server as it is now; an error while none runs.
    std::function<Result<std::shared_ptr<audio_host::Host>>()> connect;
    // No server answers (the first failed attempt of an outage).
    std::function<void()> server_not_running;
    // Opens the streams still missing on `host`; true once every one is open.
    std::function<bool(const std::shared_ptr<audio_host::Host>& host)> reopen;
    // Every stream is open again.
    std::function<void()> recovered;
  };
  struct Timing {
    std::chrono::milliseconds first_retry{250};
    std::chrono::milliseconds longest_retry{5000};
    // The waits between attempts; unset: the steady clock.
    std::shared_ptr<audio::MonitorTicker> ticker;
  };

  SoundServerRecovery(Hooks hooks, Timing timing);
  // Stops the thread.
  ~SoundServerRecovery();
  SoundServerRecovery(const SoundServerRecovery&) = delete;
  SoundServerRecovery& operator=(const SoundServerRecovery&) = delete;

  // Starts the thread; a loss told before is handled at once. Once only.
  void start();
  // A stream failed. From any thread, a stream's own callback included: it
  // only wakes the thread.
  void stream_lost();
  // Ends the attempts (a wait between them is cut short) and returns once the
  // thread has ended. A hook under way is finished first. Idempotent.
  void stop();

 private:
  void run();
  // Tries to connect and reopen until every stream is back; false when stopped.
  bool bring_back();

  Hooks hooks_;
  Timing timing_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool lost_ = false;
  bool stopping_ = false;
  std::optional<std::thread> thread_;
};

}  // namespace pelko::recording
