// pelko-invoke beside the desktop: interrupted, it still runs the exit
// clean-up but does not claim success; with Pelko already running for the
// user it refuses to start a second copy of the application.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "app_e2e/support/program.hpp"
#include "support/invoke.hpp"

namespace pelko::e2e {
namespace {

TEST(InvokeLifecycle, AnInterruptedRunCleansUpAndExitsOne) {
  Profile profile;
  auto started = Program::start(test::invoke_program(), profile, {"check_first_launch", "@wait never-emitted 60"});
  ASSERT_TRUE(started) << started.error().long_form();
  Program& invoke = **started;
  ASSERT_TRUE(invoke.wait_for_line(R"({"command":"check_first_launch","ok":true})")) << invoke.output();

  invoke.signal(SIGINT);
  const auto status = invoke.wait_exit();
  ASSERT_TRUE(status) << "pelko-invoke did not exit\n" << invoke.output();
  EXPECT_TRUE(status->exited() && status->code() == 1) << status->to_string() << "\n" << invoke.output();
  EXPECT_TRUE(invoke.has_line("Application cleanup complete")) << invoke.output();
}

TEST(InvokeLifecycle, RefusesToRunBesideARunningPelko) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/test)";
  Profile profile;
  auto started = Program::start(pelko_executable(), profile);
  ASSERT_TRUE(started) << started.error().long_form();
  Program& pelko = **started;
  ASSERT_TRUE(pelko.wait_for_line("Initializing bundled templates directory")) << pelko.output();

  auto run = test::invoke(profile, {"check_first_launch"});
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_NE(run.stderr_text.find("Pelko is already running for this user"), std::string::npos) << run.describe();
  EXPECT_EQ(run.reply("check_first_launch"), nullptr) << run.describe();
  // The running application only brought its window forward.
  EXPECT_TRUE(pelko.wait_for_line("Second app instance requested")) << pelko.output();
  EXPECT_TRUE(pelko.running());
}

}  // namespace
}  // namespace pelko::e2e
