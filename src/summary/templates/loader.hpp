#pragma once
// Summary templates: the sections a meeting summary is to have, each with an
// instruction and a format. A template is found by id in three places, in
// this order: the user's custom templates folder (<data folder>/Pelko/
// templates, filled by hand), the templates folder shipped beside the
// program (registered at start-up), and the two templates built into the
// program ("daily_standup" and "standard_meeting"). The file of an id is
// "<id>.json"; the first place whose file can be read decides, even when that
// file is not a valid template.
//
// An id is turned into a file name only when it is made of ASCII letters,
// digits, "_", "." and "-" and does not start with a dot; any other id is
// looked up among the built-in templates only.
//
// Errors are texts for the user (Error::message()). Nothing is cached: every
// call reads the folders again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::summary::templates {

struct TemplateSection {
  std::string title;
  std::string instruction;
  std::string format;  // "paragraph", "list" or "string"
  std::optional<std::string> item_format;
  std::optional<std::string> example_item_format;
};

struct Template {
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;
};

struct TemplateInfo {
  std::string id;
  std::string name;
  std::string description;
};

// Where templates are looked for. `custom` and `bundled` are skipped when
// unset.
struct TemplateFolders {
  std::optional<std::filesystem::path> custom;
  std::optional<std::filesystem::path> bundled;

  // The user's templates in the data folder, and the shipped folder `bundled`.
  static TemplateFolders users_and(std::optional<std::filesystem::path> bundled);
};

// The template of `id` from the first place that has it, parsed and checked.
// Errors: "Template '{id}' not found. Available templates: {ids}", the
// parse error or the validation message of the file that was found.
Result<Template> load_template(std::string_view id, const TemplateFolders& folders);

// Every id found in the three places, each once, in byte order.
std::vector<std::string> list_template_ids(const TemplateFolders& folders);

// One entry per listed id whose template loads, in id order.
std::vector<TemplateInfo> list_templates(const TemplateFolders& folders);

// Reads a template document: strict JSON (no byte-order mark, comments or
// trailing commas, no key twice, at most 127 levels, nothing after the
// object) with the fields above, then validate_template().
// Error: "Failed to parse template JSON: {what and where}" or the validation message.
Result<Template> parse_template(std::string_view text);

// The first rule the template breaks, in this order: an empty name,
// description, no section, then per section an empty title, an empty
// instruction, a format other than the three.
Status validate_template(const Template& tmpl);

// True when `id` may be turned into a file name.
bool id_is_file_name(std::string_view id);

}  // namespace pelko::summary::templates
