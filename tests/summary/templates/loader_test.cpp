// Summary templates: where a template of an id comes from, how a template
// document is read and checked, and the listing, on real files in temporary
// custom and shipped folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include "summary/templates/builtin.hpp"
#include "summary/templates/loader.hpp"
#include "support/temp_dir.hpp"

namespace pelko::summary::templates {
namespace {

namespace fs = std::filesystem;

// A valid template document named `name`.
std::string doc(const std::string& name, const std::string& sections = R"([{"title": "Summary", "instruction": "Sum it up", "format": "paragraph"}])") {
  // The name is pasted in unescaped, so its bytes reach the file as they are, which the invalid
  // UTF-8 case depends on; a quote in the name would break the JSON. The sections must be a
  // complete JSON value, brackets included.
  return R"({"name": ")" + name + R"(", "description": "d", "sections": )" + sections + "}";
}

// Gives each test its own temporary root with paths for a custom and a shipped folder. SetUp
// creates neither; put does so on its first write, so a test that writes nothing runs with both
// missing.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    custom_ = dir_.path() / "data" / "Pelko" / "templates";
    bundled_ = dir_.path() / "app" / "templates";
  }
  TemplateFolders folders() const { return {custom_, bundled_}; }
  static void put(const fs::path& folder, const std::string& file, const std::string& text) {
    fs::create_directories(folder);
    // Binary mode keeps the bytes exact, without newline translation on Windows. The stream closes
    // at the end of the statement, so the file is complete before it is loaded.
    std::ofstream(folder / file, std::ios::binary) << text;
  }
  // Folds success and failure into one string, so a table needs a single expected text: the
  // template's name, or "error: " and the message.
  std::string loaded_name(const std::string& id) const {
    auto t = load_template(id, folders());
    return t ? t->name : "error: " + t.error().message();
  }

  testing::TempDir dir_;
  fs::path custom_;
  fs::path bundled_;
};

TEST_F(Templates, WithoutFoldersOnlyTheTwoBuiltInTemplatesExist) {
  EXPECT_EQ(list_template_ids(folders()), (std::vector<std::string>{"daily_standup", "standard_meeting"}));
  // Folders left unset behave like folders that do not exist.
  EXPECT_EQ(list_template_ids({}), (std::vector<std::string>{"daily_standup", "standard_meeting"}));
  const auto standard = load_template("standard_meeting", folders());
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(standard->name, "Standard Meeting Notes");
  EXPECT_EQ(standard->description, "A standard template for general meetings, focusing on key outcomes and actions.");
  ASSERT_EQ(standard->sections.size(), 4u);
  EXPECT_EQ(standard->sections[2].title, "Action Items");
  // The line break is a real one in the loaded text: a Markdown header row followed by its
  // separator row.
  EXPECT_EQ(standard->sections[2].item_format,
            "| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |\n| --- | --- | --- | --- | --- |");
  EXPECT_FALSE(standard->sections[0].item_format);
  const auto standup = load_template("daily_standup", folders());
  ASSERT_TRUE(standup) << standup.error();
  ASSERT_EQ(standup->sections.size(), 6u);
  EXPECT_EQ(standup->sections[0].format, "string");
  EXPECT_EQ(standup->sections[2].example_item_format, "| **Owner** | **Completed Work** |\n| --- | --- |");
  EXPECT_EQ(standup->sections[4].item_format, "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |");
  EXPECT_FALSE(standup->sections[4].example_item_format);
  EXPECT_FALSE(load_template("Standard_Meeting", folders())) << "ids are compared byte for byte";
}

