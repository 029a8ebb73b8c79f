// The pipeline against a stand-in ingestion service on loopback: what leaves
// the machine and when, identification, sessions, and a service that fails
// or hangs.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "analytics/analytics_client.hpp"
#include "platform/base/log.hpp"
#include "support/capture_server.hpp"

namespace pelko::analytics {
namespace {

using namespace std::chrono_literals;
using testing::CaptureServer;

// An upper limit for waits that normally end much sooner, not a pause; it keeps a broken client
// from blocking the run.
constexpr auto kWait = 10s;
const std::string kUser = "user_0123456789abcdef";

// A non-empty key is what enables the client; the host directs its posts to the local server.
AnalyticsSettings keyed(const CaptureServer& server) { return {"phc_test_key", server.host()}; }

// The client's properties of an event without the two every event carries.
nlohmann::json own_properties(nlohmann::json event) {
  // Checked in full by the identification test below; removing them here lets other tests compare
  // just the properties they are about.
  auto p = event.at("properties");
  p.erase("$geoip_disable");
  p.erase("app_version");
  return p;
}

TEST(AnalyticsClient, WithoutAKeyNothingLeavesTheMachineAndEveryOperationSucceeds) {
  CaptureServer server;
  log::Capture logs(log::Level::Info);
  AnalyticsClient client({"", server.host()});
  EXPECT_FALSE(client.enabled());
  EXPECT_TRUE(client.identify_user(kUser, {{"platform", "Linux"}}));
  EXPECT_TRUE(client.track_event("page_view", {{"page", "home"}}));
  auto session = client.start_session(kUser);
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->starts_with("session_"));
  // The prefix "session_" takes 8 characters, which leaves 36 for the identifier.
  EXPECT_EQ(session->size(), 44u);
  EXPECT_TRUE(client.session_active());
  EXPECT_TRUE(client.end_session());
  // The catalogue is checked first, key or no key.
  auto refused = client.track_event("Page_View");
  // The refused name differs from the accepted "page_view" only in its capitals, so names are
  // matched exactly.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Analytics event is not permitted");

  // Without this flush, an empty list of batches could simply mean that nothing had been posted
  // yet.
  EXPECT_TRUE(client.flush(kWait));
  EXPECT_TRUE(server.batches().empty());
  EXPECT_FALSE(logs.contains("before user identification"));
}

TEST(AnalyticsClient, EventsWaitForIdentificationThenCarryOnlyTheCataloguesProperties) {
  CaptureServer server;
  log::Capture logs(log::Level::Warn);
  AnalyticsClient client(keyed(server));
  ASSERT_TRUE(client.enabled());

  // Tracking too early still returns success; the warning in the log is the only sign that the
  // event was discarded.
  EXPECT_TRUE(client.track_event("page_view", {{"page", "home"}}));
  EXPECT_TRUE(logs.contains("Attempted to track event 'page_view' before user identification"));

  EXPECT_TRUE(client.identify_user(kUser, {{"platform", "Windows"}, {"architecture", "x86_64"}, {"os_version", "10"},
                                           {"first_seen", "2024-01-01"}}));
  // Of these four properties only button gets through. The caller's app_version of 9.9 must not
  // displace the client's own value, and the other two are left out without an error.
  EXPECT_TRUE(client.track_event("button_click", {{"button", "start_recording"},
                                                  {"location", "elsewhere"},
                                                  {"meeting_title", "Board meeting"},
                                                  {"app_version", "9.9"}}));
  ASSERT_TRUE(client.flush(kWait));

  const auto batches = server.batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.front().at("api_key"), "phc_test_key");
  const auto events = server.events();
  ASSERT_EQ(events.size(), 2u) << "the event before identification is not sent";
  EXPECT_EQ(events[0].at("event"), "$identify");
  EXPECT_EQ(events[0].at("distinct_id"), kUser);
  // The whole object is compared, so a property that slipped through, such as os_version or
  // first_seen, would fail the test.
  EXPECT_EQ(events[0].at("properties"), (nlohmann::json{{"$geoip_disable", true},
                                                          {"platform", "Windows"},
                                                          {"architecture", "x86_64"},
                                                          {"app_version", "1.1.0"}}));
  EXPECT_EQ(events[1].at("event"), "button_click");
  EXPECT_EQ(events[1].at("distinct_id"), kUser);
  EXPECT_EQ(events[1].at("properties"), (nlohmann::json{{"$geoip_disable", true},
                                                          {"app_version", "1.1.0"},
                                                          {"button", "start_recording"}}));
  EXPECT_TRUE(events[1].at("timestamp").get<std::string>().ends_with("Z"));
  EXPECT_FALSE(events[1].at("uuid").get<std::string>().empty());
}

