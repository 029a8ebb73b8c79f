// The value types every backend shares: what a secret may hold, and how a
// look-up turns into a Result.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/credentials/entry_check.hpp"
#include "platform/credentials/lookup.hpp"

namespace pelko::credentials {
namespace {

// Exercises, without any store, the checks on values and names, the conversion of a look-up into a
// Result, and the copying and moving of a secret. A refused value comes back as a Status of kind
// InvalidData. The conversion puts an optional secret inside the Result, so "absent" is a success
// that holds nothing and only a failed look-up is an error.
TEST(CheckSecret, AcceptsTextAndRejectsWhatACStringOrATextStoreWouldMangle) {
  struct Case {
    // A std::string and not a char pointer, so that the NUL case keeps all 3 of its bytes.
    std::string text;
    bool ok;
  };
  // The cases sit on the edges of UTF-8: f4 8f bf bf is the last code point, and f4 90 80 80 would
  // be U+110000, one past it. c0 af decodes to 2f, which one byte already expresses.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa4\xe5\xaf\x86\xf0\x9f\x94\x91", true},      // ä 密 🔑
      {"\xf4\x8f\xbf\xbf", true},                          // U+10FFFF
      {std::string("a\0b", 3), false},                     // NUL
      {"\xff", false},                                     // not a lead byte
      {"\xc3", false},                                     // cut short
      {"\xc0\xaf", false},                                 // overlong "/"
      {"\xe0\x80\xaf", false},                             // overlong "/"
      {"\xed\xa0\x80", false},                             // surrogate
      {"\xf4\x90\x80\x80", false},                         // above U+10FFFF
      {"\xe5\xaf", false},                                 // cut short
  };
  for (const auto& c : cases) {
    const Status status = check_secret(c.text);
    EXPECT_EQ(status.has_value(), c.ok) << testing::PrintToString(c.text);
    if (!status) {
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidData);
    }
  }
  EXPECT_FALSE(check_entry("", "account"));
  EXPECT_FALSE(check_entry("service", ""));
  EXPECT_FALSE(check_entry("service", std::string("a\0b", 3)));
  EXPECT_TRUE(check_entry("service", "account"));
}

TEST(Lookup, IntoResultKeepsAbsentApartFromFailed) {
  auto present = Lookup::present(Secret("")).into_result();
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->has_value());
  // Three layers: the Result succeeded, the optional is filled, and the secret inside it is empty.
  EXPECT_TRUE((*present)->empty());

  auto absent = Lookup::absent().into_result();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto failed = Lookup::failed(Error("locked", ErrorKind::Unavailable)).into_result();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Unavailable);
}

TEST(Secret, CopiesAreIndependentAndMovesEmptyTheSource) {
  Secret original("0123456789abcdef0123456789abcdef");  // longer than the inline buffer
  Secret copy = original;
  Secret moved = std::move(original);
  EXPECT_EQ(copy.view(), moved.view());
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move)
  // Clearing the copy must leave the moved value whole, which shows that the two share no buffer.
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.view(), "0123456789abcdef0123456789abcdef");
  // Assigning 5 characters over 32 must leave no tail of the old value visible.
  moved = Secret("short");
  EXPECT_EQ(moved.view(), "short");
}

}  // namespace
}  // namespace pelko::credentials