// Custom before shipped before built in; the first readable file decides.
TEST_F(Templates, TheFirstPlaceWithAReadableFileDecides) {
  // The mark is valid UTF-8, so this file counts as readable, decides the search and then fails to
  // parse.
  const std::string bom = "\xEF\xBB\xBF" + doc("Mine");
  // The byte 0xFF never occurs in UTF-8, so this file is not readable as text and the search moves
  // on to the next place.
  const std::string bad_utf8 = doc("Mine\xff");
  const std::optional<std::string> none;
  // A file that reads as text ends the search even when it is broken JSON or breaks a rule, and
  // its error is the answer; a missing file or invalid UTF-8 lets the search go on. The custom
  // file with both an empty name and no sections shows that the name is checked first.
  const struct {
    const char* name;
    std::optional<std::string> custom;  // the custom file's text, if any
    std::optional<std::string> bundled;
    const char* id;
    const char* expect;  // the name loaded, or the start of the error
  } cases[] = {
      {"custom replaces built in", doc("Mine"), none, "daily_standup", "Mine"},
      {"shipped replaces built in", none, doc("Shipped"), "daily_standup", "Shipped"},
      {"custom replaces shipped", doc("Mine"), doc("Shipped"), "weekly", "Mine"},
      {"shipped alone", none, doc("Shipped"), "weekly", "Shipped"},
      {"broken custom hides the rest", "{not json", doc("Shipped"), "daily_standup",
       "error: Failed to parse template JSON: "},
      {"invalid custom hides the rest", R"({"name": "", "description": "d", "sections": []})", doc("Shipped"),
       "daily_standup", "error: Template name cannot be empty"},
      {"custom with invalid UTF-8 is passed over", bad_utf8, doc("Shipped"), "daily_standup", "Shipped"},
      {"... down to the built-in one", bad_utf8, none, "daily_standup", "Daily Standup"},
      {"byte-order mark", bom, none, "daily_standup", "error: Failed to parse template JSON: "},
      {"nowhere", none, none, "weekly", "error: Template 'weekly' not found. Available templates: daily_standup, standard_meeting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both folders, so a case without a custom or shipped file does not find the one left
    // by the case before.
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(dir_.path() / "app");
    if (c.custom) put(custom_, std::string(c.id) + ".json", *c.custom);
    if (c.bundled) put(bundled_, std::string(c.id) + ".json", *c.bundled);
    const std::string got = loaded_name(c.id);
    EXPECT_TRUE(got.starts_with(c.expect)) << got;
  }
}

TEST_F(Templates, AFolderUnderTheIdsNameIsPassedOverAndAChangedFileIsReadAgain) {
  // A directory with the very name the loader looks for cannot be read as a file, so the shipped
  // file decides.
  fs::create_directories(custom_ / "weekly.json");
  put(bundled_, "weekly.json", doc("Shipped"));
  EXPECT_EQ(loaded_name("weekly"), "Shipped");
  // The second load must see the new text, so a loaded template may not be kept between calls
  // without noticing the change.
  put(bundled_, "weekly.json", doc("Shipped, changed"));
  EXPECT_EQ(loaded_name("weekly"), "Shipped, changed");
}

// Only a plain name becomes a file name; nothing outside the folders is read.
TEST_F(Templates, IdsThatAreNotPlainNamesAreNeverLookedUpInTheFolders) {
  // Placed where "../outside" would lead from the custom folder. Together with .hidden.json and
  // a:b.json it gives the loader real files to find, so "not found" shows that the id was refused
  // and not that a file was missing.
  put(dir_.path() / "data" / "Pelko", "outside.json", doc("Outside"));
  put(custom_, ".hidden.json", doc("Hidden"));
  put(custom_, "a:b.json", doc("Colon"));
  for (const char* id : {"../outside", "..\\outside", "sub/outside", ".hidden", "a:b", "", "..", "x y"}) {
    const auto t = load_template(id, folders());
    ASSERT_FALSE(t) << id;
    EXPECT_TRUE(t.error().message().starts_with("Template '" + std::string(id) + "' not found. Available templates: "))
        << t.error().message();
  }
  // Hyphens, underscores, capitals, digits and inner dots are allowed; the leading dot, blank,
  // colon and slashes above are not.
  for (const char* id : {"standard_meeting", "my-notes.v2", "A_1"}) EXPECT_TRUE(id_is_file_name(id)) << id;
}

TEST_F(Templates, ListingReadsBothFoldersOnceSortedAndLeavesBrokenOnesOut) {
  put(custom_, "alpha.json", doc("Alpha"));
  // This id exists in the custom folder, the shipped folder and the program, but is listed once,
  // and its name comes from the custom file.
  put(custom_, "daily_standup.json", doc("Mine"));
  put(bundled_, "daily_standup.json", doc("Shipped"));
  put(bundled_, "zulu.json", doc("Zulu"));
  // Listing strips both endings and gives "twice", but loading looks for twice.json, which does
  // not exist. The id is therefore among the ids and missing from the templates that
  // list_templates returns.
  put(bundled_, "twice.json.json", doc("Twice"));
  put(bundled_, "README.md", "not a template");
  // The ending is matched by case, so this file gives no id.
  put(bundled_, "caps.JSON", doc("Caps"));
  put(custom_, "broken.json", "{");
  EXPECT_EQ(list_template_ids(folders()),
            (std::vector<std::string>{"alpha", "broken", "daily_standup", "standard_meeting", "twice", "zulu"}));
  // The double ending is listed without both, but loading looks for one.
  const auto twice = load_template("twice", folders());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "Template 'twice' not found. Available templates: alpha, broken, daily_standup, standard_meeting, twice, zulu");

  std::vector<std::string> listed;
  for (const auto& info : list_templates(folders())) listed.push_back(info.id + "=" + info.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha=Alpha", "daily_standup=Mine", "standard_meeting=Standard Meeting Notes",
                                              "zulu=Zulu"}));
}

