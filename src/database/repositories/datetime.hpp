#pragma once
// `DateTimeUtc`: an instant in UTC with nanosecond resolution, stored in TEXT
// columns as RFC 3339 with the offset written "+00:00" and a fraction only when
// the sub-second part is not zero (3, 6 or 9 digits, the fewest that are
// exact): 2026-07-02T10:15:30+00:00, 2026-07-02T10:15:30.120+00:00,
// 2026-07-02T10:15:30.123456700+00:00.

#include <chrono>
#include <string>

namespace pelko::database::repositories {

using DateTimeUtc = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock's current UTC time.
DateTimeUtc now_utc();

// The stored text form of `t`.
std::string format_datetime_utc(DateTimeUtc t);

}  // namespace pelko::database::repositories
