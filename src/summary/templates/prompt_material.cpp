/*
 * Builds the two markdown texts that tell a model how a summary is to look, one with the headings
 * to fill and one with the guidance for each. Both walk the sections in template order, so
 * headings and instructions line up.
 */
#include "summary/templates/prompt_material.hpp"

#include <fmt/format.h>

namespace pelko::summary::templates {

std::string template_markdown_skeleton(const Template& tmpl) {
  std::string out = "# <Add Title here>\n\n";
  // The title is an argument and not part of the format string, so braces in it are copied as they
  // stand.
  for (const auto& section : tmpl.sections) out += fmt::format("**{}**\n\n", section.title);
  return out;
}

std::string template_section_instructions(const Template& tmpl) {
  std::string out =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  for (const auto& section : tmpl.sections) {
    out += fmt::format("- **For the '{}' section:** {}.\n", section.title, section.instruction);
    // The choice depends on presence, not content: an item_format that is present but empty still
    // wins over the example.
    const auto& format = section.item_format ? section.item_format : section.example_item_format;
    if (format) out += fmt::format("  - Items in this section should follow the format: `{}`.\n", *format);
  }
  return out;
}

}  // namespace pelko::summary::templates
