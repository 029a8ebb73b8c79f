/*
 * Follows the local database from a first launch through seeding, repeated and concurrent calls,
 * recovery and failure. Some tests go through the command table as the page does; others call
 * shell::initialize_fresh_database directly with the fixture's options. Both work on the same app,
 * whose state holds an AppState once a database is open: before that, manager() is null and the
 * status command is refused. Keys come from the fixture's store_, so a test can make the
 * credential store fail. An open manager is cleaned up before its app is released.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/context.hpp"
#include "database/commands.hpp"
#include "database/encryption.hpp"
#include "database/repositories/settings.hpp"
#include "shell/database_setup.hpp"
#include "database/database_test_support.hpp"
#include "shell/dispatch.hpp"
#include "shell/start_options.hpp"
#include "shell/services.hpp"
#include "support/fake_app.hpp"

namespace pelko::database {
namespace {

using dbtest::FakeStoreFixture;
namespace fs = std::filesystem;
using repositories::SettingsRepository;

// Joins the fake credential store to a FakeApp. A test starts with no AppState registered and
// decides for itself whether a database already exists.
class CommandsTest : public FakeStoreFixture {
 protected:
  void SetUp() override {
    FakeStoreFixture::SetUp();
    app_ = test::FakeApp::create();
    // Commands sent through the table find the store by this pointer, while direct calls get it
    // through fresh_.manager. Both paths must use store_, or a test would mix keys from two
    // stores.
    app_->state().manage(std::make_shared<shell::Services>(StartOptions{.credentials = &store_}));
    fresh_.manager = with_store();
    // A fixed answer keeps direct calls independent of the memory of the machine that runs the
    // test.
    fresh_.recommended_model = [] { return std::string("qwen3.5:2b"); };
  }
  void TearDown() override {
    // Tests that never opened a database have no AppState, so there is nothing to close. The
    // cleanup comes before the app and the base fixture's resources go.
    if (auto state = app_->state().try_get<AppState>()) state->db_manager->cleanup();
    app_.reset();
    FakeStoreFixture::TearDown();
  }

  fs::path db() const { return app_->data_dir() / "pelko.sqlite"; }
  std::shared_ptr<DatabaseManager> manager() const {
    auto state = app_->state().try_get<AppState>();
    return state ? state->db_manager : nullptr;
  }
  // Needs an open manager. A query that yields no value gives -1, so it cannot pass for a count of
  // 0.
  std::int64_t count(const std::string& sql) const {
    return manager()->pool()->query_scalar<std::int64_t>(sql).value_or(-1);
  }

  struct Answer {
    bool ok = false;
    nlohmann::json value;
  };
  // One call through the application's dispatch table, as the page makes it.
  Answer call(const std::string& name) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    framework::Invocation inv;
    inv.command = name;
    inv.app = app_;
    inv.responder = std::make_shared<framework::Responder>(
        [promise](bool ok, const nlohmann::json& value) { promise->set_value(Answer{ok, value}); });
    EXPECT_TRUE(commands::dispatch(commands::command_table(), inv)) << name;
    inv.responder.reset();
    // A command that has not answered within 30 seconds is recorded as a failure under its name.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  }

  std::shared_ptr<test::FakeApp> app_;
  FreshDatabaseOptions fresh_;
};

// The first start of a new installation, end to end through the command table.
TEST_F(CommandsTest, AFreshInstallationGetsAKeyedDatabaseWithDefaultsAndTheSampleMeeting) {
  // Removing the folder makes this a first launch: the setup below succeeds without opening a
  // database, so the status command still finds no AppState.
  fs::remove_all(app_->data_dir());
  shell::SetupOptions setup;
  setup.manager = with_store();
  setup.first_launch_delay = std::chrono::milliseconds(1);
  ASSERT_TRUE(shell::initialize_database(app_, setup));
  EXPECT_EQ(call("check_first_launch").value, true);
  auto refused = call("get_db_encryption_status");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "state not managed for field `state` on command `get_db_encryption_status`. You must call `.manage()` "
            "before using this command");

  // Capturing starts after the refused status call, so the single status line counted below
  // belongs to the call that succeeds.
  log::Capture capture;
  auto init = call("initialize_fresh_database");
  ASSERT_TRUE(init.ok) << init.value;
  EXPECT_TRUE(init.value.is_null());

  ASSERT_TRUE(db_key());
  // An unencrypted SQLite file starts with a fixed readable header; its absence shows that the
  // file was encrypted on disk.
  EXPECT_FALSE(dbtest::has_plaintext_header(db()));
  ASSERT_TRUE(manager());
  EXPECT_EQ(call("check_first_launch").value, false);
  auto status = call("get_db_encryption_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, (nlohmann::json{{"encrypted", true}}));
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::commands: get_db_encryption_status: local database "
                                         "at-rest encryption = true"),
            1u);

  const auto events = app_->emitted("database-initialized");
  // The event is sent once and carries no data.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is_null());
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::commands: Initializing fresh database"), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::commands: Fresh database initialized successfully "
                                         "with default models"),
            1u);

  const AuthContext ctx = resolve_auth_context();
  auto settings = SettingsRepository::get_settings(*manager()->pool(), ctx);
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->provider, "builtin-ai");
  EXPECT_EQ((*settings)->model, recommended_builtin_model());  // the command table uses this machine's memory
  EXPECT_EQ((*settings)->whisperModel, "large-v3");
  EXPECT_FALSE((*settings)->ollamaEndpoint);
  auto transcript = SettingsRepository::get_transcript_settings(*manager()->pool(), ctx);
  ASSERT_TRUE(transcript && *transcript);
  EXPECT_EQ((*transcript)->provider, "parakeet");
  EXPECT_EQ((*transcript)->model, "parakeet-tdt-0.6b-v3-int8");

  // The seed is checked by its row counts: one meeting with its 14 transcript rows, one draft
  // summary, four action items and one completed summary process.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'meeting-sample-0001'"), 14);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE status = 'draft'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes WHERE status = 'completed'"), 1);
}

// A second run, and a run while the database is open, change nothing.
TEST_F(CommandsTest, ASecondRunNeitherResetsSettingsNorSeedsAgain) {
  ASSERT_TRUE(shell::initialize_fresh_database(app_, fresh_));
  auto first = manager();
  const AuthContext ctx = resolve_auth_context();
  // Both settings are moved away from the defaults, so a second run that wrote the defaults again
  // would be noticed.
  ASSERT_TRUE(SettingsRepository::save_model_config(*first->pool(), ctx, "openai", "gpt-4o", "base", std::nullopt));
  ASSERT_TRUE(SettingsRepository::save_transcript_config(*first->pool(), ctx, "localWhisper", "small"));

  // Starts after the first run, so the line logged by that opening is not counted and the expected
  // number is 0.
  log::Capture capture;
  ASSERT_TRUE(shell::initialize_fresh_database(app_, fresh_));
  // The same pointer means the open manager was kept, not replaced by another on the same file.
  EXPECT_EQ(manager(), first);
  EXPECT_EQ(dbtest::count_lines(capture, "Database opened successfully"), 0u);
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::commands: Database is already open; leaving its "
                                         "settings and data unchanged"),
            1u);
  EXPECT_EQ(SettingsRepository::get_settings(*first->pool(), ctx).value()->provider, "openai");
  EXPECT_EQ(SettingsRepository::get_transcript_settings(*first->pool(), ctx).value()->model, "small");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 14);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 4);
  // The event follows each successful call, even one that found the database open: two calls, two
  // events.
  EXPECT_EQ(app_->emitted("database-initialized").size(), 2u);
}

// The inner block creates a database and closes it again before the call, so the call meets an
// existing file but no registered AppState.
TEST_F(CommandsTest, ADatabaseThatExistedBeforeTheCallKeepsItsSettingsAndData) {
  {
    auto m = DatabaseManager::open_with_recovery(app_->data_dir(), with_store());
    ASSERT_TRUE(m) << m.error().long_form();
    ASSERT_TRUE(SettingsRepository::save_model_config(*(*m)->pool(), resolve_auth_context(), "ollama", "llama3",
                                                      "base", std::string("http://127.0.0.1:11434")));
    (*m)->cleanup();
  }
  ASSERT_TRUE(shell::initialize_fresh_database(app_, fresh_));
  ASSERT_TRUE(manager());
  auto settings = SettingsRepository::get_settings(*manager()->pool(), resolve_auth_context());
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->provider, "ollama");
  EXPECT_EQ((*settings)->ollamaEndpoint, "http://127.0.0.1:11434");
  // No sample meeting is added to a database that was already there, even though it holds no
  // meetings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  // Transcript settings were never saved, and they stay absent: defaults are not filled in for
  // existing data, even where a setting is missing.
  EXPECT_FALSE(SettingsRepository::get_transcript_settings(*manager()->pool(), resolve_auth_context()).value());
  EXPECT_EQ(app_->emitted("database-initialized").size(), 1u);
}

// A conversion to SQLCipher that ended with the database moved aside still
// counts as existing data: it is put back and neither reset nor seeded.
TEST_F(CommandsTest, ADatabaseLeftAsideByAnInterruptedEncryptionKeepsItsSettingsAndData) {
  {
    auto m = DatabaseManager::open_with_recovery(app_->data_dir(), with_store());
    ASSERT_TRUE(m) << m.error().long_form();
    ASSERT_TRUE(SettingsRepository::save_model_config(*(*m)->pool(), resolve_auth_context(), "ollama", "llama3",
                                                      "base", std::nullopt));
    (*m)->cleanup();
  }
  // After the rename no file stands at the usual path, which would look like a new installation if
  // the backup path were not considered too.
  fs::rename(db(), encryption_backup_path(db()));

  ASSERT_TRUE(shell::initialize_fresh_database(app_, fresh_));
  ASSERT_TRUE(manager());
  EXPECT_TRUE(fs::exists(db()));
  auto settings = SettingsRepository::get_settings(*manager()->pool(), resolve_auth_context());
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->provider, "ollama");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
}

// Four threads race to initialize the same app. One opens and seeds the database; the others must
// succeed with that same manager.
TEST_F(CommandsTest, ConcurrentCallsOpenOneManager) {
  log::Capture capture;
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (shell::initialize_fresh_database(app_, fresh_)) ++succeeded;
    });
  }
  // The threads use locals of this test by reference, so they are joined before the results are
  // read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(succeeded, 4);
  // One opening and one sample meeting, but four events, since each caller that succeeds announces
  // it.
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::manager: Database opened successfully"), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(app_->emitted("database-initialized").size(), 4u);
}

TEST_F(CommandsTest, WithTheCredentialStoreUnavailableNoDatabaseIsCreated) {
  store_.fail_get();
  log::Capture capture;
  auto result = call("initialize_fresh_database");
  ASSERT_FALSE(result.ok);
  const std::string text = result.value.get<std::string>();
  // rfind with position 0 tests for a prefix, so the detail after it may vary.
  EXPECT_EQ(text.rfind("Failed to initialize database: error with configuration: no database key could be obtained "
                       "from the OS credential store",
                       0),
            0u)
      << text;
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(manager());
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_EQ(dbtest::count_lines(capture, "ERROR app_lib::database::commands: Failed to initialize fresh database: "),
            1u);
  // The failed attempt left neither a file nor an AppState, so the next check still reports a
  // first launch.
  EXPECT_EQ(call("check_first_launch").value, true);
}

// Asking for the path works before any database is open and must not create the folder as a side
// effect.
TEST_F(CommandsTest, TheDatabaseDirectoryIsTheDataFolderAndIsNotCreated) {
  fs::remove_all(app_->data_dir());
  auto answer = call("get_database_directory");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, app_->data_dir().string());
  EXPECT_FALSE(fs::exists(app_->data_dir()));
}

// 14 × 1,073,741,824 bytes is 15,032,385,536. That exact amount already gets the larger model, one
// byte less gets the smaller, and so does 0.
TEST(RecommendedBuiltinModel, FourteenGibibytesIsTheThreshold) {
  EXPECT_EQ(recommended_builtin_model(15'032'385'536ULL), "qwen3.5:4b");
  EXPECT_EQ(recommended_builtin_model(15'032'385'535ULL), "qwen3.5:2b");
  EXPECT_EQ(recommended_builtin_model(0), "qwen3.5:2b");
}

}  // namespace
}  // namespace pelko::database
