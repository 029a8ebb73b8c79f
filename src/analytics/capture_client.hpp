#pragma once
// A client of a PostHog-compatible ingestion service: events are queued and a
// sender thread of the client's own posts them in batches to "/batch/" under
// the service's address, so that whoever captures an event never waits for
// the network.
//
// The queue is bounded: when it is full, the oldest event is dropped to make
// room and the log says so (once for each run of drops, then how many were
// lost once the queue has room again). A batch the service does not take
// (no answer, a refused connection, a time-out, 429 or a 5xx status) is tried
// again after a growing pause, a few times, then dropped with a warning; a
// batch refused with any other status is dropped at once. What was dropped is
// never reported to the capturer: analytics never disturbs the user.
//
// Destroying the client calls off a post under way at once, drops what is
// still queued and joins the sender; flush() first when the queue should be
// delivered (at exit). The project key goes into each batch's body and into
// no log line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/http/client.hpp"
#include "platform/http/request.hpp"

namespace pelko::analytics {

// One event as the service receives it.
class CaptureEvent {
 public:
  CaptureEvent(std::string event, std::string distinct_id);

  // Fails (InvalidData) for a name or a text value that is not well-formed
  // UTF-8, which the wire format cannot carry; nothing is added then.
  Status add_property(std::string_view name, std::string_view value);
  Status add_property(std::string_view name, bool value);

  const std::string& event() const { return event_; }
  const std::string& distinct_id() const { return distinct_id_; }
  const nlohmann::ordered_json& properties() const { return properties_; }
  // The time it was built, as UTC with milliseconds ("2025-01-02T03:04:05.678Z").
  const std::string& timestamp() const { return timestamp_; }
  const std::string& uuid() const { return uuid_; }

 private:
  std::string event_;
  std::string distinct_id_;
  nlohmann::ordered_json properties_ = nlohmann::ordered_json::object();
  std::string timestamp_;
  std::string uuid_;
};

class CaptureClient {
 public:
  struct Options {
    std::string api_key;
    // The service's address without a path ("https://us.i.posthog.com").
    std::string host;
    std::size_t queue_capacity = 1000;
    std::size_t batch_size = 100;
    http::Timeouts timeouts{.total = std::chrono::seconds(15), .connect = std::chrono::seconds(10)};
    // Tries of one batch in all, and the pause before the second (doubled
    // before each later one).
    int attempts = 3;
    std::chrono::milliseconds retry_pause{std::chrono::seconds(2)};
  };

  explicit CaptureClient(Options options);
  ~CaptureClient();
  CaptureClient(const CaptureClient&) = delete;
  CaptureClient& operator=(const CaptureClient&) = delete;

  // Queues the event and returns at once.
  void capture(CaptureEvent event);

  // Waits until everything queued so far has been posted or dropped, at most
  // `limit`. True when it was. Events captured meanwhile are waited for too.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run(std::stop_token stop);
  // Posts one batch with its retries; true when the service took it.
  bool post(const std::string& body, std::size_t events, std::stop_token stop);

  const Options options_;
  const http::Client http_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<CaptureEvent> queue_;
  bool sending_ = false;
  std::size_t dropped_ = 0;
  std::jthread sender_;
};

}  // namespace pelko::analytics
