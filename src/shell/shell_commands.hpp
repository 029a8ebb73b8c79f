#pragma once
// The console commands and the transcription language preference.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/console/console.hpp"

namespace pelko::shell {

// Each acts on the application's console window.
Result<std::string> hide_console(console::Console& console);
Result<std::string> show_console(console::Console& console);
Result<std::string> toggle_console(console::Console& console);

// The language the interface asks transcription for. It lives in memory only
// and starts as "auto-translate".
class LanguagePreference {
 public:
  // Logs the new value (as untrusted text).
  Result<void> set(std::string language);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::string value_ = "auto-translate";
};

}  // namespace pelko::shell
