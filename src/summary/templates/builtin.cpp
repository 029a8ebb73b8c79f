/*
 * Carries two summary templates inside the program as JSON text and hands one out by id.
 * load_template passes the text through parse_template just like a file from disk, so a mistake in
 * it shows when the template is loaded, not when the program is built. The folders are looked at
 * first, so a readable file of the same id takes a built-in template's place.
 */
#include "summary/templates/builtin.hpp"

namespace pelko::summary::templates {
namespace {

// In this raw string the \n inside item_format stays a backslash and an n; the JSON parser makes
// it the line break between the table's header row and its separator row.
constexpr std::string_view kStandardMeeting = R"JSON({
  "name": "Standard Meeting Notes",
  "description": "A standard template for general meetings, focusing on key outcomes and actions.",
  "sections": [
    {
      "title": "Summary",
      "instruction": "Provide a brief, one-paragraph executive summary of the entire meeting.",
      "format": "paragraph"
    },
    {
      "title": "Key Decisions",
      "instruction": "List the most important decisions made during the meeting.",
      "format": "list"
    },
    {
      "title": "Action Items",
      "instruction": "List all assigned tasks with their owners and due date. Always add reference transcript segment and timestamp in the table.",
      "format": "list",
      "item_format": "| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |\n| --- | --- | --- | --- | --- |"
    },
    {
      "title": "Discussion Highlights",
      "instruction": "Summarize the main topics of discussion, key arguments, and important insights.",
      "format": "paragraph"
    }
  ]
}
)JSON";

// Yesterday and Today give their table as example_item_format, Blockers as item_format;
// template_section_instructions words both the same way.
constexpr std::string_view kDailyStandup = R"JSON({
  "name": "Daily Standup",
  "description": "Time-boxed daily updates for engineering/product teams.",
  "sections": [
    {
      "title": "Date",
      "instruction": "YYYY-MM-DD",
      "format": "string"
    },
    {
      "title": "Attendees",
      "instruction": "List of participants present",
      "format": "list"
    },
    {
      "title": "Yesterday",
      "instruction": "What I completed yesterday (short bullets)",
      "format": "list",
      "example_item_format": "| **Owner** | **Completed Work** |\n| --- | --- |"
    },
    {
      "title": "Today",
      "instruction": "Planned work for today (short bullets)",
      "format": "list",
      "example_item_format": "| **Owner** | **Planned Work** |\n| --- | --- |"
    },
    {
      "title": "Blockers",
      "instruction": "Any impediments and owner if known",
      "format": "list",
      "item_format": "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |"
    },
    {
      "title": "Notes",
      "instruction": "Optional quick notes or announcements",
      "format": "paragraph"
    }
  ]
}
)JSON";

}  // namespace

// The views point at constants that last as long as the program, so callers may keep them. A new
// template needs a branch here and its id in kBuiltinIds, where the listing starts.
std::optional<std::string_view> builtin_template_text(std::string_view id) {
  if (id == "standard_meeting") return kStandardMeeting;
  if (id == "daily_standup") return kDailyStandup;
  return std::nullopt;
}

}  // namespace pelko::summary::templates
