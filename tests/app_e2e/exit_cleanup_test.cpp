// The exit clean-up: the built-in model's helper is asked to stop and killed
// when it does not within the grace period, and the database is checkpointed
// and closed when it is open. Real helper processes, a real database file.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/commands.hpp"
#include "shell/database_setup.hpp"
#include "database/manager.hpp"
#include "secrets/secrets.hpp"
#include "platform/sql/connection.hpp"
#include "shell/application.hpp"
#include "shell/services.hpp"
#include "platform/base/log.hpp"
#include "platform/process/child.hpp"
#include "builtin_ai/sidecar.hpp"
#include "support/fake_app.hpp"
#include "support/fake_credentials.hpp"
#include "support/temp_dir.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using builtin_ai::SidecarManager;
namespace fs = std::filesystem;

// Reads nothing and ignores SIGTERM: only a kill ends it.
constexpr const char* kStubbornHelper = "trap '' TERM; while :; do sleep 1; done";
// Ends on the stop request line, and only on that exact line (other lines,
// such as the first health check's ping, pass by); exits 3 when its input ends.
constexpr const char* kCooperativeHelper =
    R"(while IFS= read -r line; do if [ "$line" = '{"type":"shutdown"}' ]; then exit 0; fi; done; exit 3)";
// Ends on the stop request, but only after a moment of its own.
constexpr const char* kUnhurriedHelper = R"(IFS= read -r line; sleep 0.3; exit 0)";
// A grace period shorter than any helper here takes, and one longer than any test.
constexpr auto kShortGrace = std::chrono::milliseconds(200);
constexpr auto kLongGrace = std::chrono::hours(1);

// A manager whose helper is `script`, started for a model.
std::shared_ptr<SidecarManager> start_helper(const char* script,
                                             std::chrono::milliseconds grace = std::chrono::seconds(3)) {
  static pelko::testing::TempDir dir("pelko-exit-helper");
  static int count = 0;
  const fs::path path = dir.file("helper-" + std::to_string(++count));
  std::ofstream(path) << "#!/bin/bash\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all);
  builtin_ai::SidecarConfig config{.helper = path};
  config.timings.shutdown_grace = grace;
  auto manager = std::make_shared<SidecarManager>(std::move(config));
  if (auto started = manager->ensure_running("/models/model.gguf"); !started) {
    throw std::runtime_error("cannot start the helper: " + started.error().long_form());
  }
  return manager;
}

bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Whether lines containing each of `texts` appear in this order.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
    if (at == lines.size()) return false;
    ++at;
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST(HelperShutdown, AHelperIgnoringTheStopRequestIsKilledOnceTheGracePeriodPasses) {
  log::Capture capture;
  auto helper = start_helper(kStubbornHelper, kShortGrace);
  SidecarManager& manager = *helper;
  const int pid = *manager.helper_pid();
  ASSERT_TRUE(manager.is_running());

  manager.shutdown();
  EXPECT_TRUE(in_order(capture.lines(), {"Sidecar didn't exit gracefully, killing", "Sidecar shutdown complete"}))
      << joined(capture.lines());
  EXPECT_FALSE(capture.contains("Sidecar exited with status"));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(manager.is_running());
}

TEST(HelperShutdown, AHelperEndingWithinTheGracePeriodIsNotKilled) {
  log::Capture capture;
  auto manager = start_helper(kUnhurriedHelper, kLongGrace);
  manager->shutdown();
  EXPECT_TRUE(in_order(capture.lines(), {"Sidecar exited with status: exit code 0", "Sidecar shutdown complete"}))
      << joined(capture.lines());
  EXPECT_FALSE(capture.contains("didn't exit gracefully"));
}

TEST(HelperShutdown, AHelperWithAFullInputPipeIsStillStoppedInTime) {
  log::Capture capture;
  auto helper = start_helper(kStubbornHelper, kShortGrace);
  SidecarManager& manager = *helper;
  const int pid = *manager.helper_pid();
  // A request larger than the pipe holds (64 KiB) fills the helper's input:
  // its write, and the stop request's behind it, block.
  builtin_ai::GenerateRequest big;
  big.prompt = std::string(256 * 1024, 'x');
  SidecarManager::ActiveRequest request(helper);
  auto sending = std::async(std::launch::async, [&] { return manager.send_request(request, big, std::chrono::hours(1)); });

  auto done = std::async(std::launch::async, [&] { manager.shutdown(); });
  const bool finished = done.wait_for(15s) == std::future_status::ready;
  if (!finished) ::kill(-pid, SIGKILL);  // let the test end
  done.wait();
  EXPECT_TRUE(finished) << "shutdown did not complete with a full input pipe";
  EXPECT_FALSE(sending.get()) << "the request ends with its helper";
  EXPECT_TRUE(capture.contains("Sidecar didn't exit gracefully, killing")) << joined(capture.lines());
  EXPECT_TRUE(process_gone(pid));
}

TEST(HelperShutdown, ACooperativeHelperEndsOnTheStopRequest) {
  log::Capture capture;
  auto manager = start_helper(kCooperativeHelper);
  manager->shutdown();
  // Exit code 0 only for the exact stop line: the request was written as it should be.
  EXPECT_TRUE(in_order(capture.lines(), {"Sidecar exited with status: exit code 0", "Sidecar shutdown complete"}))
      << joined(capture.lines());
  EXPECT_FALSE(capture.contains("didn't exit gracefully"));
}

