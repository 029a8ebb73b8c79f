// The real application started while the keyring that holds its database key
// is locked, so that the keyring's unlock prompt (gcr-prompter) is up on the
// test display: the main window says what Pelko waits for, a termination
// signal ends it at once, and a prompt that is dismissed ends it with the
// reason in a dialog.
//
// Each run has a keyring of its own (tests/support/with-keyring nested in the
// test services), so locking it touches no other test.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app_e2e/support/program.hpp"
#include "support/invoke.hpp"
#include "app_e2e/support/x11_windows.hpp"

namespace pelko::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWaitingTitle = "Pelko \u2014 waiting for the keyring";

// Inside a keyring of its own: the database is made (its key goes to that
// keyring), the keyring locked, its prompter allowed on the display, and
// Pelko started in place of the script.
constexpr const char* kScript = R"(set -e
"$1" check_first_launch initialize_fresh_database >/dev/null
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment "{'DISPLAY': '$DISPLAY'}" >/dev/null
exec "$2"
)";

bool alive(int pid) { return ::kill(pid, 0) == 0; }

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/test)";
    x_ = XDisplay::open();
    ASSERT_TRUE(x_);
    const fs::path with_keyring = fs::path(PELKO_SOURCE_DIR) / "tests/support/with-keyring";
    auto started = Program::start(with_keyring, profile_,
                                  {"bash", "-c", kScript, "locked-keyring", test::invoke_program().string(),
                                   pelko_executable().string()});
    ASSERT_TRUE(started) << started.error().long_form();
    program_ = std::move(*started);
    // Pelko runs deeper than the started program: its window names it.
    ASSERT_TRUE(eventually([&] {
      for (const auto& [window, pid] : x_->windows_titled(kWaitingTitle)) {
        if (pid > 0 && x_->is_viewable(window)) {
          pelko_pid_ = pid;
          return true;
        }
      }
      return false;
    }, 90s)) << "the window never said it waits for the keyring\n" << program_->output();
  }

  Profile profile_;
  std::unique_ptr<XDisplay> x_;
  std::unique_ptr<Program> program_;
  int pelko_pid_ = 0;
};

TEST_F(LockedKeyring, TheWindowSaysSoAndATerminationSignalEndsTheProcessAtOnce) {
  EXPECT_TRUE(program_->has_line("Pelko is waiting for the keyring to be unlocked")) << program_->output();
  // The keyring stays locked and its prompt unanswered: the process ends only
  // when the signal does not wait for the keyring.
  for (const int signal_number : {SIGTERM}) {
    ASSERT_EQ(::kill(pelko_pid_, signal_number), 0);
    EXPECT_TRUE(eventually([&] { return !alive(pelko_pid_); }, 30s)) << program_->output();
  }
  const auto status = program_->wait_exit(30s);
  ASSERT_TRUE(status) << program_->output();
  EXPECT_TRUE(status->success()) << status->to_string() << "\n" << program_->output();
  EXPECT_TRUE(program_->has_line("Termination signal received, exiting")) << program_->output();
  EXPECT_TRUE(program_->has_line("Application cleanup complete")) << program_->output();
}

TEST_F(LockedKeyring, ADismissedPromptEndsItWithTheReasonInADialog) {
  // The keyring's own prompt, from its own process.
  std::optional<unsigned long> prompt;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [window, pid] : x_->windows_titled("nlock")) {
      if (pid != pelko_pid_ && x_->is_viewable(window)) prompt = window;
    }
    return prompt.has_value();
  }, 30s)) << "no unlock prompt\n" << program_->output();
  ASSERT_TRUE(x_->send_delete_request(*prompt));

  std::optional<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] {
    for (auto w : x_->dialogs_of(pelko_pid_)) {
      if (x_->is_viewable(w) && x_->title_of(w) == "Pelko could not start") dialog = w;
    }
    return dialog.has_value();
  }, 30s)) << "no dialog\n" << program_->output();
  ASSERT_TRUE(x_->send_delete_request(*dialog));

  const auto status = program_->wait_exit(30s);
  ASSERT_TRUE(status) << program_->output();
  EXPECT_TRUE(status->exited() && status->code() == 101) << status->to_string() << "\n" << program_->output();
  EXPECT_TRUE(program_->has_line("its key is unavailable")) << program_->output();
}

}  // namespace
}  // namespace pelko::e2e
