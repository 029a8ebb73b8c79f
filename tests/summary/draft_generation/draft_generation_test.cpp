// A meeting's structured summary from its stored transcript against a
// scripted local provider and the real database: what reaches the provider,
// what is stored, and what the run is told (the process row is the run's).

#include "summary/structured/draft_generation.hpp"

#include <stop_token>

#include <gtest/gtest.h>

#include "database/repositories/learned_rule.hpp"
#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "summary/structured/scripted_provider.hpp"

namespace pelko::summary {
namespace {

namespace repo = database::repositories;

// The smallest reply used as a window's summary: one heading and one bullet. The bullet text is
// what a test later looks for in the stored markdown, such as "- one".
std::string window_reply(const std::string& point) { return "## Summary\n- " + point; }

// Sets up one meeting with four segments, of which three stay live, and a process row that already
// holds an older result. Tests script the provider's replies first, then build inputs and call
// run, and finally look at the requests made and the rows stored.
class DraftGenerationTest : public repo::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The first line carries a name and an address for redaction, the second is the one deleted
    // below, and the last two are ordinary text.
    std::vector<repo::TranscriptSegment> segs = {
        {"s0", "Ana will mail ana@example.com today.", "00:00", 0.0, 1.0, 1.0},
        {"s1", "The deleted secret line.", "00:01", 1.0, 2.0, 1.0},
        {"s2", "We ship on Friday.", "00:02", 2.0, 3.0, 1.0},
        {"s3", "Bo checks the installer.", "00:03", 3.0, 4.0, 1.0},
    };
    meeting_ = repo::TranscriptsRepository::save_transcript(pool(), a_, "Sync", segs, std::nullopt).value();
    // The stored ids are read back because the deletion below addresses its row by id.
    ids_ = segment_ids_of(meeting_);
    // A soft delete keeps the row and only stamps it, so three live segments remain. With a
    // threshold of 1 that makes three windows, the number the tests below rely on.
    exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + ids_[1] + "'");
    // An earlier result, backed up when this run started.
    ASSERT_TRUE(repo::SummaryProcessesRepository::create_or_reset_process(pool(), a_, meeting_));
    // Both columns get the same text, so a test can tell whether a run touched the result. The
    // status stays as create_or_reset_process left it.
    exec("UPDATE summary_processes SET result = '{\"markdown\":\"old\"}', result_backup = '{\"markdown\":\"old\"}' "
         "WHERE meeting_id = '" + meeting_ + "'");
  }

  StructuredSummaryInputs inputs(llm::LLMProvider provider, std::uint64_t threshold) {
    StructuredSummaryInputs in;
    in.meeting_id = meeting_;
    in.provider.provider = provider;
    in.provider.model = "m";
    in.provider.api_key = "k";
    in.tmpl = templates::load_template("standard_meeting", {}).value();
    in.template_id = "standard_meeting";
    in.token_threshold = threshold;
    // The endpoint comes from the scripted provider, so the requests go to its local server.
    in.provider.custom_endpoint = provider_.call(provider).inputs.custom_endpoint;
    return in;
  }
  std::expected<nlohmann::ordered_json, StructuredSummaryFailure> run(const StructuredSummaryInputs& in,
                                                                      std::stop_token cancel = {}) {
    // The settings must be those of the same provider that the inputs name, hence the lookup by
    // in.provider.provider.
    return generate_structured_summary(pool(), a_, in, cancel, provider_.call(in.provider.provider).settings);
  }

  ScriptedProvider provider_;
  std::string meeting_;
  std::vector<std::string> ids_;
};

TEST_F(DraftGenerationTest, OnlyRedactedLiveSegmentsReachTheProviderAndTheDraftIsStored) {
  repo::RedactionConfig redaction;
  redaction.enabled = true;
  redaction.use_default_patterns = true;
  redaction.custom_terms = {"Ana"};
  ASSERT_TRUE(repo::SettingsRepository::save_redaction_config(pool(), a_, redaction));
  // One reply for each of the three live segments.
  provider_.script({{200, window_reply("one")}, {200, window_reply("two")}, {200, window_reply("three")}});

  auto done = run(inputs(llm::LLMProvider::Ollama, 1));  // over its threshold: one window per segment
  ASSERT_TRUE(done) << done.error().text;
  const auto requests = provider_.requests();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.user.find("Ana"), std::string::npos) << r.user;
    EXPECT_EQ(r.user.find("ana@example.com"), std::string::npos) << r.user;
    EXPECT_EQ(r.user.find("secret"), std::string::npos) << "a soft-deleted segment is never sent";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = '" + meeting_ + "'"), 1);
  // The returned object holds the markdown and nothing else.
  ASSERT_EQ(done->size(), 1u);
  EXPECT_NE(done->value("markdown", "").find("- one"), std::string::npos) << done->dump();
  // The process row is left to the run.
  EXPECT_EQ(text("SELECT status FROM summary_processes WHERE meeting_id = '" + meeting_ + "'"), "PENDING");
}

