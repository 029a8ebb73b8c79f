// The fresh installation against the real credential store: the gnome-keyring
// of the private D-Bus session that the test services provide.

#include <gtest/gtest.h>

#include <cstdlib>

#include "database/commands.hpp"
#include "shell/database_setup.hpp"
#include "database/database_test_support.hpp"
#include "support/fake_app.hpp"

namespace pelko::database {
namespace {

namespace fs = std::filesystem;

class KeyringTest : public dbtest::RealKeyringFixture {
 protected:
  void TearDown() override {
    for (auto& app : {first_, second_}) {
      if (!app) continue;
      if (auto state = app->state().try_get<AppState>()) state->db_manager->cleanup();
    }
    RealKeyringFixture::TearDown();
  }

  std::shared_ptr<test::FakeApp> first_;
  std::shared_ptr<test::FakeApp> second_;
};

TEST_F(KeyringTest, AFreshInstallationAndARestartInAFreshHome) {
  first_ = test::FakeApp::create();
  fs::remove_all(first_->data_dir());

  // First start: nothing is opened; the interface hears of the first launch.
  shell::SetupOptions setup;
  setup.first_launch_delay = std::chrono::milliseconds(1);
  ASSERT_TRUE(shell::initialize_database(first_, setup));
  ASSERT_TRUE(dbtest::wait_until([&] { return !first_->emitted("first-launch-detected").empty(); }));
  EXPECT_FALSE(fs::exists(first_->data_dir()));

  // The interface creates the database: the key goes to the keyring.
  ASSERT_TRUE(shell::initialize_fresh_database(first_));
  auto stored = secrets::default_backend().get(secrets::service(), secrets::DB_KEY_ACCOUNT);
  ASSERT_TRUE(stored.is_present());
  EXPECT_TRUE(sql::Key::well_formed(stored.secret().view()));
  const fs::path db = first_->data_dir() / "pelko.sqlite";
  EXPECT_FALSE(dbtest::has_plaintext_header(db));
  auto state = first_->state().try_get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(get_db_encryption_status(*state), (nlohmann::json{{"encrypted", true}}));

  // Exit, then a restart finds the same data and no first launch.
  state->db_manager->cleanup();
  second_ = test::FakeApp::create();
  fs::remove_all(second_->data_dir());
  fs::rename(first_->data_dir(), second_->data_dir());

  log::Capture capture;
  ASSERT_TRUE(shell::initialize_database(second_, setup));
  auto reopened = second_->state().try_get<AppState>();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->db_manager->encrypted());
  EXPECT_EQ(reopened->db_manager->pool()
                ->query_scalar<std::string>("SELECT title FROM meetings WHERE id = 'meeting-sample-0001'")
                .value_or(""),
            "Sample — Q3 launch planning");
  EXPECT_EQ(dbtest::count_lines(capture, "First launch detected"), 0u);
  EXPECT_TRUE(second_->emitted().empty());
}

}  // namespace
}  // namespace pelko::database
