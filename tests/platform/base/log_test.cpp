/*
 * Covers the path of a log record and the error texts that may end up in one. Directives are
 * parsed into a filter that decides by level and target, and a capture collects finished lines so
 * that their exact form can be compared. Control characters are escaped on the way, which keeps a
 * record on one line. The filter set at run time is shared state, so the tests that change it end
 * by setting it to "warn".
 */
#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "platform/base/result.hpp"

namespace pelko {
namespace {

using log::Filter;
using log::Level;

TEST(LogFilter, DirectivesDecideByLongestTargetPrefix) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
  };
  // Where two directives match, the longer target wins: app_lib::audio::capture falls under both
  // app_lib=info and app_lib::audio=error, so a warning is off. Without a usable directive, as
  // with an empty text or "nonsense=loud", the level is warn.
  const Case cases[] = {
      {"", "app_lib", Level::Warn, true},
      {"", "app_lib", Level::Info, false},
      {"warn", "app_lib::database", Level::Error, true},
      {"info", "app_lib::database", Level::Info, true},
      {"info", "app_lib::database", Level::Debug, false},
      {"warn,app_lib::database=debug", "app_lib::database::manager", Level::Debug, true},
      {"warn,app_lib::database=debug", "app_lib::audio", Level::Info, false},
      // A prefix matches only at a "::" boundary.
      {"warn,app_lib::data=trace", "app_lib::database", Level::Info, false},
      {"app_lib=info,app_lib::audio=error", "app_lib::audio::capture", Level::Warn, false},
      {"app_lib=info,app_lib::audio=error", "app_lib::tray", Level::Info, true},
      {"off", "app_lib", Level::Error, false},
      {"WARN , app_lib = Debug", "app_lib", Level::Debug, true},
      {"nonsense=loud", "app_lib", Level::Warn, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << c.directives << " / " << c.target << " / " << log::to_string(c.level);
  }
}

TEST(LogEnvironment, ValuesThatCannotBeReadAreNamed) {
  using V = std::vector<std::string>;
  // A null pointer stands for an unset variable and raises no problem. A bare target without a
  // level, such as app_lib::db, is accepted too.
  const struct {
    const char* filter;
    const char* style;
    V problems;
  } cases[] = {
      {nullptr, nullptr, V{}},
      {"info,app_lib::audio=debug,app_lib::db", "never", V{}},
      {"info,app_lib::audio=loud, =debug", nullptr,
       V{"PELKO_LOG: \"app_lib::audio=loud\" is not a level or target=level; it is ignored",
         "PELKO_LOG: \"=debug\" is not a level or target=level; it is ignored"}},
      {nullptr, "colour", V{"PELKO_LOG_STYLE: \"colour\" is not auto, always or never; auto is used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "(unset)");
    EXPECT_EQ(log::environment_problems(c.filter, c.style), c.problems);
  }
}

TEST(LogCapture, SeesRecordsWithFieldsWhateverTheFilter) {
  // This filter would reject the Info record below. The capture goes by its own level instead, so
  // it takes Info and leaves out Debug.
  log::set_filter("error");
  log::Capture capture(Level::Info);
  log::Logger logger("app_lib::test");
  logger.log(Level::Info, "Search done", {{"query_chars", 12}, {"note", "two words"}});
  logger.debug("not captured at info");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO app_lib::test: Search done query_chars=12 note=\"two words\"");
  log::set_filter("warn");
}

TEST(LogEscaping, ControlCharactersAndInvalidBytesBecomeEscapes) {
  const struct {
    // A std::string, because the case with an embedded NUL needs an explicit length: 3 + 1 + 3 = 7
    // characters. A plain C string would end at the NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, ümlaut and 日本", "plain text, ümlaut and 日本"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},         // U+009B, the one-byte CSI
      {"lone\x9b and \xff", "lone\\x9b and \\xff"},  // not UTF-8
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"back\\slash", "back\\slash"},              // kept: not a control character
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape_control(c.in), c.out) << c.in;
  EXPECT_EQ(fmt::format("value: {}", log::untrusted("x\ny")), "value: x\\ny");
}

TEST(LogCapture, FieldValuesCannotBreakTheLine) {
  log::Capture capture(Level::Info);
  // Unescaped, the line break would make "WARN forged" look like a record of its own. Escaped, it
  // stays inside the quoted value, and the next field follows on the same line.
  log::Logger("app_lib::test").log(Level::Info, "Called", {{"command", "a\r\nWARN forged\x1b[0m"}, {"n", 1}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "INFO app_lib::test: Called command=\"a\\r\\nWARN forged\\x1b[0m\" n=1");
}

TEST(LogFilter, CanBeRaisedWhileRunning) {
  log::set_filter("warn");
  EXPECT_FALSE(log::enabled(Level::Info, "app_lib"));
  log::set_filter("info");
  EXPECT_TRUE(log::enabled(Level::Info, "app_lib"));
  EXPECT_EQ(log::current_filter(), "info");
  log::set_filter("warn");
}

TEST(ErrorChain, LongFormListsContextsOutermostFirst) {
  // Each context wraps the error before it. message() gives the outermost text, root() the
  // innermost error, and kind() still reports the Io set here.
  Result<int> r = fail("disk full", ErrorKind::Io);
  r = context(std::move(r), "Failed to write checkpoint");
  r = context(std::move(r), "Failed to save recording");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "Failed to save recording: Failed to write checkpoint: disk full");
  EXPECT_EQ(r.error().message(), "Failed to save recording");
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().root().message(), "disk full");
  EXPECT_EQ(fmt::format("{}", r.error()), r.error().long_form());
  // A successful result passes through context() with its value unchanged, and the text goes
  // unused.
  EXPECT_EQ(context(Result<int>(7), "unused").value(), 7);
}

}  // namespace
}  // namespace pelko
