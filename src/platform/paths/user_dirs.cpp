// The user's special folders as xdg-user-dirs records them in
// $XDG_CONFIG_HOME/user-dirs.dirs, lines such as
//   XDG_MUSIC_DIR="$HOME/Music"
//   XDG_DOCUMENTS_DIR="/srv/docs"
// A value is "$HOME" with an optional "/..." after it, or an absolute path;
// other values are skipped. The last usable line for a name wins.

#include <fstream>
#include <sstream>

#include "platform/paths/paths.hpp"

namespace pelko::paths {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// The raw value after '=': quoted (with backslash escapes) or bare up to a
// blank or '#'.
std::optional<std::string> read_value(std::string_view s) {
  std::string value;
  if (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
    while (!s.empty() && s.front() != '"') {
      if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
      value += s.front();
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;  // no closing quote
    return value;
  }
  while (!s.empty() && !is_blank(s.front()) && s.front() != '#') {
    value += s.front();
    s.remove_prefix(1);
  }
  return value;
}

std::optional<fs::path> resolve_value(std::string value, const fs::path& home) {
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  constexpr std::string_view kHome = "$HOME";
  if (value.starts_with(kHome)) {
    std::string_view rest = std::string_view(value).substr(kHome.size());
    if (rest.empty() || rest == "/") return home;
    if (rest.front() != '/') return std::nullopt;
    return home / rest.substr(1);
  }
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return std::nullopt;
}

std::optional<fs::path> lookup(std::string_view contents, std::string_view name, const fs::path& home) {
  std::optional<fs::path> found;
  std::istringstream lines{std::string(contents)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view s = skip_blanks(line);
    if (!s.starts_with(name)) continue;
    s = skip_blanks(s.substr(name.size()));
    if (s.empty() || s.front() != '=') continue;
    s = skip_blanks(s.substr(1));
    auto value = read_value(s);
    if (!value) continue;
    if (auto dir = resolve_value(std::move(*value), home)) found = std::move(*dir);
  }
  return found;
}

std::optional<fs::path> user_dir(const Sources& sources, std::string_view name, const char* fallback) {
  auto home = home_dir(sources);
  if (!home) return std::nullopt;
  if (auto config = config_dir(sources)) {
    std::ifstream file(*config / "user-dirs.dirs");
    if (file) {
      std::stringstream contents;
      contents << file.rdbuf();
      if (auto dir = lookup(contents.str(), name, *home)) return dir;
    }
  }
  return *home / fallback;
}

}  // namespace

std::optional<fs::path> music_dir(const Sources& sources) { return user_dir(sources, "XDG_MUSIC_DIR", "Music"); }

std::optional<fs::path> documents_dir(const Sources& sources) {
  return user_dir(sources, "XDG_DOCUMENTS_DIR", "Documents");
}

std::optional<fs::path> download_dir(const Sources& sources) {
  return user_dir(sources, "XDG_DOWNLOAD_DIR", "Downloads");
}

}  // namespace pelko::paths