// What the user wrote for this summary and what was learned from them go to
// the provider redacted as the transcript is; the draft keeps the rule as the
// user wrote it.
TEST_F(DraftGenerationTest, TheCustomPromptAndLearnedRulesAreRedactedToo) {
  const repo::LearningConfig learning{true, false, 7, true};
  ASSERT_TRUE(repo::SettingsRepository::save_learning_config(pool(), a_, learning));
  repo::NewLearnedRule rule{{}, records::RuleKind::Style, "Write Ana's number +49 30 12345678 as the contact",
                            records::RuleOrigin::UserAuthored, 0, {}, std::nullopt};
  auto created = repo::LearnedRuleRepository::create(pool(), a_, rule, learning);
  ASSERT_TRUE(created) << created.error().message();
  // The call can succeed and still hold nothing, so the value inside the result is checked as
  // well.
  ASSERT_TRUE(*created);
  repo::RedactionConfig redaction{true, true, {"Ana"}};
  ASSERT_TRUE(repo::SettingsRepository::save_redaction_config(pool(), a_, redaction));
  provider_.script({{200, window_reply("one")}, {200, window_reply("two")}, {200, window_reply("three")}});
  StructuredSummaryInputs in = inputs(llm::LLMProvider::Ollama, 1);
  // The address is written in lower case and the name with a capital, so the pattern for addresses
  // and the custom term are both put to work.
  in.custom_prompt = "Send questions to ana.silva@example.com or Ana's desk";
  auto done = run(in);
  ASSERT_TRUE(done) << done.error().text;
  const auto requests = provider_.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    for (const char* hidden : {"Ana", "ana.silva", "12345678"}) {
      EXPECT_EQ(r.system.find(hidden), std::string::npos) << hidden << " in " << r.system;
      EXPECT_EQ(r.user.find(hidden), std::string::npos) << hidden;
    }
    // Both texts end up in the system prompt. The address becomes [EMAIL], the number becomes
    // [PHONE], and the custom term Ana becomes [REDACTED] while the 's after it stays.
    EXPECT_NE(r.system.find("Send questions to [EMAIL] or [REDACTED]'s desk"), std::string::npos) << r.system;
    EXPECT_NE(r.system.find("Write [REDACTED]'s number [PHONE] as the contact"), std::string::npos) << r.system;
  }
  // The stored draft is local, so its copy of the rule keeps the number that was hidden from the
  // provider.
  EXPECT_NE(text("SELECT applied_rules FROM summaries WHERE meeting_id = '" + meeting_ + "'").value_or("").find("+49 30 12345678"),
            std::string::npos);
}

TEST_F(DraftGenerationTest, UnreadableRedactionSettingsAreTheTextToStore) {
  // Without the table the redaction settings cannot be loaded. The run has to stop there, since
  // sending the transcript unredacted would be worse than having no summary.
  exec("DROP TABLE settings");
  auto done = run(inputs(llm::LLMProvider::Ollama, 1));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, StructuredSummaryFailure::Kind::Settings);
  // Only the start is compared, as the rest of the text is the cause reported from below.
  EXPECT_TRUE(done.error().text.starts_with("Failed to load redaction configuration: ")) << done.error().text;
  EXPECT_TRUE(provider_.requests().empty());
}

// The stop is requested while the second of three windows is being answered. The first window has
// already succeeded by then, and its result must not be stored as a partial draft.
TEST_F(DraftGenerationTest, CancelInTheSecondWindowStoresNothing) {
  std::stop_source cancel;
  pelko::testing::HttpServer* server = &provider_.server();
  // The built-in model always goes windowed; here the Ollama path at its
  // threshold does the same over the local server.
  provider_.script({{200, window_reply("one")},
                    {200, window_reply("two"),
                     [&cancel, server] {
                       // The stop comes first and the wait after it, so the reply is held back
                       // while the run notices the cancellation. Ten seconds bound the wait.
                       cancel.request_stop();
                       server->wait_for_stop(std::chrono::seconds(10));
                     }},
                    {200, window_reply("three")}});
  auto in = inputs(llm::LLMProvider::Ollama, 1);
  auto done = run(in, cancel.get_token());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, StructuredSummaryFailure::Kind::Cancelled) << done.error().text;
  // The third scripted reply stays unused: no window is started after the stop.
  EXPECT_EQ(provider_.requests().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 0);
  // The older result from SetUp is still in place.
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = '" + meeting_ + "'"), "{\"markdown\":\"old\"}");
}

TEST_F(DraftGenerationTest, AFailedGenerationStoresNothing) {
  provider_.script({{500, "a"}, {500, "b"}, {500, "c"}, {500, "d"}});
  auto done = run(inputs(llm::LLMProvider::Ollama, 1));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, StructuredSummaryFailure::Kind::Reason);
  // Each of the three live segments is a window of its own, and the run fails as a whole only
  // because no window succeeded.
  EXPECT_EQ(done.error().text, "windowed structured generation failed: all 3 window(s) failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
}

}  // namespace
}  // namespace pelko::summary
