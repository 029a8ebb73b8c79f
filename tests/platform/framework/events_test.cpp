// Native event listeners: by name, and of every event.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/framework/events.hpp"

namespace pelko::framework {
namespace testing {
AssetTable harness_assets();
}
namespace {

using nlohmann::json;

TEST(EventHub, ListenersOfEveryEventHearEachOneWithItsNameUntilRemoved) {
  EventHub hub;
  std::vector<std::string> named;
  std::vector<std::string> every;
  // The id is not kept, so this listener stays to the end and must still hear the last delivery
  // after the other one is removed.
  hub.listen("database-initialized", [&](const json& payload) { named.push_back(payload.dump()); });
  const auto all = hub.listen_all([&](const std::string& event, const json& payload) {
    every.push_back(event + " " + payload.dump());
  });

  hub.deliver("database-initialized", nullptr);
  hub.deliver("recording-started", json{{"id", 1}});
  hub.unlisten(all);
  // Has no listener left once `all` is gone, so it must show up in neither list.
  hub.deliver("recording-stopped", 2);
  hub.deliver("database-initialized", 3);

  EXPECT_EQ(every, (std::vector<std::string>{"database-initialized null", "recording-started {\"id\":1}"}));
  EXPECT_EQ(named, (std::vector<std::string>{"null", "3"}));
}

TEST(EventHub, AListenerOfEveryEventMayEmitWithoutDeadlock) {
  EventHub hub;
  std::vector<std::string> heard;
  hub.listen_all([&](const std::string& event, const json&) {
    heard.push_back(event);
    // Delivers again from inside a delivery on the same thread. A hub that held a plain mutex
    // while calling its listeners would hang here; the test on the name ends the recursion after
    // one step.
    if (event == "first") hub.deliver("second", nullptr);
  });
  hub.deliver("first", nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
}

// The embedded page bridge gets the page's key and the media server's address
// as string literals, nothing else of it changes.
TEST(PageBridge, FillsInTheKeyAndTheMediaAddressOfEachPage) {
  auto bridge = PageBridge::from_assets(testing::harness_assets());
  ASSERT_TRUE(bridge) << bridge.error();
  // The quote inside the address shows whether it is escaped: pasted in raw, it would end the
  // script's string literal early.
  const std::string script = bridge->for_page("0123456789abcdef0123456789abcdef", "http://127.0.0.1:1/t/\"x");
  EXPECT_NE(script.find("\"0123456789abcdef0123456789abcdef\""), std::string::npos);
  EXPECT_NE(script.find("\"http://127.0.0.1:1/t/\\\"x\""), std::string::npos) << "quoted as a JSON string";
  EXPECT_EQ(script.find("__PELKO_PAGE_KEY__"), std::string::npos);
  EXPECT_EQ(script.find("__PELKO_MEDIA_BASE__"), std::string::npos);
  // A second script from the same bridge: filling in the first page's key must leave the stored
  // text untouched, or that key would turn up here.
  EXPECT_EQ(bridge->for_page("other").find("0123456789abcdef"), std::string::npos) << "each page gets its own";
}

TEST(PageBridge, EmbeddedFilesWithoutABridgeShowNoPage) {
  // An empty table must give an error at once rather than a bridge with an empty script.
  auto missing = PageBridge::from_assets(AssetTable{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the embedded files hold no page bridge (page-bridge.js)");
}

}  // namespace
}  // namespace pelko::framework
