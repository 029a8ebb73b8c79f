/*
 * Sends the process commands through a fake app that records exit codes and restarts, so both the
 * answers and their effects can be compared.
 */
#include <gtest/gtest.h>

#include "platform/framework/plugins/process_plugin.hpp"
#include "plugin_call.hpp"
#include "support/fake_app.hpp"

namespace pelko::framework::plugins {
namespace {

using nlohmann::json;
using testkit::call;

TEST(ProcessPlugin, ExitAndRestartGoThroughTheApp) {
  auto app = test::FakeApp::create();
  ProcessPlugin plugin;
  EXPECT_TRUE(call(plugin, app, "exit", {{"code", 3}}).ok);
  EXPECT_TRUE(call(plugin, app, "exit").ok);
  EXPECT_FALSE(call(plugin, app, "exit", {{"code", "3"}}).ok);
  EXPECT_TRUE(call(plugin, app, "restart").ok);
  EXPECT_FALSE(call(plugin, app, "kill").handled);
  // The string code is rejected before reaching the app, and a missing code counts as 0.
  EXPECT_EQ(app->exit_requests(), (std::vector<int>{3, 0}));
  EXPECT_EQ(app->restart_requests(), 1);
}

}  // namespace
}  // namespace pelko::framework::plugins
