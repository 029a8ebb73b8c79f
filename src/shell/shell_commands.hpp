#pragma once
// The console commands and the transcription language preference.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/console/console.hpp"

namespace pelko::shell {

// The console the commands act on; the GTK console unless a test sets one.
std::shared_ptr<console::Console> process_console();
void set_process_console(std::shared_ptr<console::Console> console);

std::expected<std::string, std::string> hide_console();
std::expected<std::string, std::string> show_console();
std::expected<std::string, std::string> toggle_console();

// The preference lives in memory only and starts as "auto-translate".
std::expected<void, std::string> set_language_preference(std::string language);
std::optional<std::string> get_language_preference();

}  // namespace pelko::shell