// A section is named by its index when its title is empty and by its title for the other faults.
// Reading is strict: comments, trailing commas, repeated keys and text after the object are
// refused, while unknown keys, a null item_format and trailing blanks pass.
TEST(TemplateValidation, EachRuleHasItsMessage) {
  const std::string ok_section = R"({"title": "T", "instruction": "I", "format": "list"})";
  const struct {
    std::string text;
    std::string error;  // empty: valid; else the message, or its start when it ends with "…"
  } cases[] = {
      {doc("N", "[" + ok_section + "]"), ""},
      {doc("   ", "[" + ok_section + "]"), ""},  // blanks are not empty
      {R"({"name": "", "description": "d", "sections": [)" + ok_section + "]}", "Template name cannot be empty"},
      {R"({"name": "n", "description": "", "sections": [)" + ok_section + "]}", "Template description cannot be empty"},
      {R"({"name": "n", "description": "d", "sections": []})", "Template must have at least one section"},
      {doc("N", R"([{"title": "", "instruction": "I", "format": "list"}])"), "Section 0 has empty title"},
      {doc("N", "[" + ok_section + R"(, {"title": "", "instruction": "I", "format": "list"}])"), "Section 1 has empty title"},
      {doc("N", R"([{"title": "Notes", "instruction": "", "format": "list"}])"), "Section 'Notes' has empty instruction"},
      {doc("N", R"([{"title": "Notes", "instruction": "I", "format": "List"}])"),
       "Section 'Notes' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
      {doc("N", R"([{"title": "T", "instruction": "I", "format": "list", "item_format": null, "extra": [1, {"x": 2}]}])"), ""},
      // Reading faults.
      {"not json", "Failed to parse template JSON: …"},
      {doc("N", "[" + ok_section + "]") + " trailing", "Failed to parse template JSON: …"},
      {doc("N", "[" + ok_section + "]") + " \t\r\n", ""},
      {doc("N", "[" + ok_section + ",]"), "Failed to parse template JSON: …"},
      {"// comment\n" + doc("N", "[" + ok_section + "]"), "Failed to parse template JSON: …"},
      {R"({"name": "a", "name": "b", "description": "d", "sections": [)" + ok_section + "]}",
       "Failed to parse template JSON: …"},
      {R"({"name": null, "description": "d", "sections": [)" + ok_section + "]}", "Failed to parse template JSON: …"},
      {R"({"description": "d", "sections": [)" + ok_section + "]}", "Failed to parse template JSON: …"},
      {R"({"name": 1, "description": "d", "sections": [)" + ok_section + "]}", "Failed to parse template JSON: …"},
      {R"({"name": "n", "description": "d", "sections": {}})", "Failed to parse template JSON: …"},
      {doc("N", R"([{"title": "T", "instruction": "I"}])"), "Failed to parse template JSON: …"},
      {"[" + doc("N", "[" + ok_section + "]") + "]", "Failed to parse template JSON: …"},
  };
  for (const auto& c : cases) {
    const auto t = parse_template(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.text << "\n" << (t ? "" : t.error().message());
    } else if (c.error.ends_with("…")) {
      ASSERT_FALSE(t) << c.text;
      // The marker takes three bytes in UTF-8, so its length is measured and not taken as one.
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(t.error().message().starts_with(start)) << t.error().message();
      EXPECT_GT(t.error().message().size(), start.size()) << "says what is wrong";
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

// The template object is level 1: 127 levels are read, a 128th is refused.
TEST(TemplateValidation, NestingIsLimitedTo127Levels) {
  auto nested = [](int levels) {
    // The template object and the sections array are two levels; the rest
    // nests inside an ignored key of the section.
    std::string inner(levels - 3, '[');
    // The section object is the third level, hence the 3: nested(127) opens 124 arrays and
    // nested(128) opens 125. Both texts are balanced, so depth is the one reason to refuse. Levels
    // must be at least 4, as 3 would leave the key without a value.
    inner += std::string(levels - 3, ']');
    return R"({"name": "n", "description": "d", "sections": [{"title": "t", "instruction": "i", "format": "list", "x": )" +
           inner + "}]}";
  };
  EXPECT_TRUE(parse_template(nested(127)));
  const auto deep = parse_template(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("Failed to parse template JSON: ")) << deep.error().message();
}

}  // namespace
}  // namespace pelko::summary::templates
