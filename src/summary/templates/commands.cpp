/*
 * Turns the results of the template loader into JSON for the interface and logs each call. Names
 * are logged as character counts, while ids and error texts go through log::untrusted. Errors of
 * the loader are passed on unchanged.
 */
#include "summary/templates/commands.hpp"


#include "platform/base/log.hpp"
#include "common/text.hpp"

namespace pelko::summary::templates {
namespace {

const log::Logger kLog("app_lib::summary::template_commands");

}  // namespace

nlohmann::ordered_json api_list_templates(const TemplateFolders& folders) {
  kLog.info("api_list_templates called");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The returned vector lives until the loop ends, so the strings of its entries can be moved into
  // the JSON instead of copied.
  for (auto& info : list_templates(folders)) {
    out.push_back({{"id", std::move(info.id)}, {"name", std::move(info.name)}, {"description", std::move(info.description)}});
  }
  kLog.info("Found {} available templates", out.size());
  return out;
}

Result<nlohmann::ordered_json> api_get_template_details(std::string_view template_id, const TemplateFolders& folders) {
  kLog.info("api_get_template_details called for template_id: {}", log::untrusted(template_id));
  auto t = load_template(template_id, folders);
  if (!t) return std::unexpected(t.error());
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (auto& s : t->sections) sections.push_back(std::move(s.title));
  // This line reads the name and so must stay ahead of the return, which moves the name away.
  kLog.info("Retrieved template details (id={}, name_chars={})", log::untrusted(template_id), common::char_count(t->name));
  return nlohmann::ordered_json{{"id", std::string(template_id)},
                        {"name", std::move(t->name)},
                        {"description", std::move(t->description)},
                        {"sections", std::move(sections)}};
}

Result<std::string> api_validate_template(std::string_view template_json) {
  kLog.info("api_validate_template called");
  // The text goes through the same parsing and checks as a template file, but the parsed template
  // is dropped afterwards and just its name is kept.
  auto t = parse_template(template_json);
  if (!t) {
    kLog.warn("Template validation failed: {}", log::untrusted(t.error().message()));
    return std::unexpected(t.error());
  }
  kLog.info("Template validated successfully (name_chars={})", common::char_count(t->name));
  return std::move(t->name);
}

}  // namespace pelko::summary::templates
