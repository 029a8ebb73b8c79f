#pragma once
// The two templates carried inside the program, as template documents.

#include <optional>
#include <string_view>

namespace pelko::summary::templates {

inline constexpr std::string_view kBuiltinIds[] = {"daily_standup", "standard_meeting"};

// The document of a built-in template, or nothing for any other id (the
// comparison is byte for byte).
std::optional<std::string_view> builtin_template_text(std::string_view id);

}  // namespace pelko::summary::templates
