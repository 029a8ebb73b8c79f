#pragma once
// Trimming white space, and whether a text is empty after trimming it, with
// white space as Unicode defines it (White_Space). Bytes that are not valid
// UTF-8 are not white space.

#include <string_view>

#include "common/text.hpp"

namespace pelko::database::repositories {

// `text` without the white space at both ends.
inline std::string_view trim_blank(std::string_view text) { return common::trim_white_space(text); }

inline bool is_blank(std::string_view text) { return trim_blank(text).empty(); }

}  // namespace pelko::database::repositories
