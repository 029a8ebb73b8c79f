#include "shell/shell_commands.hpp"

#include "platform/base/log.hpp"

namespace pelko::shell {
namespace {

const log::Logger kLog("app_lib");

}  // namespace

Result<std::string> hide_console(console::Console& c) {
  if (!c.exists()) return fail("No console window found");
  c.hide();
  return "Console hidden";
}

Result<std::string> show_console(console::Console& c) {
  if (c.exists()) {
    c.show();
    return "Console shown";
  }
  if (!c.create()) return fail("Failed to allocate console");
  // Raise the filter so informational lines become visible; the logger is
  // reconfigured in place, the environment is left alone.
  log::set_filter("info");
  return "Console shown";
}

Result<std::string> toggle_console(console::Console& c) { return c.exists() ? hide_console(c) : show_console(c); }

Result<void> LanguagePreference::set(std::string language) {
  std::lock_guard lock(mu_);
  kLog.info("Setting language preference to: {}", log::untrusted(language));
  value_ = std::move(language);
  return {};
}

std::optional<std::string> LanguagePreference::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace pelko::shell