TEST(AnalyticsClient, TheSessionsLengthReplacesTheCallersWhileASessionIsHeld) {
  CaptureServer server;
  // The client reads the time through this shared value, so the test moves the clock by hand and
  // the durations come out exact without sleeping.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  AnalyticsClient client(keyed(server), {.clock = [now] { return *now; }});
  ASSERT_TRUE(client.identify_user(kUser));

  // With no session held, the caller's own "7" is sent unchanged.
  EXPECT_TRUE(client.track_event("recording_started", {{"session_duration", "7"}}));
  auto session = client.start_session("user_ignored_here");
  ASSERT_TRUE(session);
  *now += 59900ms;
  // The clock stands 59.9 seconds after the session's start, and the expected value is "59": part
  // seconds are cut off, not rounded, and the caller's "7" is replaced.
  EXPECT_TRUE(client.track_event("recording_started", {{"session_duration", "7"}}));
  // A new session replaces the old one without ending it.
  auto second = client.start_session(kUser);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *session);
  *now += 2s;
  // The length counts from the second session's start, so it is 2 seconds and not the 61 since the
  // first.
  EXPECT_TRUE(client.end_session());
  EXPECT_FALSE(client.session_active());
  EXPECT_TRUE(client.end_session()) << "a second end sends nothing";
  ASSERT_TRUE(client.flush(kWait));

  std::vector<std::pair<std::string, nlohmann::json>> seen;
  for (const auto& e : server.events()) {
    if (e.at("event") != "$identify") seen.emplace_back(e.at("event"), own_properties(e));
  }
  // Order matters in this comparison. The single session_ended belongs to the second session; an
  // extra one for the replaced session or for the repeated end would make the lists differ.
  const std::vector<std::pair<std::string, nlohmann::json>> expected = {
      {"recording_started", {{"session_duration", "7"}}},
      {"session_started", {{"session_duration", "0"}}},
      {"recording_started", {{"session_duration", "59"}}},
      {"session_started", {{"session_duration", "0"}}},
      {"session_ended", {{"session_duration", "2"}}},
  };
  EXPECT_EQ(seen, expected);
}

TEST(AnalyticsClient, InstallationIdentifiersOfAnyOtherFormAreRefused) {
  CaptureServer server;
  AnalyticsClient client(keyed(server));
  // The cases bracket the limits after the prefix: 5 characters are refused and 6 accepted, 91
  // accepted and 92 refused. Hyphen, underscore and capitals pass; a space, a slash or the prefix
  // "usr_" do not.
  const std::pair<std::string, bool> cases[] = {
      {"user_abc12", false}, {"user_abc123", true},  {"user_abc 123", false}, {"user_" + std::string(91, 'a'), true},
      {"user_" + std::string(92, 'a'), false}, {"usr_abc123456", false}, {"user_abc-123_X", true}, {"user_abc/1234", false},
  };
  for (const auto& [id, accepted] : cases) {
    auto r = client.identify_user(id);
    EXPECT_EQ(r.has_value(), accepted) << id;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Analytics installation identifier is not permitted");
    }
  }
}

// Tracking returns at once whatever the service does; a service that keeps
// failing costs a few tries, then the batch is dropped and the log says so.
TEST(AnalyticsClient, AFailingServiceIsTriedAgainThenItsBatchIsDropped) {
  CaptureServer server(CaptureServer::Mode::Fail);
  log::Capture logs(log::Level::Warn);
  AnalyticsClient::Options options;
  // Shortens the pause between tries so that the test does not wait out the default one.
  options.capture.retry_pause = 10ms;
  AnalyticsClient client(keyed(server), options);
  ASSERT_TRUE(client.identify_user(kUser));
  // flush succeeds although the service accepted nothing: it reports that no events are left
  // waiting, not that they were delivered.
  ASSERT_TRUE(client.flush(kWait));
  // The server records each post, so the one $identify batch appears three times, once per try.
  EXPECT_EQ(server.batches().size(), 3u);
  EXPECT_TRUE(logs.contains("could not be sent after 3 tries (500 Internal Server Error); they are dropped"));

  server.set_mode(CaptureServer::Mode::Accept);
  ASSERT_TRUE(client.track_event("meeting_deleted"));
  ASSERT_TRUE(client.flush(kWait));
  EXPECT_EQ(server.events("meeting_deleted").size(), 1u) << "the client goes on after a dropped batch";
}

TEST(AnalyticsClient, AHangingServiceDelaysNeitherTrackingNorTheClientsEnd) {
  CaptureServer server(CaptureServer::Mode::Hang);
  log::Capture logs(log::Level::Warn);
  AnalyticsClient::Options options;
  options.capture.queue_capacity = 2;
  auto client = std::make_unique<AnalyticsClient>(keyed(server), options);
  ASSERT_TRUE(client->identify_user(kUser));
  // Needed before filling the queue: once $identify is in flight it no longer takes one of the two
  // places, which makes it certain which event is dropped.
  ASSERT_TRUE(server.wait_for_events(1, kWait)) << "the $identify batch hangs in the service";

  // The queue holds two: the third event pushes the oldest out.
  for (const char* event : {"meeting_started", "recording_started", "meeting_deleted"}) {
    ASSERT_TRUE(client->track_event(event));
  }
  EXPECT_TRUE(logs.contains("the send queue is full (2 events); dropping the oldest"));
  // The service is still holding the first batch, so a short flush must give up and say so.
  EXPECT_FALSE(client->flush(50ms));

  server.release();
  ASSERT_TRUE(client->flush(kWait));
  std::vector<std::string> names;
  for (const auto& e : server.events()) names.push_back(e.at("event"));
  // meeting_started was the oldest in the queue when the third event arrived, so it is the one
  // absent. $identify had already left the queue and is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"$identify", "recording_started", "meeting_deleted"}));
  EXPECT_TRUE(logs.contains("1 events were dropped while the send queue was full"));

  // Ending the client calls off a post the service does not answer.
  CaptureServer hanging(CaptureServer::Mode::Hang);
  auto stuck = std::make_unique<AnalyticsClient>(keyed(hanging));
  ASSERT_TRUE(stuck->identify_user(kUser));
  ASSERT_TRUE(hanging.wait_for_events(1, kWait));
  // The client is destroyed on another thread so that the wait can have a limit. The future is
  // declared last and is therefore destroyed first, and its destructor waits for the task, so
  // stuck and hanging outlive their use there.
  auto ended = std::async(std::launch::async, [&stuck] { stuck.reset(); });
  EXPECT_EQ(ended.wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace pelko::analytics
