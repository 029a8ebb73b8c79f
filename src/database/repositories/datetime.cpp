/*
 * Turns instants into the text stored in the database and turns stored values back into instants.
 * The text, integer and real parsers work out whole seconds and a nanosecond part and meet in
 * from_parts, whose range check stands before the multiplication to nanoseconds. Scanner supplies
 * the character-level steps and parse fixes their order. The row readers sit on top:
 * read_optional_datetime picks a parser by the value's type, and read_datetime calls it and
 * refuses NULL. Bad input comes back as an empty optional, which the row readers turn into a
 * decode error.
 */
#include "database/repositories/datetime.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pelko::database::repositories {

namespace {

using namespace std::chrono;

// The instants a DateTimeUtc can hold, in whole seconds (int64 nanoseconds
// reach about 292 years either side of 1970).
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1;
// The second taken off at each end leaves room for a fraction: 9'223'372'035 seconds plus
// 999'999'999 nanoseconds still fits in an int64.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

// Expects nanos between 0 and 999'999'999. The range is checked first because the multiplication
// could overflow a signed integer.
std::optional<DateTimeUtc> from_parts(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return DateTimeUtc{nanoseconds{seconds * 1'000'000'000 + nanos}};
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  // At the end of the text this yields NUL, which matches no digit or separator, so callers need
  // no bounds check of their own. done() goes by position, so a NUL inside the text is not taken
  // for the end.
  char peek() const { return done() ? '\0' : s_[i_]; }
  // Moves on only when the character matches, so a caller can try alternatives one after another
  // at the same position.
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` ASCII digits.
  bool digits(int n, int& out) {
    // After a failure the position and `out` keep what was read so far; parse gives up at once and
    // uses neither.
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  // One or more digits after a dot: the first nine are the nanoseconds, the
  // rest are read and dropped.
  bool fraction(std::int64_t& nanos) {
    nanos = 0;
    int count = 0;
    while (peek() >= '0' && peek() <= '9') {
      // ".12" gives 12 after two digits, and the padding loop below multiplies by ten seven times
      // to reach 120'000'000. Stopping at nine digits also keeps a very long fraction from
      // overflowing.
      if (count < 9) nanos = nanos * 10 + (peek() - '0');
      ++count;
      ++i_;
    }
    if (count == 0) return false;
    for (int k = count; k < 9; ++k) nanos *= 10;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Date, separator, hh:mm, optional :ss with an optional fraction, optional
// zone. `rfc3339` asks for the strict RFC 3339 shape (seconds and a zone
// required; "t" and "z" allowed); otherwise the SQLite-style forms.
std::optional<DateTimeUtc> parse(std::string_view text, bool rfc3339) {
  Scanner s(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::int64_t nanos = 0;
  if (!s.digits(4, y) || !s.take('-') || !s.digits(2, mo) || !s.take('-') || !s.digits(2, d)) return std::nullopt;
  if (!(s.take('T') || s.take(' ') || (rfc3339 && s.take('t')))) return std::nullopt;
  if (!s.digits(2, h) || !s.take(':') || !s.digits(2, mi)) return std::nullopt;
  bool has_seconds = false;
  if (s.take(':')) {
    if (!s.digits(2, sec)) return std::nullopt;
    has_seconds = true;
    if (s.take('.') && !s.fraction(nanos)) return std::nullopt;
  }
  if (rfc3339 && !has_seconds) return std::nullopt;

  int offset_minutes = 0;
  bool has_zone = false;
  if (s.take('Z') || (rfc3339 && s.take('z'))) {
    has_zone = true;
  } else if (s.peek() == '+' || s.peek() == '-') {
    // The sign has to be noted before take moves past it.
    const bool negative = s.peek() == '-';
    s.take(s.peek());
    int oh = 0, om = 0;
    if (!s.digits(2, oh) || !s.take(':') || !s.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    has_zone = true;
  }
  // Anything left over, such as a second zone or a trailing space, makes the whole text invalid.
  if (!s.done() || (rfc3339 && !has_zone)) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (:60) is the instant of the next second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // The ok() check has to come first: sys_days would carry 2026-02-30 over into March instead of
  // refusing it.
  const std::int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC. 1970-01-02T00:30+01:00 gives 86'400 + 1'800 - 3'600 =
  // 84'600, which is 23:30 on 1 January.
  const std::int64_t seconds =
      days_since_epoch * 86'400 + std::int64_t{h} * 3'600 + std::int64_t{mi} * 60 + sec - std::int64_t{offset_minutes} * 60;
  return from_parts(seconds, nanos);
}

sql::Error invalid(const sql::Row& row, int index, std::string_view name) {
  // The value as text, the way SQLite converts it.
  return sql::Error::column_decode(name, fmt::format("invalid datetime: {}", row.text(index)));
}

}  // namespace

DateTimeUtc now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_datetime_utc(DateTimeUtc t) {
  // floor rounds towards the past, so the time of day is not negative before 1970 either: one
  // second before the epoch is 1969-12-31 plus 23:59:59. Truncation would give the wrong day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  const auto nanos = tod.subseconds().count();

  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (nanos != 0) {
    // The coarsest unit that divides evenly sets the width: 1'500'000 ns is not a whole number of
    // milliseconds, so it is written as ".001500".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += "+00:00";
  return text;
}

std::optional<DateTimeUtc> parse_datetime_text(std::string_view text) {
  // "2026-07-02 10:15" fails this strict pass for want of seconds and a zone; the second pass
  // accepts it and takes it as UTC.
  if (auto t = parse(text, true)) return t;
  return parse(text, false);
}

std::optional<DateTimeUtc> datetime_from_unix_seconds(std::int64_t seconds) { return from_parts(seconds, 0); }

std::optional<DateTimeUtc> datetime_from_julian_day(double day) {
  constexpr double kUnixEpochJulianDay = 2'440'587.5;
  const double timestamp = (day - kUnixEpochJulianDay) * 86'400.0;
  // This has to precede the casts below, since converting a NaN or an out-of-range double to an
  // integer is undefined. As an example of the scale, day 2'440'588.0 is half a day past the
  // epoch, or 43'200 seconds.
  if (!std::isfinite(timestamp) || timestamp < static_cast<double>(kMinSeconds) ||
      timestamp > static_cast<double>(kMaxSeconds)) {
    return std::nullopt;
  }
  const double whole = std::trunc(timestamp);
  // Before the epoch the fraction is negative; like the whole-second
  // conversion it is dropped rather than borrowed from the second.
  const double fraction = timestamp - whole;
  const auto nanos = fraction > 0 ? static_cast<std::int64_t>(fraction * 1e9) : 0;
  return from_parts(static_cast<std::int64_t>(whole), nanos);
}

sql::Result<DateTimeUtc> read_datetime(const sql::Row& row, std::string_view name) {
  auto value = read_optional_datetime(row, name);
  if (!value) return std::unexpected(std::move(value.error()));
  // The outer check was for a failed read; this one is for a read that succeeded and found NULL.
  if (!*value) {
    return std::unexpected(sql::Error::column_decode(name, "unexpected null; try decoding as an `Option`"));
  }
  return **value;
}

sql::Result<std::optional<DateTimeUtc>> read_optional_datetime(const sql::Row& row, std::string_view name) {
  auto index = row.index_of(name);
  if (!index) return std::unexpected(std::move(index.error()));
  std::optional<DateTimeUtc> t;
  switch (row.type(*index)) {
    // NULL returns from inside the switch because an empty `t` after it means a value that could
    // not be read. A blob takes that second path.
    case sql::ColumnType::Null: return std::optional<DateTimeUtc>();
    case sql::ColumnType::Text: t = parse_datetime_text(row.text(*index)); break;
    case sql::ColumnType::Integer: t = datetime_from_unix_seconds(row.integer(*index)); break;
    case sql::ColumnType::Real: t = datetime_from_julian_day(row.real(*index)); break;
    case sql::ColumnType::Blob: break;
  }
  if (!t) return std::unexpected(invalid(row, *index, name));
  return t;
}

}  // namespace pelko::database::repositories