class ExitCleanUp : public ::testing::Test {
 protected:
  // An application with the services the exit cleans up.
  std::shared_ptr<test::FakeApp> app_with_services() {
    auto app = test::FakeApp::create();
    app->state().manage(services_);
    return app;
  }
  std::shared_ptr<shell::Services> services_ = std::make_shared<shell::Services>(StartOptions{});
};

TEST_F(ExitCleanUp, WithoutADatabaseStopsTheHelper) {
  auto app = app_with_services();
  auto helper = start_helper(kStubbornHelper, kShortGrace);
  const int pid = *helper->helper_pid();
  services_->helper->put(std::move(helper));

  log::Capture capture;
  cleanup_on_exit(app);
  EXPECT_TRUE(in_order(capture.lines(), {"AppState not available for database cleanup (likely first launch)",
                                         "Cleaning up sidecar...", "Force shutting down sidecar for app exit",
                                         "Sidecar didn't exit gracefully, killing", "Sidecar shutdown complete"}))
      << joined(capture.lines());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(services_->helper->current(), nullptr);
}

TEST_F(ExitCleanUp, OnTheExitEventTruncatesTheLogClosesThePoolAndStopsTheHelper) {
  testing::FakeCredentialBackend keyring;
  auto app = app_with_services();
  database::FreshDatabaseOptions options;
  options.manager.credentials = &keyring;
  auto made = shell::initialize_fresh_database(app, options);
  ASSERT_TRUE(made) << made.error();
  auto state = app->state().try_get<database::AppState>();
  ASSERT_TRUE(state);
  const fs::path wal = app->data_dir() / (std::string(database::kDatabaseFileName) + "-wal");
  // A fresh database arrives checkpointed; a change puts frames in its log.
  ASSERT_TRUE(state->db_manager->pool()->execute(
      "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (lower(hex(randomblob(8))), 't', 'x', 'x')"));
  ASSERT_GT(fs::file_size(wal), 0u) << "the change left nothing in the log";
  services_->helper->put(start_helper(kCooperativeHelper));

  log::Capture capture;
  handle_run_event(app, framework::RunEvent{framework::RunEvent::Kind::Exit});
  EXPECT_TRUE(in_order(capture.lines(),
                       {"Application exiting, cleaning up resources...", "Starting database cleanup...",
                        "Database cleanup completed successfully", "Cleaning up sidecar...",
                        "Sidecar exited with status: exit code 0", "Application cleanup complete"}))
      << joined(capture.lines());
  std::error_code ec;
  const auto wal_size = fs::file_size(wal, ec);
  EXPECT_TRUE(ec || wal_size == 0) << "log size after the clean-up: " << wal_size;
  EXPECT_TRUE(state->db_manager->pool()->is_closed());
  EXPECT_EQ(services_->helper->current(), nullptr);
}

// A reader that holds a snapshot over exit keeps the log from being
// truncated: the closing line says so instead of "successfully".
TEST_F(ExitCleanUp, ACheckpointThatAReaderBlocksIsReportedAsIncomplete) {
  testing::FakeCredentialBackend keyring;
  auto app = app_with_services();
  database::FreshDatabaseOptions options;
  options.manager.credentials = &keyring;
  options.manager.close_timeout = 200ms;
  auto made = shell::initialize_fresh_database(app, options);
  ASSERT_TRUE(made) << made.error();
  auto state = app->state().try_get<database::AppState>();
  ASSERT_TRUE(state);

  // A second process-like reader on the same file, inside a read transaction.
  auto key = keyring.peek(secrets::service(), secrets::DB_KEY_ACCOUNT);
  ASSERT_TRUE(key);
  sql::ConnectionOptions reader_options;
  reader_options.path = state->db_manager->database_path();
  reader_options.key.emplace(*key);
  reader_options.create_if_missing = false;
  reader_options.keep_log_on_close = true;
  auto reader = sql::Connection::open(reader_options);
  ASSERT_TRUE(reader) << reader.error().text();
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM meetings;"));
  // A change after the reader's snapshot cannot be checkpointed past it.
  ASSERT_TRUE(state->db_manager->pool()->execute(
      "INSERT INTO meetings (id, title, created_at, updated_at) VALUES (lower(hex(randomblob(8))), 't', 'x', 'x')"));

  log::Capture capture;
  cleanup_on_exit(app);
  const auto lines = joined(capture.lines());
  EXPECT_EQ(lines.find("Database cleanup completed successfully"), std::string::npos) << lines;
  EXPECT_NE(lines.find("WARN app_lib: Database cleanup incomplete: the WAL checkpoint did not complete (WAL truncate "
                       "was incomplete (busy=1"),
            std::string::npos)
      << lines;
  const auto outcome = state->db_manager->cleanup();  // the first call's outcome, again
  EXPECT_FALSE(outcome.complete());
  EXPECT_TRUE(outcome.checkpoint_failure);
  EXPECT_TRUE(outcome.pool_closed);
  ASSERT_TRUE(reader->execute_batch("COMMIT"));
}

}  // namespace
}  // namespace pelko
