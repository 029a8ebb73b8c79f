#include <gtest/gtest.h>

#include "database/repositories/blank.hpp"

namespace pelko::database::repositories {
namespace {

TEST(BlankTextTest, TrimmingRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000\u00a0x\u2003", "x"},
      {"  a b  ", "a b"},
      {"caf\u00e9 ", "caf\u00e9"},
      {"\u30c2", "\u30c2"},  // E3 83 82: a lead byte of the ideographic space, but not one
      {"x\xff ", "x\xff"},   // bytes that are not UTF-8 are kept, and are not white space
      {"\xe2 ", "\xe2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_blank(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

}  // namespace
}  // namespace pelko::database::repositories
