#pragma once
// The prompt material of a template: the markdown skeleton the summary fills
// and the instructions for each of its sections.

#include <string>

#include "summary/templates/loader.hpp"

namespace pelko::summary::templates {

// "# <Add Title here>\n\n", then "**<section title>**\n\n" for each section.
std::string template_markdown_skeleton(const Template& tmpl);

// The title instruction line, then for each section
// "- **For the '<title>' section:** <instruction>.\n" and, when the section
// has an item format (or else an example item format),
// "  - Items in this section should follow the format: `<format>`.\n".
std::string template_section_instructions(const Template& tmpl);

}  // namespace pelko::summary::templates
