/*
 * Finds summary templates by id, reads them and checks them. A lookup goes from id to file path to
 * UTF-8 text, then through strict JSON parsing into a Template and finally through the content
 * rules; the built-in texts join at the parsing step. Listing gathers the ids from the same places
 * and loads each one through the same lookup, so the list and a later load agree as long as the
 * files stay the same. No state is shared between calls apart from the logger.
 */
#include "summary/templates/loader.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/files/open.hpp"
#include "platform/paths/paths.hpp"
#include "summary/templates/builtin.hpp"

namespace pelko::summary::templates {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::summary::templates::loader");

// Arrays and objects nested deeper than this are refused (the template object
// is level 1).
constexpr std::size_t kMaxDepth = 127;
// Compared byte for byte, so "List" is refused. The error text in validate_template spells these
// names out again and has to be changed together with them.
constexpr std::string_view kFormats[] = {"paragraph", "list", "string"};

// U8_NEXT moves i past one character and sets c to a negative value when the bytes are ill-formed,
// which is why the loop has no increment of its own. Empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The whole file as UTF-8 text; the error is the system's text ("No such file
// or directory", "Is a directory", ...) or that the text is not UTF-8.
Result<std::string> read_text(const fs::path& path) {
  const auto fd = files::open(path, files::OpenFlags{.follow_link = true, .non_blocking = true});
  if (!fd) return fail(std::strerror(fd.error()), ErrorKind::Io);
  auto text = files::read_all(fd->get());
  // A directory can often be opened for reading and fails only at the read, so this step needs its
  // own error text. load_template treats a failure of either step as a place without the template.
  if (!text) return fail(std::strerror(text.error()), ErrorKind::Io);
  if (!valid_utf8(*text)) return fail("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  return std::move(*text);
}

// The file of `id` in `folder`, when the id may be a file name and the file
// stays inside the folder.
std::optional<fs::path> file_of(const fs::path& folder, std::string_view id) {
  // The allowed characters include no path separator, so the id cannot name a subfolder. The
  // parent comparison below then confirms the result; it compares paths as written, so the folder
  // must be given without a trailing separator.
  if (!id_is_file_name(id)) return std::nullopt;
  fs::path path = folder / fmt::format("{}.json", id);
  if (path.parent_path() != folder) return std::nullopt;
  return path;
}

// Adds the ids of the "*.json" entries of `folder` to `ids`.
void collect_ids(const fs::path& folder, std::string_view which, std::vector<std::string>& ids) {
  std::error_code ec;
  // A folder that does not exist is normal and adds nothing, without a log line; one that exists
  // but cannot be opened is worth the warning below.
  if (!fs::exists(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    kLog.warn("Failed to read {} templates directory: {}", which, ec.message());
    return;
  }
  // increment(ec) reports a failure through ec instead of throwing. The scan then ends, and the
  // ids gathered so far are kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The ids later go into error texts and JSON, so a file name that is not UTF-8 is passed over
    // here. The type of the entry is not checked: a directory named "x.json" is listed too, and
    // list_templates drops it when it fails to load.
    if (!valid_utf8(name) || !name.ends_with(".json")) continue;
    while (name.ends_with(".json")) name.resize(name.size() - 5);
    // The vector already holds ids from other places, so a custom daily_standup.json does not list
    // "daily_standup" a second time.
    if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(std::move(name));
  }
}

// Checks the shape of the document: which fields are there and of what type. Empty strings, an
// empty section list and unknown formats pass here and are left to validate_template. The first
// problem in reading order ends the work, so one error is reported even when several fields are
// wrong.
Result<Template> read_template(const strict_json::Value& doc) {
  auto fields = strict_json::Fields::of(doc, "struct Template", 3);
  if (!fields) return std::unexpected(fields.error());
  Template t;
  auto name = fields->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto description = fields->required<std::string>("description");
  if (!description) return std::unexpected(description.error());
  // Fetched as a raw value because its elements are read one by one below; that is why the array
  // check and its message are made here.
  auto sections = fields->required<strict_json::Value>("sections");
  if (!sections) return std::unexpected(sections.error());
  if (!sections->is_array()) return failf(ErrorKind::InvalidData, "invalid type: {}, expected a sequence at field `sections`", strict_json::kind_name(*sections));
  t.name = std::move(*name);
  t.description = std::move(*description);
  for (const auto& section : *sections) {
    auto f = strict_json::Fields::of(section, "struct TemplateSection", 5);
    if (!f) return std::unexpected(f.error());
    TemplateSection s;
    auto title = f->required<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto instruction = f->required<std::string>("instruction");
    if (!instruction) return std::unexpected(instruction.error());
    auto format = f->required<std::string>("format");
    if (!format) return std::unexpected(format.error());
    // The test on the next line asks whether reading failed, not whether the field is there. A
    // section without item_format passes it and gets an empty optional.
    auto item_format = f->optional<std::string>("item_format");
    if (!item_format) return std::unexpected(item_format.error());
    auto example = f->optional<std::string>("example_item_format");
    if (!example) return std::unexpected(example.error());
    s.title = std::move(*title);
    s.instruction = std::move(*instruction);
    s.format = std::move(*format);
    s.item_format = std::move(*item_format);
    s.example_item_format = std::move(*example);
    t.sections.push_back(std::move(s));
  }
  return t;
}

}  // namespace

bool id_is_file_name(std::string_view id) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files. The ranges are spelled
  // out so that the answer does not depend on the locale: "my-notes.v2" passes, "a/b" fails at the
  // slash.
  if (id.empty() || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// When the user's folder cannot be determined, custom stays unset and the lookups go on with the
// other places.
TemplateFolders TemplateFolders::users_and(std::optional<fs::path> bundled) {
  TemplateFolders folders;
  // The user's own templates live in the data folder (the roaming
  // application-data folder of other systems).
  if (auto custom = paths::user_templates_dir()) folders.custom = *custom;
  folders.bundled = std::move(bundled);
  return folders;
}

// Empty means zero length; a title made of one blank passes.
Status validate_template(const Template& t) {
  if (t.name.empty()) return fail("Template name cannot be empty", ErrorKind::InvalidData);
  if (t.description.empty()) return fail("Template description cannot be empty", ErrorKind::InvalidData);
  if (t.sections.empty()) return fail("Template must have at least one section", ErrorKind::InvalidData);
  for (std::size_t i = 0; i < t.sections.size(); ++i) {
    const TemplateSection& s = t.sections[i];
    // Without a title the section can only be named by its position, which counts from 0: an empty
    // title in the third section gives "Section 2 has empty title".
    if (s.title.empty()) return failf(ErrorKind::InvalidData, "Section {} has empty title", i);
    if (s.instruction.empty()) return failf(ErrorKind::InvalidData, "Section '{}' has empty instruction", s.title);
    if (std::find(std::begin(kFormats), std::end(kFormats), s.format) == std::end(kFormats)) {
      return failf(ErrorKind::InvalidData, "Section '{}' has invalid format '{}'. Must be 'paragraph', 'list', or 'string'",
                   s.title, s.format);
    }
  }
  return {};
}

Result<Template> parse_template(std::string_view text) {
  auto invalid = [](std::string_view what) {
    return failf(ErrorKind::InvalidData, "Failed to parse template JSON: {}", what);
  };
  // Only blanks, tabs, line feeds and carriage returns count as white space,
  // so a byte-order mark before the object is an error.
  if (text.starts_with("\xEF\xBB\xBF")) return invalid("expected value at line 1 column 1 (a byte-order mark)");
  // Errors of the parser and of read_template get the "Failed to parse template JSON" prefix
  // through invalid(); the messages of validate_template are already complete sentences and go out
  // without it.
  auto doc = strict_json::parse(text, {.max_depth = kMaxDepth});
  if (!doc) return invalid(doc.error().long_form());
  auto t = read_template(*doc);
  if (!t) return invalid(t.error().long_form());
  if (auto valid = validate_template(*t); !valid) return std::unexpected(valid.error());
  return t;
}

Result<Template> load_template(std::string_view id, const TemplateFolders& folders) {
  kLog.info("Loading template: {}", log::untrusted(id));
  // The order of this array is the order of precedence. The entries refer to the optionals in
  // folders instead of copying the paths, so they must not outlive this call.
  const struct {
    const std::optional<fs::path>& folder;
    std::string_view which;
  } places[] = {{folders.custom, "custom"}, {folders.bundled, "bundled"}};
  for (const auto& place : places) {
    if (!place.folder) continue;
    const auto path = file_of(*place.folder, id);
    if (!path) continue;
    kLog.debug("Checking for {} template at: {}", place.which, log::untrusted(path->string()));
    auto text = read_text(*path);
    // Any read failure moves on to the next place, be it a missing file, denied access or text
    // that is not UTF-8.
    if (!text) {
      kLog.debug("No {} template '{}' found: {}", place.which, log::untrusted(id), text.error().message());
      continue;
    }
    kLog.info("Loaded {} template '{}' from {}", place.which, log::untrusted(id), log::untrusted(path->string()));
    kLog.debug("Using {} template for '{}'", place.which, log::untrusted(id));
    // The search ends here whether or not parsing succeeds: a custom daily_standup.json with a
    // syntax error returns that error, and the built-in template of that id is not tried.
    return parse_template(*text);
  }
  if (auto text = builtin_template_text(id)) {
    kLog.debug("Using built-in template for '{}'", id);
    return parse_template(*text);
  }
  // The folders are scanned for ids just for this message, so a successful load does not pay for
  // it.
  const auto ids = list_template_ids(folders);
  return failf(ErrorKind::NotFound, "Template '{}' not found. Available templates: {}", id, fmt::join(ids, ", "));
}

// The order of the scans does not show in the result, since collect_ids skips known ids and the
// sort comes last. Sorting by bytes puts "Zeta" before "alpha".
std::vector<std::string> list_template_ids(const TemplateFolders& folders) {
  std::vector<std::string> ids(std::begin(kBuiltinIds), std::end(kBuiltinIds));
  if (folders.bundled) collect_ids(*folders.bundled, "bundled", ids);
  if (folders.custom) collect_ids(*folders.custom, "custom", ids);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<TemplateInfo> list_templates(const TemplateFolders& folders) {
  std::vector<TemplateInfo> out;
  for (const auto& id : list_template_ids(folders)) {
    // Loading by id applies the precedence of load_template, so the name shown is that of the
    // template a later load would use. A broken file costs its own entry and not the list.
    auto t = load_template(id, folders);
    if (!t) {
      kLog.warn("Failed to load template '{}': {}", log::untrusted(id), log::untrusted(t.error().message()));
      continue;
    }
    out.push_back(TemplateInfo{id, std::move(t->name), std::move(t->description)});
  }
  return out;
}

}  // namespace pelko::summary::templates
