// The copy of an older version's plaintext database: when it fails, the
// partial copy, which holds the data in the clear, is wiped as every other
// plaintext copy is, never merely unlinked.

#include "database/legacy_copy.hpp"

#include <gtest/gtest.h>

#include "database/manager.hpp"
#include "database_test_support.hpp"
#include "support/fault_injection.hpp"

namespace pelko::database {
namespace {

namespace fs = std::filesystem;
using pelko::testing::HookedFileOperations;

bool all_zero(const std::string& bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }

TEST(LegacyCopy, ACopyThatCannotBePutInPlaceIsWiped) {
  const fs::path dir = dbtest::make_temp_dir();
  const fs::path legacy = dir / "legacy.db";
  const fs::path target = dir / "pelko.sqlite";
  {
    auto conn = dbtest::open_raw(legacy, std::nullopt);
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('the board meets on Friday')"));
  }
  // The copy is complete when it is to be renamed into place; the rename
  // fails, and a second name for the copy shows what became of its bytes.
  const fs::path witness = dir / "witness";
  const fs::path temporary = fs::path(target.native() + ".legacy-copy");
  HookedFileOperations files([&](HookedFileOperations::Op op, const fs::path& from, const fs::path& to)
                                 -> std::optional<Error> {
    if (op != HookedFileOperations::Op::Rename || to != target) return std::nullopt;
    std::error_code ec;
    fs::create_hard_link(from, witness, ec);
    if (ec) return Error("could not make the witness: " + ec.message());
    return Error::from_errno(28 /* ENOSPC */);
  });

  auto copied = copy_legacy_database(legacy, target, files);
  ASSERT_FALSE(copied);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(temporary));
  ASSERT_TRUE(fs::exists(witness)) << "the copy never reached its rename";
  const std::string witnessed = dbtest::read_bytes(witness);
  EXPECT_GT(witnessed.size(), 0u);
  EXPECT_TRUE(all_zero(witnessed)) << "the failed copy's plaintext was left on disk";
  EXPECT_TRUE(dbtest::has_plaintext_header(legacy)) << "the legacy file is only read";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelko::database
