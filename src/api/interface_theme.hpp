#pragma once
// The interface's colour theme as the page last resolved it, "light" or
// "dark", kept in "interface-theme.json" in the application's config folder
// ({"theme": "dark"}). The page hands it over whenever it changes; the next
// start paints the window and its web view in that theme's background before
// the page has drawn anything, so that a dark page never opens on white.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::api {

inline constexpr std::string_view kInterfaceThemeFile = "interface-theme.json";

enum class InterfaceTheme { Light, Dark };

// "light" or "dark"; anything else fails with InvalidData naming the value's length only.
Result<InterfaceTheme> parse_interface_theme(std::string_view text);
std::string_view interface_theme_name(InterfaceTheme theme);

// The theme stored in `config_dir`; nothing when the file is absent or does
// not hold one of the two themes (the start then follows the desktop).
std::optional<InterfaceTheme> load_interface_theme(const std::filesystem::path& config_dir);

// Replaces the stored theme (the folder is made when missing). Fails with the
// file's error when it cannot be written.
Status save_interface_theme(const std::filesystem::path& config_dir, InterfaceTheme theme);

}  // namespace pelko::api
