#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "platform/base/shared_library.hpp"

namespace pelko {
namespace {

// A library opened on first use gives its functions typed as its header
// declares them, and they work.
TEST(SharedLibrary, GivesTheLibrarysFunctionsOnFirstUse) {
  SharedLibrary zlib("libz.so.1");
  decltype(&::zlibVersion) version = nullptr;
  ASSERT_TRUE(zlib.bind(version, "zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
  // A second lookup reuses the loaded library.
  decltype(&::crc32) crc = nullptr;
  ASSERT_TRUE(zlib.bind(crc, "crc32"));
  const char* text = "123456789";
  EXPECT_EQ(crc(0, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(std::strlen(text))), 0xCBF43926u);
}

// What cannot be loaded or found is an error naming the library and the
// symbol, every time it is asked for; nothing is bound.
TEST(SharedLibrary, AMissingLibraryOrSymbolIsAnErrorThatNamesIt) {
  struct Case {
    const char* library;
    const char* symbol;
    const char* names;
  };
  for (const Case& c : {Case{"libpelko-no-such-library.so.9", "anything", "libpelko-no-such-library.so.9"},
                        Case{"libz.so.1", "pelko_no_such_function", "pelko_no_such_function"}}) {
    SCOPED_TRACE(c.library);
    SharedLibrary lib(c.library);
    for (int attempt = 0; attempt < 2; ++attempt) {
      void (*f)() = nullptr;
      auto bound = lib.bind(f, c.symbol);
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().kind(), ErrorKind::Unavailable);
      EXPECT_NE(bound.error().long_form().find(c.names), std::string::npos) << bound.error().long_form();
      EXPECT_EQ(f, nullptr);
    }
  }
}

}  // namespace
}  // namespace pelko
