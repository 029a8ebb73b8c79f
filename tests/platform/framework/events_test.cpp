// Native event listeners: by name, and of every event.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/framework/events.hpp"

namespace pelko::framework {
namespace {

using nlohmann::json;

TEST(EventHub, ListenersOfEveryEventHearEachOneWithItsNameUntilRemoved) {
  EventHub hub;
  std::vector<std::string> named;
  std::vector<std::string> every;
  hub.listen("database-initialized", [&](const json& payload) { named.push_back(payload.dump()); });
  const auto all = hub.listen_all([&](const std::string& event, const json& payload) {
    every.push_back(event + " " + payload.dump());
  });

  hub.deliver("database-initialized", nullptr);
  hub.deliver("recording-started", json{{"id", 1}});
  hub.unlisten(all);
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
    if (event == "first") hub.deliver("second", nullptr);
  });
  hub.deliver("first", nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace pelko::framework
