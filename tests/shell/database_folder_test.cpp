// Showing the database folder in the file manager, with a stand-in program.

#include "shell/database_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "database/manager.hpp"
#include "database/database_test_support.hpp"
#include "platform/base/log.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace pelko::shell {
namespace {

namespace fs = std::filesystem;

class DatabaseFolderTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so tmp_ has to stay above dir_, which
  // takes its path from it.
  pelko::testing::TempDir tmp_{"pelko-folder"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<pelko::test::FakeApp> app_ = pelko::test::FakeApp::create();
};

TEST_F(DatabaseFolderTest, OpeningTheFolderStartsTheFileManagerWithTheFolderAsItsOnlyArgument) {
  // A stand-in file manager that writes down the arguments it was given.
  const fs::path record = dir_ / "arguments";
  const fs::path program = dir_ / "file-manager";
  // The script writes the argument count and then each argument on its own line, so one folder
  // gives "1", a newline and the path. It writes to a .tmp name and renames the result, so once
  // the record exists it is complete and the wait below cannot read half of it.
  dbtest::write_bytes(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                   record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  // Removed first, so that finding the folder afterwards shows that opening it also creates it.
  fs::remove_all(app_->data_dir());
  log::Capture capture;
  ASSERT_TRUE(open_database_folder(*app_, common::file_manager_opener(program.string())));
  EXPECT_TRUE(fs::is_directory(app_->data_dir()));
  ASSERT_TRUE(dbtest::wait_until([&] { return fs::exists(record); }));
  EXPECT_EQ(dbtest::read_bytes(record), "1\n" + app_->data_dir().string() + "\n");
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::commands: Opened database folder: " +
                                             app_->data_dir().string()),
            1u);

  // A folder with spaces is still one argument.
  fs::remove(record);
  const fs::path spaced = dir_ / "my data folder";
  // The opener is called directly here, without open_database_folder. Splitting the path at its
  // spaces would record a count of at least 3 instead of 1.
  ASSERT_TRUE(common::file_manager_opener(program.string())(spaced));
  ASSERT_TRUE(dbtest::wait_until([&] { return fs::exists(record); }));
  EXPECT_EQ(dbtest::read_bytes(record), "1\n" + spaced.string() + "\n");
}

TEST_F(DatabaseFolderTest, AFileManagerThatCannotStartIsReported) {
  log::Capture capture;
  auto result = open_database_folder(*app_, common::file_manager_opener((dir_ / "no-such-program").string()));
  ASSERT_FALSE(result);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(result.error().long_form().rfind("Failed to open folder: ", 0), 0u) << result.error().long_form();
  EXPECT_EQ(dbtest::count_lines(capture, "Opened database folder"), 0u);
}

}  // namespace
}  // namespace pelko::shell
