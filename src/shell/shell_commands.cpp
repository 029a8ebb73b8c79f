#include "shell/shell_commands.hpp"

#include <mutex>

#include "platform/base/log.hpp"

namespace pelko::shell {
namespace {

const log::Logger kLog("app_lib");

std::mutex g_console_mu;
std::shared_ptr<console::Console> g_console;

struct LanguagePreference {
  std::mutex mu;
  std::string value = "auto-translate";
};

LanguagePreference& preference() {
  static LanguagePreference p;
  return p;
}

}  // namespace

std::shared_ptr<console::Console> process_console() {
  std::lock_guard lock(g_console_mu);
  if (!g_console) g_console = console::make_gtk_console();
  return g_console;
}

void set_process_console(std::shared_ptr<console::Console> c) {
  std::lock_guard lock(g_console_mu);
  g_console = std::move(c);
}

std::expected<std::string, std::string> hide_console() {
  auto c = process_console();
  if (!c->exists()) return std::unexpected("No console window found");
  c->hide();
  return "Console hidden";
}

std::expected<std::string, std::string> show_console() {
  auto c = process_console();
  if (c->exists()) {
    c->show();
    return "Console shown";
  }
  if (!c->create()) return std::unexpected("Failed to allocate console");
  // Raise the filter so informational lines become visible; the logger is
  // reconfigured in place, the environment is left alone.
  log::set_filter("info");
  return "Console shown";
}

std::expected<std::string, std::string> toggle_console() {
  return process_console()->exists() ? hide_console() : show_console();
}

std::expected<void, std::string> set_language_preference(std::string language) {
  auto& p = preference();
  std::lock_guard lock(p.mu);
  kLog.info("Setting language preference to: {}", log::untrusted(language));
  p.value = std::move(language);
  return {};
}

std::optional<std::string> get_language_preference() {
  auto& p = preference();
  std::lock_guard lock(p.mu);
  return p.value;
}

}  // namespace pelko::shell
