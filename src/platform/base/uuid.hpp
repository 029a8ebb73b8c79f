#pragma once
// Random (version 4) and time-ordered (version 7) UUIDs in the 36-character
// hyphenated lower-case form.

#include <string>

namespace pelko::uuid {

std::string v4();
// Ids drawn by this process never repeat and sort in drawing order as text,
// also within one millisecond and while the clock goes back.
std::string v7();

}  // namespace pelko::uuid
