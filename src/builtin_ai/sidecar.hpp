#pragma once
// The built-in model's helper process: at most one running `llama-helper`
// for one model file, started on first use, watched by a health check and an
// idle check, and stopped with a request on its input (killed when it does
// not end within the grace period).
//
// States: empty (nothing started, or stopped), serving (running for a model),
// unhealthy (a ping failed, or the helper's output ended: the next
// ensure_running replaces it). A request time-out, a cancelled request, the
// idle check, the exit and the graceful stop lead to empty.
//
// A request is counted as in flight from the moment its caller holds an
// ActiveRequest (before ensure_running) until the guard goes; the idle stop
// and the ping run only while nothing is in flight, so neither can stop a
// helper between a caller's ensure_running and its exchange, and a ping never
// waits behind a generation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/base/result.hpp"
#include "builtin_ai/helper_location.hpp"
#include "builtin_ai/protocol.hpp"

namespace pelko::builtin_ai {

class HelperConnection;

// The manager's clock intervals; tests shorten them.
struct SidecarTimings {
  std::chrono::milliseconds health_interval = std::chrono::seconds(30);
  std::chrono::milliseconds idle_interval = std::chrono::seconds(60);
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(3);
};

struct SidecarConfig {
  std::filesystem::path helper;
  std::uint64_t idle_timeout_seconds = kDefaultIdleTimeoutSeconds;
  SidecarTimings timings;
  // How much nicer than the application the helper runs: summaries are
  // background work and yield to the desktop.
  int helper_niceness = 10;
};

class SidecarManager {
 public:
  // Finds the helper (locate_llama_helper) and reads the idle time-out from
  // `idle_timeout_text` (LLAMA_IDLE_TIMEOUT, parse_idle_timeout); fails with
  // the search's error.
  static Result<std::shared_ptr<SidecarManager>> create(const HelperSearch& search,
                                                        std::optional<std::string_view> idle_timeout_text,
                                                        SidecarTimings timings = {});
  // The same from this process's environment and folders.
  static Result<std::shared_ptr<SidecarManager>> create_for_process();

  explicit SidecarManager(SidecarConfig config);
  // Stops the helper as shutdown does; no helper outlives its manager.
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // One request in flight, counted for as long as the guard lives.
  class ActiveRequest {
   public:
    explicit ActiveRequest(std::shared_ptr<SidecarManager> manager);
    ~ActiveRequest();
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

   private:
    friend class SidecarManager;
    std::shared_ptr<SidecarManager> manager_;
  };

  // Keeps a healthy helper that serves `model`; otherwise stops whatever runs
  // and starts a new helper for it (no arguments, input and output piped,
  // error output inherited, LLAMA_IDLE_TIMEOUT set, a lower priority). Two
  // callers at once end with one helper. Fails with "Failed to spawn
  // llama-helper at {path}" and the system's error as cause; the manager is
  // then empty.
  Status ensure_running(const std::filesystem::path& model);

  // Sends one generation request to the running helper and waits at most
  // `timeout` (from the moment of sending) for its reply line, trimmed of
  // white space. Fails with:
  //   "Sidecar not running"                                (Unavailable)
  //   "Failed to write request to stdin"                   (Io) with the pipe's failure
  //   "Sidecar closed stdout (process may have crashed)"   (Unavailable) the helper is marked gone
  //   "Request timed out after {N}s"                       (Timeout) the helper is stopped first
  //   "Request cancelled"                                  (Cancelled) `cancel` fired; the helper is stopped
  // The stop after a time-out or a cancellation only stops the helper this
  // request went to: one started meanwhile for another model keeps running.
  // A success counts as activity for the idle check.
  Result<std::string> send_request(const ActiveRequest& request, const GenerateRequest& generate,
                                   std::chrono::milliseconds timeout, std::stop_token cancel = {});

  // Stops the helper: the stop request, at most the grace period for it to
  // end, then a kill. Safe when nothing runs; never fails.
  void shutdown();

  struct DrainLimits {
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds limit{std::chrono::seconds(600)};
  };
  // The graceful end of a manager that is no longer the current one: lets the
  // requests in flight finish (checking every `poll`, giving up after
  // `limit`), then stops the helper.
  void wait_for_active_requests(const DrainLimits& limits);
  void wait_for_active_requests() { wait_for_active_requests(DrainLimits{}); }

  bool is_running() const { return running_.load(); }
  bool shutting_down() const { return shutdown_flag_.load(); }
  std::size_t active_requests() const { return active_.load(); }
  std::optional<std::filesystem::path> current_model() const;
  // The helper's process id while one is started (tests and logs).
  std::optional<int> helper_pid() const;
  const std::filesystem::path& helper_path() const { return config_.helper; }
  std::uint64_t idle_timeout_seconds() const { return config_.idle_timeout_seconds; }

 private:
  void shutdown_locked();
  // Stops the helper of start `generation` if it is still the current one.
  void shutdown_if_current(std::uint64_t generation);
  void update_activity();
  void schedule_checks(bool active);
  void watch_loop();
  void health_check();
  void idle_check();

  const SidecarConfig config_;

  // Held across every change of the helper (start, stop, the idle stop, the
  // start of a ping) and to count a new request.
  mutable std::mutex lifecycle_mu_;
  // Shared with the exchanges running on it, which keep it (not the helper)
  // alive until they have seen it end.
  std::shared_ptr<HelperConnection> connection_;
  std::optional<std::filesystem::path> current_model_;
  // Which start the running helper came from: a helper that ends marks the
  // manager unhealthy only if it is still the current one.
  std::atomic<std::uint64_t> generation_{0};

  std::atomic<bool> running_{false};
  std::atomic<bool> shutdown_flag_{false};
  std::atomic<std::size_t> active_{0};
  std::atomic<std::int64_t> last_activity_ns_{0};
  std::atomic<RequestId> next_id_{1};

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::optional<std::chrono::steady_clock::time_point> next_health_;
  std::optional<std::chrono::steady_clock::time_point> next_idle_;
  std::thread watcher_;
};

// Runs a job in the background (the runtime's task pool).
using Spawner = std::function<void(std::function<void()>)>;

// Where the application keeps the helper's manager: filled by the first
// built-in generation, emptied by the exit and by a change of the model
// configuration. The lock is held only to read, fill or empty the slot.
class SidecarSlot {
 public:
  using Factory = std::function<Result<std::shared_ptr<SidecarManager>>()>;
  // The manager in the slot; an empty slot is filled with `make` first
  // ("Initializing sidecar manager"); its failure leaves the slot empty.
  Result<std::shared_ptr<SidecarManager>> get_or_create(const Factory& make);
  std::shared_ptr<SidecarManager> current() const;
  void put(std::shared_ptr<SidecarManager> manager);
  std::shared_ptr<SidecarManager> take();

  // Takes the manager out of the slot and shuts it down at once, requests in
  // flight or not; for the exit.
  void force_shutdown();

  // Retires the current helper after its configuration changed: takes the
  // manager out of the slot, so that the next built-in generation starts a
  // new one, and hands its graceful shutdown (wait_for_active_requests) to
  // `spawn` without waiting for it. An empty slot does nothing; an empty
  // `spawn` runs the shutdown on the calling thread. Never fails.
  void detach(const Spawner& spawn);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SidecarManager> manager_;
};

}  // namespace pelko::builtin_ai
