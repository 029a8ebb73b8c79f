/*
 * Queues events in memory and posts them in JSON batches from one background thread. capture()
 * only appends under the mutex and wakes the sender; run() moves up to a batch out of the queue,
 * releases the mutex and hands the body to post(), which retries until the batch is accepted,
 * refused or out of attempts. The queue, the drop counter and the sending flag share that mutex,
 * and one condition variable serves the sender, its retry pauses and callers of flush().
 * Destruction stops the thread without draining the queue.
 */
#include "analytics/capture_client.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/base/uuid.hpp"

namespace pelko::analytics {

namespace {

const log::Logger kLog("app_lib::analytics::capture");

std::string utc_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Rounding down to milliseconds first leaves exactly three digits of subseconds to print: 45 ms
  // becomes ".045".
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss time(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

Status well_formed(std::string_view text) {
  // The dump is made only to learn whether the text can be written as JSON; checking here keeps
  // one bad text from spoiling a whole batch later.
  auto dumped = strict_json::dump(strict_json::Value(std::string(text)));
  if (!dumped) return fail(dumped.error());
  return {};
}

}  // namespace

CaptureEvent::CaptureEvent(std::string event, std::string distinct_id)
    : event_(std::move(event)),
      distinct_id_(std::move(distinct_id)),
      timestamp_(utc_timestamp(std::chrono::system_clock::now())),
      uuid_(uuid::v7()) {}

Status CaptureEvent::add_property(std::string_view name, std::string_view value) {
  if (auto ok = well_formed(name); !ok) return ok;
  if (auto ok = well_formed(value); !ok) return ok;
  properties_[std::string(name)] = std::string(value);
  return {};
}

Status CaptureEvent::add_property(std::string_view name, bool value) {
  if (auto ok = well_formed(name); !ok) return ok;
  properties_[std::string(name)] = value;
  return {};
}

CaptureClient::CaptureClient(Options options) : options_(std::move(options)) {
  // Started in the constructor's body, when every member that run() uses has been constructed.
  sender_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

CaptureClient::~CaptureClient() {
  // The stop request wakes the sender from its wait for events or from a retry pause, and is also
  // passed to the HTTP request. The count below covers only what is still queued, not a batch that
  // was being sent.
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) kLog.info("analytics: {} queued events were not sent", queue_.size());
}

void CaptureClient::capture(CaptureEvent event) {
  {
    std::lock_guard lock(mutex_);
    // The second test matters for a capacity of 0: the first event finds nothing to pop and is
    // queued, and each later one replaces the one waiting.
    if (queue_.size() >= options_.queue_capacity && !queue_.empty()) {
      queue_.pop_front();
      // Only the first drop is logged here; run() reports the total and resets the counter when it
      // next takes a batch.
      if (dropped_++ == 0) {
        kLog.warn("analytics: the send queue is full ({} events); dropping the oldest events until it has room",
                  options_.queue_capacity);
      }
    }
    queue_.push_back(std::move(event));
  }
  // Callers of flush() wait on the same condition variable, so waking just one thread could miss
  // the sender.
  changed_.notify_all();
}

bool CaptureClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since the last batch leaves it before it is sent.
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !sending_; });
}

void CaptureClient::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [this] { return !queue_.empty(); });
    // Tested before the queue is touched: once a stop is requested, waiting events stay where they
    // are.
    if (stop.stop_requested()) return;
    if (dropped_ > 0) {
      kLog.warn("analytics: {} events were dropped while the send queue was full", dropped_);
      dropped_ = 0;
    }
    strict_json::Value batch = strict_json::Value::array();
    std::size_t count = 0;
    // With a batch size of 50, 120 waiting events go out as 50, 50 and 20. The reference into the
    // queue is used up before the pop that ends its life.
    while (!queue_.empty() && count < options_.batch_size) {
      const CaptureEvent& e = queue_.front();
      batch.push_back(strict_json::Value{{"event", e.event()},
                                         {"distinct_id", e.distinct_id()},
                                         {"properties", e.properties()},
                                         {"timestamp", e.timestamp()},
                                         {"uuid", e.uuid()}});
      queue_.pop_front();
      ++count;
    }
    // Set before the mutex is released, so flush() can't see the emptied queue and take the batch
    // for sent.
    sending_ = true;
    lock.unlock();
    // Every text was checked when it was added, so the body always forms.
    auto body = strict_json::dump(strict_json::Value{{"api_key", options_.api_key}, {"batch", std::move(batch)}});
    if (body) {
      post(*body, count, stop);
    } else {
      kLog.warn("analytics: {} events could not be written and were dropped: {}", count, body.error().long_form());
    }
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

bool CaptureClient::post(const std::string& body, std::size_t events, std::stop_token stop) {
  http::Request request = http::Request::post(options_.host + "/batch/", body, "application/json");
  request.timeouts = options_.timeouts;
  request.stop = stop;
  request.max_response_bytes = 64 * 1024;
  std::chrono::milliseconds pause = options_.retry_pause;
  // The body is formed once, so every try repeats the same event uuids and timestamps.
  for (int attempt = 1;; ++attempt) {
    auto response = http_.send(request);
    if (stop.stop_requested()) return false;
    std::string problem;
    if (response && response->ok()) {
      kLog.debug("analytics: {} events sent", events);
      return true;
    }
    if (response) {
      problem = http::status_text(response->status);
      // Only 429 and statuses from 500 up are worth another try; any other refusal would meet the
      // same body again, so the batch is dropped at once.
      if (response->status != 429 && response->status < 500) {
        kLog.warn("analytics: the ingestion service refused {} events ({}); they are dropped", events, problem);
        return false;
      }
    } else {
      problem = response.error().long_form();
    }
    // The first try counts: with 3 attempts and a pause of 1000 ms, the waits are 1000 and 2000
    // ms, and the third failure drops the batch.
    if (attempt >= options_.attempts) {
      kLog.warn("analytics: {} events could not be sent after {} tries ({}); they are dropped", events, attempt, problem);
      return false;
    }
    kLog.debug("analytics: sending {} events failed ({}); trying again in {} ms", events, problem, pause.count());
    std::unique_lock lock(mutex_);
    // The predicate is always false, so a newly captured event can't cut the pause short; only the
    // time-out or a stop ends it. The wait releases the mutex, so capture() goes on meanwhile.
    changed_.wait_for(lock, stop, pause, [] { return false; });
    if (stop.stop_requested()) return false;
    pause *= 2;
  }
}

}  // namespace pelko::analytics
