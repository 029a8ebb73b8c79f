// The template commands: their bodies on temporary folders, and the dispatch
// rows end to end through pelko-invoke on a user profile with a custom
// templates folder and the shipped folder beside the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "summary/templates/commands.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::summary::templates {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Everything but the title is valid, so the empty title is the one rule that can be reported, as
// section 0 because sections are counted from zero.
const char* kInvalid = R"({"name": "Broken", "description": "d", "sections": [{"title": "", "instruction": "i", "format": "list"}]})";

TEST(TemplateCommands, ListDetailsAndValidation) {
  testing::TempDir dir;
  // Neither folder exists yet, so the first checks see just the two built-in templates. The custom
  // path is filled further down, and the same value then leads to the broken file.
  const TemplateFolders none{dir.path() / "custom", dir.path() / "shipped"};
  EXPECT_EQ(api_list_templates(none),
            json::parse(R"([
              {"id": "daily_standup", "name": "Daily Standup",
               "description": "Time-boxed daily updates for engineering/product teams."},
              {"id": "standard_meeting", "name": "Standard Meeting Notes",
               "description": "A standard template for general meetings, focusing on key outcomes and actions."}])"));

  const auto standard = api_get_template_details("standard_meeting", none);
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(*standard, json::parse(R"({"id": "standard_meeting", "name": "Standard Meeting Notes",
      "description": "A standard template for general meetings, focusing on key outcomes and actions.",
      "sections": ["Summary", "Key Decisions", "Action Items", "Discussion Highlights"]})"));
  EXPECT_EQ(api_get_template_details("nope", none).error().message(),
            "Template 'nope' not found. Available templates: daily_standup, standard_meeting");

  // A custom template that breaks a rule is left out of the list, and its
  // details answer with the rule it breaks.
  fs::create_directories(*none.custom);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(*none.custom / "broken.json") << kInvalid;
  EXPECT_EQ(api_list_templates(none).size(), 2u);
  EXPECT_EQ(api_get_template_details("broken", none).error().message(), "Section 0 has empty title");

  EXPECT_EQ(api_validate_template(kInvalid).error().message(), "Section 0 has empty title");
  const auto not_json = api_validate_template("{\"name\": ");
  ASSERT_FALSE(not_json);
  // Only the fixed start is compared; the detail after it is left open.
  EXPECT_TRUE(not_json.error().message().starts_with("Failed to parse template JSON: ")) << not_json.error().message();
  // A valid document answers with the template's name.
  EXPECT_EQ(api_validate_template(R"({"name": "Mine", "description": "d",
      "sections": [{"title": "t", "instruction": "i", "format": "string"}]})").value(), "Mine");
}

TEST(TemplateCommands, ThroughPelkoInvoke) {
  test::UserProfile profile;
  const fs::path custom = profile.data_home() / "Pelko" / "templates";
  fs::create_directories(custom);
  std::ofstream(custom / "alpha.json") << R"({"name": "Alpha", "description": "Mine",
      "sections": [{"title": "Gist", "instruction": "Say it briefly", "format": "paragraph"}]})";
  std::ofstream(custom / "broken.json") << kInvalid;

  // Replies are fetched by command name and position among the calls of that name: index 2 of
  // api_get_template_details is the call with "../alpha". templateJson is a string that itself
  // holds JSON, hence the escaped quotes.
  auto run = test::invoke(profile, {
      "api_list_templates",
      R"(api_get_template_details {"templateId": "alpha"})",
      R"(api_get_template_details {"templateId": "broken"})",
      R"(api_get_template_details {"templateId": "../alpha"})",
      R"(api_get_template_details {"templateId": 7})",
      R"(api_validate_template {"templateJson": "{\"name\": \"N\", \"description\": \"d\", \"sections\": []}"})",
      R"(api_validate_template {"templateJson": "{\"name\": \"N\", \"description\": \"d\", \"sections\": [{\"title\": \"t\", \"instruction\": \"i\", \"format\": \"list\"}]}"})",
  });
  // Calls that answer with an error still leave the exit status at 0, so each reply has to be
  // checked by itself.
  ASSERT_EQ(run.status, 0) << run.describe();

  // The custom folder, the folder shipped beside the program and the built-in ones.
  std::vector<std::string> ids;
  // one_on_one and retrospective are neither in the custom folder nor built in, so their presence
  // shows that the shipped folder was read. broken.json is left out because it does not validate.
  for (const auto& t : run.reply("api_list_templates")->at("ok")) ids.push_back(t.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "daily_standup", "one_on_one", "retrospective", "standard_meeting"}))
      << run.describe();

  EXPECT_EQ(run.reply("api_get_template_details", 0)->at("ok"),
            json::parse(R"({"id": "alpha", "name": "Alpha", "description": "Mine", "sections": ["Gist"]})"));
  EXPECT_EQ(run.reply("api_get_template_details", 1)->at("error"), "Section 0 has empty title");
  // Unlike the list, this message names "broken" too, since a file gives an id even when its
  // document breaks a rule.
  EXPECT_EQ(run.reply("api_get_template_details", 2)->at("error"),
            "Template '../alpha' not found. Available templates: alpha, broken, daily_standup, one_on_one, "
            "retrospective, standard_meeting");
  // A number is refused as an id; the presence of an error is checked, not its text.
  EXPECT_TRUE(run.reply("api_get_template_details", 3)->contains("error")) << run.describe();
  EXPECT_EQ(run.reply("api_validate_template", 0)->at("error"), "Template must have at least one section");
  EXPECT_EQ(run.reply("api_validate_template", 1)->at("ok"), "N");
}

}  // namespace
}  // namespace pelko::summary::templates
