/*
 * Checks which summary payloads validate_summary_payload accepts and what
 * structured_result_document makes of draft sections. Validation returns nothing for an accepted
 * payload and an error text for a refused one, so one table of payloads and expected results
 * covers it. The size cases get their payloads from a helper that hits a byte count exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "summary/service/result_document.hpp"

namespace pelko::summary {
namespace {

using nlohmann::ordered_json;

// A shape-A payload whose compact encoding is exactly `bytes` long.
ordered_json payload_of_size(std::size_t bytes) {
  ordered_json p = {{"summary_json", ordered_json::array()}, {"markdown", ""}};
  const std::size_t empty = p.dump().size();
  // The shell {"summary_json":[],"markdown":""} takes 33 bytes and each x adds one, so 100 bytes
  // means 67 of them. A request below 33 would wrap the unsigned subtraction.
  p["markdown"] = std::string(bytes - empty, 'x');
  return p;
}

TEST(SummaryPayload, EditorShapesAndTheSizeLimit) {
  const std::string schema = "Summary payload does not match a supported editor schema";
  struct Case {
    const char* name;
    ordered_json payload;
    std::optional<std::string> error;
  };
  // Matching one shape is enough: a null MeetingName spoils the notes form, yet the same payload
  // passes once summary_json is an array.
  const std::vector<Case> cases{
      {"block editor", ordered_json::parse(R"({"summary_json": [], "markdown": "# x"})"), std::nullopt},
      {"block editor without markdown", ordered_json::parse(R"({"summary_json": [{"id": 1}]})"), std::nullopt},
      {"markdown not a text", ordered_json::parse(R"({"summary_json": [], "markdown": 3})"), schema},
      {"blocks not an array", ordered_json::parse(R"({"summary_json": {}})"), schema},
      {"notes form", ordered_json::parse(R"({"MeetingNotes": {"sections": []}})"), std::nullopt},
      {"notes with a name", ordered_json::parse(R"({"MeetingNotes": {"sections": []}, "MeetingName": "n"})"),
       std::nullopt},
      {"notes with a null name", ordered_json::parse(R"({"MeetingNotes": {"sections": []}, "MeetingName": null})"),
       schema},
      {"a null name beside the block form",
       ordered_json::parse(R"({"MeetingNotes": {"sections": []}, "MeetingName": null, "summary_json": []})"),
       std::nullopt},
      {"notes without sections", ordered_json::parse(R"({"MeetingNotes": {}})"), schema},
      {"notes not an object", ordered_json::parse(R"({"MeetingNotes": [], "sections": []})"), schema},
      {"empty object", ordered_json::object(), schema},
      {"array", ordered_json::array(), "Summary payload must be a JSON object"},
      {"text", ordered_json("summary"), "Summary payload must be a JSON object"},
      {"text that is not UTF-8", ordered_json{{"summary_json", ordered_json::array()}, {"markdown", "bad \xff"}},
       "Summary payload could not be encoded"},
      {"exactly the limit", payload_of_size(kSummaryPayloadLimit), std::nullopt},
      {"one byte over the limit", payload_of_size(kSummaryPayloadLimit + 1),
       "Summary payload exceeds the local editor limit"},
  };
  for (const auto& c : cases) {
    // Prints the case name rather than the payload, because streaming the payload encodes it, and
    // that throws for the text that is not UTF-8.
    EXPECT_EQ(validate_summary_payload(c.payload), c.error) << c.name;
  }
  // The size test comes before the shape test.
  ordered_json oversized_wrong_shape = {{"other", std::string(kSummaryPayloadLimit, 'x')}};
  // The text alone fills the limit, and the 12 bytes of {"other":""} around it push the payload
  // over.
  EXPECT_EQ(validate_summary_payload(oversized_wrong_shape), "Summary payload exceeds the local editor limit");
}

TEST(SummaryPayload, TheStructuredDocumentHoldsTheDraftAsMarkdown) {
  std::vector<records::DraftSection> sections(1);
  sections[0].title = "Decisions";
  // A section with only a title still gives its heading, with no newline after it. Comparing the
  // whole encoding also catches an extra key.
  EXPECT_EQ(structured_result_document(sections).dump(), R"({"markdown":"## Decisions"})");
  // Without sections the markdown key stays, holding an empty text.
  EXPECT_EQ(structured_result_document({}).dump(), R"({"markdown":""})");
}

}  // namespace
}  // namespace pelko::summary
