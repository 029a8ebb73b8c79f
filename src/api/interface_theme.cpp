/*
 * Keeps the chosen theme in a small JSON file. Loading treats every problem as no stored theme,
 * while saving reports its errors and first loads the file to see whether a write is needed.
 */
#include "api/interface_theme.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/strict_json.hpp"
#include "platform/files/replace.hpp"

namespace pelko::api {

// The match is exact: "Dark" or "dark " is refused.
Result<InterfaceTheme> parse_interface_theme(std::string_view text) {
  if (text == "light") return InterfaceTheme::Light;
  if (text == "dark") return InterfaceTheme::Dark;
  return failf(ErrorKind::InvalidData, "unknown interface theme (a text of {} characters): light or dark expected",
               text.size());
}

// Must stay the inverse of parse_interface_theme, since the stored file is written with these
// names and read back through it.
std::string_view interface_theme_name(InterfaceTheme theme) {
  return theme == InterfaceTheme::Dark ? "dark" : "light";
}

std::optional<InterfaceTheme> load_interface_theme(const std::filesystem::path& config_dir) {
  std::ifstream in(config_dir / kInterfaceThemeFile, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Damaged JSON ends as no theme, so the next save finds a difference and replaces the file.
  auto parsed = strict_json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("theme");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  auto theme = parse_interface_theme(it->get_ref<const std::string&>());
  if (!theme) return std::nullopt;
  return *theme;
}

Status save_interface_theme(const std::filesystem::path& config_dir, InterfaceTheme theme) {
  // Handed over at every start: a theme already stored is not written again.
  if (load_interface_theme(config_dir) == theme) return {};
  std::error_code ec;
  // A folder that already exists is no error here and leaves ec clear.
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return failf(ErrorKind::Io, "cannot create {}: {}", config_dir.string(), ec.message());
  // Gives {"theme":"dark"} and a line break.
  const std::string text = nlohmann::json{{"theme", interface_theme_name(theme)}}.dump() + "\n";
  if (auto written = files::replace_file(config_dir / kInterfaceThemeFile, text); !written) {
    return fail(Error::wrap(written.error().error, fmt::format("cannot save the interface theme in {}",
                                                               (config_dir / kInterfaceThemeFile).string())));
  }
  return {};
}

}  // namespace pelko::api
