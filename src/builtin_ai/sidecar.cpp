/*
 * Starts a helper process for a model, passes generation requests to it and stops it when it is
 * idle, unresponsive or no longer wanted. A caller gets the manager from the slot, holds an
 * ActiveRequest, calls ensure_running and then send_request. Starts and stops are serialized by
 * the lifecycle lock, while waits for replies run outside it on a shared connection. A generation
 * number tells one start from the next, so that late news of an old helper does not touch its
 * successor. One watcher thread runs the health and idle checks. Where both locks are needed,
 * lifecycle_mu_ is taken before watch_mu_.
 */
#include "builtin_ai/sidecar.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/process/command.hpp"
#include "builtin_ai/helper_connection.hpp"

namespace pelko::builtin_ai {
namespace {

using Clock = std::chrono::steady_clock;

const log::Logger kLog("app_lib::summary::builtin_ai::sidecar");
const log::Logger kClientLog("app_lib::summary::builtin_ai::client");

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Rounds down, for messages only: a time-out of 90500 ms is reported as 90s, one of 800 ms as 0s.
std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Result<std::shared_ptr<SidecarManager>> SidecarManager::create(const HelperSearch& search,
                                                               std::optional<std::string_view> idle_timeout_text,
                                                               SidecarTimings timings) {
  auto helper = locate_llama_helper(search);
  if (!helper) return std::unexpected(helper.error());
  SidecarConfig config{*helper, parse_idle_timeout(idle_timeout_text), timings};
  kLog.info("SidecarManager initialized with idle timeout: {}s", config.idle_timeout_seconds);
  kLog.info("Helper binary path: {}", config.helper.string());
  return std::make_shared<SidecarManager>(std::move(config));
}

Result<std::shared_ptr<SidecarManager>> SidecarManager::create_for_process() {
  const char* idle = std::getenv("LLAMA_IDLE_TIMEOUT");
  // An unset variable goes on as nullopt, which parse_idle_timeout turns into the default of 300
  // seconds.
  return create(helper_search_of_process(), idle ? std::optional<std::string_view>(idle) : std::nullopt);
}

SidecarManager::SidecarManager(SidecarConfig config) : config_(std::move(config)) {
  // The clock's count has an arbitrary start, so a value left at 0 could make a new manager look
  // idle for a very long time.
  last_activity_ns_ = now_ns();
}

SidecarManager::~SidecarManager() {
  {
    // This lock must be released before the join below: a check running on the watcher may be
    // waiting for it, and joining with it held would deadlock.
    std::lock_guard lock(lifecycle_mu_);
    if (connection_) shutdown_locked();
    shutdown_flag_ = true;
  }
  {
    std::lock_guard lock(watch_mu_);
    // Set under watch_mu_ so that the watcher cannot miss it between testing the flag and going to
    // sleep.
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  kLog.debug("SidecarManager dropped");
}

// The manager must not be null. The guard shares its ownership, so a manager that has left the
// slot still lives until its last request is done.
SidecarManager::ActiveRequest::ActiveRequest(std::shared_ptr<SidecarManager> manager) : manager_(std::move(manager)) {
  // Counted under the lifecycle lock, so that an idle stop deciding at the
  // same moment either sees this request or has finished before it starts.
  std::lock_guard lock(manager_->lifecycle_mu_);
  ++manager_->active_;
}

// Needs no lock: a check that still reads the old count only puts off its ping or stop to a later
// tick. The count drops before manager_ is released, so the counter still exists here.
SidecarManager::ActiveRequest::~ActiveRequest() { --manager_->active_; }

void SidecarManager::update_activity() { last_activity_ns_ = now_ns(); }

std::optional<std::filesystem::path> SidecarManager::current_model() const {
  std::lock_guard lock(lifecycle_mu_);
  return current_model_;
}

std::optional<int> SidecarManager::helper_pid() const {
  std::lock_guard lock(lifecycle_mu_);
  if (!connection_) return std::nullopt;
  return connection_->pid();
}

Status SidecarManager::ensure_running(const std::filesystem::path& model) {
  std::lock_guard lock(lifecycle_mu_);
  // Paths are compared by their text, not by the file they lead to: another spelling of the same
  // model path restarts the helper.
  if (connection_ && running_ && current_model_ == model) {
    kLog.debug("Sidecar already running with correct model");
    update_activity();
    return {};
  }
  // Also clears a helper that died or failed its ping.
  shutdown_locked();
  kLog.info("Spawning llama-helper sidecar");
  kLog.info("Model path: {}", model.string());

  // Stored in generation_ only once the start has succeeded; the callback below keeps its own copy
  // to compare with.
  const std::uint64_t generation = generation_.load() + 1;
  process::Command command(config_.helper.string());
  // The helper opens no model file outside the model's own folder, the
  // models folder.
  command.env("LLAMA_IDLE_TIMEOUT", std::to_string(config_.idle_timeout_seconds))
      .env("LLAMA_MODELS_DIR", model.parent_path().string())
      .stderr_to(process::OutputMode::Inherit)
      .lower_priority(config_.helper_niceness);
  // The helper's output ended: whatever runs it is gone, and the next
  // request starts a new one instead of writing into a dead pipe.
  auto gone = [this, generation] {
    // Touches atomics only. It must not take lifecycle_mu_, which shutdown_locked's callers hold
    // while they wait for the helper to end.
    if (generation_.load() == generation) running_ = false;
  };
  auto started = HelperConnection::start(std::move(command), std::move(gone));
  if (!started) {
    return fail(Error::wrap(std::move(started.error()),
                            fmt::format("Failed to spawn llama-helper at {}", config_.helper.string())));
  }
  generation_ = generation;
  connection_ = std::move(*started);
  current_model_ = model;
  running_ = true;
  shutdown_flag_ = false;
  update_activity();
  kLog.info("Sidecar spawned successfully (pid {})", connection_->pid());
  // Both checks are due at once, but they block on the lifecycle lock until this call returns, and
  // then do nothing while the caller's ActiveRequest is counted.
  schedule_checks(true);
  return {};
}

Result<std::string> SidecarManager::send_request(const ActiveRequest&, const GenerateRequest& generate,
                                                 std::chrono::milliseconds timeout, std::stop_token cancel) {
  std::shared_ptr<HelperConnection> connection;
  std::uint64_t generation = 0;
  {
    // Connection and generation are read under one lock so that they belong to the same start. The
    // lock is not held during the exchange, so a long generation does not block shutdown or the
    // checks.
    std::lock_guard lock(lifecycle_mu_);
    connection = connection_;
    generation = generation_.load();
  }
  if (!connection) return fail("Sidecar not running", ErrorKind::Unavailable);

  const RequestId id = next_id_++;
  // The time-out becomes a fixed point on the steady clock here, so changes of the system time do
  // not stretch or shorten it.
  auto reply = connection->exchange(id, encode_generate(generate, id), Clock::now() + timeout, std::move(cancel));
  if (reply) {
    update_activity();
    return reply;
  }
  switch (reply.error().kind()) {
    case ErrorKind::Timeout: {
      const auto seconds = whole_seconds(timeout);
      kLog.error("Request timeout after {}s, shutting down sidecar", seconds);
      connection.reset();
      // By now another caller may have started a new helper. If this request went to start 3 and
      // generation_ is already 4, nothing is stopped.
      shutdown_if_current(generation);
      return failf(ErrorKind::Timeout, "Request timed out after {}s", seconds);
    }
    case ErrorKind::Cancelled:
      // The helper would go on generating for nobody.
      connection.reset();
      shutdown_if_current(generation);
      return reply;
    // Other failures stop nothing here; once running_ is false, the next ensure_running clears the
    // old helper away.
    default:
      return reply;
  }
}

void SidecarManager::shutdown() {
  std::lock_guard lock(lifecycle_mu_);
  shutdown_locked();
}

void SidecarManager::shutdown_if_current(std::uint64_t generation) {
  std::lock_guard lock(lifecycle_mu_);
  if (generation_.load() == generation) shutdown_locked();
}

// The caller holds lifecycle_mu_, for up to the grace period and the kill, so starts and new
// ActiveRequests wait that long. With no connection it only resets the state, which makes repeated
// calls harmless.
void SidecarManager::shutdown_locked() {
  shutdown_flag_ = true;
  schedule_checks(false);
  if (auto connection = std::exchange(connection_, nullptr)) {
    // A helper that failed its ping or already ended is not asked: it may not
    // be reading, and the grace period covers it either way.
    if (running_ && !connection->output_closed()) connection->post(encode_shutdown());
    // An empty result means the helper was still there when the grace period (3 seconds by
    // default) ran out.
    if (auto status = connection->wait_for_exit(config_.timings.shutdown_grace)) {
      kLog.info("Sidecar exited with status: {}", status->to_string());
    } else {
      kLog.warn("Sidecar didn't exit gracefully, killing");
      connection->kill_and_wait();
    }
  }
  current_model_.reset();
  running_ = false;
  kLog.info("Sidecar shutdown complete");
}

// Polls without holding the lifecycle lock, so requests already counted can still start a helper
// and finish. With the default poll of 500 ms, a request that ends after 1.2 s is noticed at about
// 1.5 s. At the limit the helper is stopped even with requests in flight.
void SidecarManager::wait_for_active_requests(const DrainLimits& limits) {
  kLog.info("Initiating graceful shutdown of sidecar");
  shutdown_flag_ = true;
  const auto deadline = Clock::now() + limits.limit;
  for (;;) {
    const std::size_t active = active_.load();
    if (active == 0) {
      kLog.info("No active requests, proceeding with shutdown");
      break;
    }
    if (Clock::now() >= deadline) {
      kLog.warn("Timed out waiting for active requests ({} active), forcing shutdown", active);
      break;
    }
    kLog.debug("Waiting for {} active requests to complete...", active);
    std::this_thread::sleep_for(limits.poll);
  }
  shutdown();
}

// The checks run on one thread of the manager while a helper is started; the
// first of each comes at once, later ones at their interval, and missed ticks
// are skipped.
void SidecarManager::schedule_checks(bool active) {
  {
    std::lock_guard lock(watch_mu_);
    if (active) {
      next_health_ = next_idle_ = Clock::now();
      // The thread is created by the first start and kept through later stops, when it sleeps
      // without a due time; only the destructor ends it.
      if (!watcher_.joinable()) watcher_ = std::thread([this] { watch_loop(); });
    } else {
      next_health_.reset();
      next_idle_.reset();
    }
  }
  watch_cv_.notify_all();
}

void SidecarManager::watch_loop() {
  std::unique_lock lock(watch_mu_);
  while (!watch_stop_) {
    if (!next_health_ && !next_idle_) {
      watch_cv_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (next_health_ && *next_health_ <= now) {
      // Set before the lock is released: if the helper is stopped during the check,
      // schedule_checks(false) clears this time, and a later assignment would bring it back.
      // Counting from now also means that a tick 70 s late is followed by one check 30 s on, not
      // by a burst.
      next_health_ = now + config_.timings.health_interval;
      lock.unlock();
      health_check();
      lock.lock();
      continue;
    }
    if (next_idle_ && *next_idle_ <= now) {
      next_idle_ = now + config_.timings.idle_interval;
      // The check may stop the helper, and that path takes watch_mu_ again in schedule_checks, so
      // it must not be held here.
      lock.unlock();
      idle_check();
      lock.lock();
      continue;
    }
    auto next = next_health_ ? *next_health_ : *next_idle_;
    if (next_idle_ && *next_idle_ < next) next = *next_idle_;
    watch_cv_.wait_until(lock, next);
  }
}

void SidecarManager::health_check() {
  std::shared_ptr<HelperConnection> connection;
  std::uint64_t generation = 0;
  // Drawn from the same counter as the generation ids, so a pong cannot be taken for the reply to
  // a request. A skipped check merely uses up a number.
  const RequestId id = next_id_++;
  {
    std::lock_guard lock(lifecycle_mu_);
    if (!connection_) return;
    if (!running_) {
      kLog.debug("Health check loop: sidecar unhealthy, skipping ping");
      return;
    }
    // A ping behind a generation would wait for it and fail.
    if (active_.load() > 0) return;
    connection = connection_;
    generation = generation_.load();
    // Queued under the lock: a request counted after this check queues its
    // line behind the ping, so the pong is never held up by a generation.
    kLog.debug("Health check: sending ping");
    connection->send(id, encode_ping(id));
  }
  // Waits without the lifecycle lock, so a silent helper does not hold up other callers for the
  // whole ping time-out.
  auto reply = connection->await_reply(id, Clock::now() + config_.timings.ping_timeout);
  Status healthy;
  if (!reply) {
    healthy = std::unexpected(reply.error());
  } else {
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // so counts as an unexpected reply.
    const auto json = nlohmann::json::parse(*reply, nullptr, false);
    const auto type = json.is_object() ? json.find("type") : json.end();
    if (!json.is_object() || type == json.end() || *type != "pong") {
      healthy = failf(ErrorKind::InvalidData, "Unexpected ping response: {}", *reply);
    }
  }
  if (!healthy) {
    kLog.warn("Health check failed: {}", healthy.error().message());
    // Only marks the helper as unhealthy; the process stays until the next ensure_running or
    // another stop. The generation test spares a helper started while this ping was waiting.
    if (generation_.load() == generation) running_ = false;
  }
}

void SidecarManager::idle_check() {
  std::lock_guard lock(lifecycle_mu_);
  if (!connection_) return;
  if (active_.load() > 0) {
    // A generation longer than the idle time-out must not count as idle time once it ends, even if
    // it fails and send_request records no activity.
    update_activity();
    return;
  }
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(now_ns() - last_activity_ns_.load()));
  const auto seconds = static_cast<std::uint64_t>(idle.count());
  kLog.debug("Idle check: {}s since last activity", seconds);
  // Whole seconds, strictly greater: with a time-out of 300, an idle time of 300.9 s counts as 300
  // and the helper stays. With checks every 60 s and the last activity at second 10, the check at
  // 300 sees 290 and the one at 360 sees 350 and stops it.
  if (seconds > config_.idle_timeout_seconds) {
    kLog.info("Sidecar idle for {}s (timeout: {}s), shutting down", seconds, config_.idle_timeout_seconds);
    shutdown_locked();
  }
}

Result<std::shared_ptr<SidecarManager>> SidecarSlot::get_or_create(const Factory& make) {
  std::lock_guard lock(mu_);
  if (!manager_) {
    kClientLog.info("Initializing sidecar manager");
    // Runs under the slot's lock so that two first callers share one manager. `make` must not call
    // back into this slot, whose mutex is not recursive.
    auto made = make();
    if (!made) return std::unexpected(made.error());
    manager_ = std::move(*made);
  }
  return manager_;
}

std::shared_ptr<SidecarManager> SidecarSlot::current() const {
  std::lock_guard lock(mu_);
  return manager_;
}

void SidecarSlot::put(std::shared_ptr<SidecarManager> manager) {
  // The manager it replaces ends after the lock is released: its stop may
  // wait the grace period.
  std::shared_ptr<SidecarManager> old;
  // Locals are destroyed in reverse order, so `old`, declared before this guard, is released after
  // it.
  std::lock_guard lock(mu_);
  old = std::exchange(manager_, std::move(manager));
}

std::shared_ptr<SidecarManager> SidecarSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(manager_, nullptr);
}

void SidecarSlot::force_shutdown() {
  auto manager = take();
  if (!manager) return;
  kClientLog.info("Force shutting down sidecar for app exit");
  // Called explicitly because requests in flight may still own the manager, and its destructor
  // would then run only after them.
  manager->shutdown();
}

void SidecarSlot::detach(const Spawner& spawn) {
  auto manager = take();
  if (!manager) return;
  kClientLog.info("Detaching sidecar manager for graceful shutdown");
  // The job owns the manager, so it stays alive until the drain is over although the slot no
  // longer holds it.
  auto drain = [manager = std::move(manager)] { manager->wait_for_active_requests(); };
  if (!spawn) {
    drain();
    return;
  }
  try {
    spawn(drain);
  } catch (const std::exception& e) {
    // A runtime that refuses new work is shutting down: the exit's own
    // clean-up stops the helper instead.
    kClientLog.warn("Could not start the sidecar's graceful shutdown: {}", e.what());
  }
}

}  // namespace pelko::builtin_ai
