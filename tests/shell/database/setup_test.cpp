/*
 * Checks what shell::initialize_database does at application start. With no database it opens
 * nothing and schedules a delayed first-launch event; with one it opens it and registers an
 * AppState; when it cannot open or even look, it returns an error and announces nothing. The tests
 * choose the case by preparing the data folder and store_ beforehand, then read the outcome from
 * the app's state, its emitted events and the captured log.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shell/database_setup.hpp"
#include "database/database_test_support.hpp"
#include "support/fake_app.hpp"

namespace pelko::database {
namespace {

using dbtest::FakeStoreFixture;
namespace fs = std::filesystem;

// Needs no Services in the app's state, since the setup receives its credential store through the
// options.
class SetupTest : public FakeStoreFixture {
 protected:
  void SetUp() override {
    FakeStoreFixture::SetUp();
    app_ = test::FakeApp::create();
  }
  void TearDown() override {
    // State exists only if the setup opened a database; its manager is closed before the app is
    // released.
    if (auto state = app_->state().try_get<AppState>()) state->db_manager->cleanup();
    app_.reset();
    FakeStoreFixture::TearDown();
  }

  fs::path db() const { return app_->data_dir() / "pelko.sqlite"; }
  // The setup's options with the test's store.
  shell::SetupOptions setup() {
    shell::SetupOptions options;
    options.manager = with_store();
    return options;
  }

  // Leaves an encrypted, closed database on disk and its key in store_, as an earlier run would.
  void create_database() {
    auto m = DatabaseManager::open_with_recovery(app_->data_dir(), with_store());
    ASSERT_TRUE(m) << m.error().long_form();
    (*m)->cleanup();
  }

  std::shared_ptr<test::FakeApp> app_;
};

// A first launch is announced once the delay has passed, not at once.
TEST_F(SetupTest, AFirstLaunchOpensNothingAndAnnouncesItselfOnceTheDelayHasPassed) {
  fs::remove_all(app_->data_dir());
  log::Capture capture;
  shell::SetupOptions hours_away = setup();
  // With an hour to wait, the check for no events cannot race with the timer.
  hours_away.first_launch_delay = std::chrono::hours(1);
  ASSERT_TRUE(shell::initialize_database(app_, hours_away));

  EXPECT_FALSE(app_->state().try_get<AppState>());
  EXPECT_FALSE(fs::exists(app_->data_dir()));
  // A first launch must not create a key either; that waits until a database is made.
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::setup: First launch detected - will notify window "
                                         "when ready"),
            1u);
  EXPECT_TRUE(app_->emitted().empty()) << "announced before its delay";
  // The event an hour away is never sent.
  app_->runtime().shutdown();
}

TEST_F(SetupTest, TheFirstLaunchDelayCanBeShortened) {
  fs::remove_all(app_->data_dir());
  log::Capture capture;
  shell::SetupOptions options = setup();
  options.first_launch_delay = std::chrono::milliseconds(1);
  ASSERT_TRUE(shell::initialize_database(app_, options));
  // The event comes later from the app's runtime, so the test polls for it.
  ASSERT_TRUE(dbtest::wait_until([&] { return !app_->emitted("first-launch-detected").empty(); }));
  const auto events = app_->emitted("first-launch-detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is_null());
  // Counts events of all names, so nothing else was sent beside the announcement.
  EXPECT_EQ(app_->emitted().size(), 1u);
  // The log line gets its own wait, because seeing the event does not prove that the line has been
  // written yet.
  ASSERT_TRUE(dbtest::wait_until([&] {
    return dbtest::count_lines(capture, "INFO app_lib::database::setup: Emitted first-launch-detected after delay") ==
           1u;
  }));
  EXPECT_FALSE(fs::exists(app_->data_dir()));
}

TEST_F(SetupTest, AnOrdinaryStartRegistersAppStateOnceAndAnnouncesNothing) {
  create_database();
  // Starts after create_database(), whose own opening would otherwise add to the count of 1
  // checked after both setups.
  log::Capture capture;
  ASSERT_TRUE(shell::initialize_database(app_, setup()));

  auto state = app_->state().try_get<AppState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->db_manager);
  EXPECT_TRUE(state->db_manager->encrypted());
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::setup: Database initialized successfully"), 1u);
  EXPECT_EQ(dbtest::count_lines(capture, "First launch detected"), 0u);
  EXPECT_TRUE(app_->emitted().empty());

  // A second run keeps the first registration and opens no second manager.
  ASSERT_TRUE(shell::initialize_database(app_, setup()));
  // Comparing the pointers shows that the first AppState itself was kept, not an equal
  // replacement.
  EXPECT_EQ(app_->state().try_get<AppState>(), state);
  EXPECT_EQ(dbtest::count_lines(capture, "Database opened successfully"), 1u);
}

TEST_F(SetupTest, AStartWhoseDatabaseCannotBeOpenedFailsWithTheCause) {
  create_database();
  // The encrypted file stays but its key is gone. The setup must refuse, since a newly made key
  // could not read the existing data.
  ASSERT_TRUE(store_.remove(secrets::service(), secrets::DB_KEY_ACCOUNT));
  auto result = shell::initialize_database(app_, setup());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().long_form(),
            "Failed to initialize database manager: error with configuration: local database is encrypted but its key "
            "is unavailable (the OS keychain is locked, or the 'db-key' entry is missing); refusing to open — retry "
            "once the keychain is unlocked, or restore the key");
  EXPECT_FALSE(app_->state().try_get<AppState>());
  EXPECT_TRUE(app_->emitted().empty());
}

TEST_F(SetupTest, AFirstLaunchTestThatCannotLookIsAnError) {
  fs::remove_all(app_->data_dir());
  // A plain file now stands where the folder belongs, so the check for the database fails. That
  // must be reported as an error and not taken for a first launch.
  dbtest::write_bytes(app_->data_dir(), "not a folder");
  auto result = shell::initialize_database(app_, setup());
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().long_form().rfind("Failed to initialize database manager: failed to check for the database file ", 0),
      0u)
      << result.error().long_form();
  EXPECT_TRUE(app_->emitted().empty());
}

}  // namespace
}  // namespace pelko::database
