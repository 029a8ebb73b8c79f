#pragma once
// `DateTimeUtc`: an instant in UTC with nanosecond resolution, stored in TEXT
// columns as RFC 3339 with the offset written "+00:00" and a fraction only when
// the sub-second part is not zero (3, 6 or 9 digits, the fewest that are
// exact): 2026-07-02T10:15:30+00:00, 2026-07-02T10:15:30.120+00:00,
// 2026-07-02T10:15:30.123456700+00:00. Written values sort chronologically as
// text among themselves.
//
// Reading is lenient, because rows written by older versions, by hand or by
// SQLite's own date functions hold other forms. A stored value is accepted, in
// this order, as:
//   - RFC 3339 text with any offset ("T", "t" or a space between date and
//     time; "Z", "z" or +hh:mm), converted to UTC;
//   - text "YYYY-MM-DD hh:mm", "YYYY-MM-DD hh:mm:ss[.fff...]" with a space or
//     "T" between date and time, followed by nothing (taken as UTC), "Z" or an
//     offset +hh:mm;
//   - an integer: seconds since the Unix epoch;
//   - a real number: a Julian day number.
// Anything else (and an instant outside the years 1677 to 2262, which the
// nanosecond clock cannot hold) fails the read with the decode error
// "error occurred while decoding column \"<name>\": invalid datetime: <value>".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sql/error.hpp"
#include "platform/sql/row.hpp"

namespace pelko::database::repositories {

using DateTimeUtc = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock's current UTC time. Read it once per statement so that
// every timestamp one statement writes carries the same value.
DateTimeUtc now_utc();

// The stored text form of `t`.
std::string format_datetime_utc(DateTimeUtc t);

// The three stored forms; none when the value is not an instant.
std::optional<DateTimeUtc> parse_datetime_text(std::string_view text);
std::optional<DateTimeUtc> datetime_from_unix_seconds(std::int64_t seconds);
std::optional<DateTimeUtc> datetime_from_julian_day(double day);

// Reads column `name` of `row` as an instant; NULL is a decode error.
sql::Result<DateTimeUtc> read_datetime(const sql::Row& row, std::string_view name);
// The same with NULL read as none.
sql::Result<std::optional<DateTimeUtc>> read_optional_datetime(const sql::Row& row, std::string_view name);

}  // namespace pelko::database::repositories
