#pragma once
// The template commands of the interface: the list of templates for the
// template picker, one template's details, and the check of a template text.
// None of them touches the database; each reads the template folders afresh.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary::templates {

// api_list_templates: [{id, name, description}, ...] in id order; templates
// that do not load are left out. Never fails.
nlohmann::ordered_json api_list_templates(const TemplateFolders& folders);

// api_get_template_details: {id (as passed), name, description, sections:
// [titles]}; the error is load_template's text.
Result<nlohmann::ordered_json> api_get_template_details(std::string_view template_id,
                                                const TemplateFolders& folders);

// api_validate_template: the template's name; the error is parse_template's text.
Result<std::string> api_validate_template(std::string_view template_json);

}  // namespace pelko::summary::templates
