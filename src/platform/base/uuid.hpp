#pragma once
// Random (version 4) and time-ordered (version 7) UUIDs in the 36-character
// hyphenated lower-case form.

#include <string>

#include "platform/base/result.hpp"

namespace pelko::uuid {

std::string v4();
// A version-4 UUID whose random bits come straight from the kernel's random
// source (getrandom, waiting until it is seeded), for tokens that authorise
// something. Fails only when the kernel refuses.
Result<std::string> v4_from_os();
// Ids drawn by this process never repeat and sort in drawing order as text,
// also within one millisecond and while the clock goes back.
std::string v7();

}  // namespace pelko::uuid
