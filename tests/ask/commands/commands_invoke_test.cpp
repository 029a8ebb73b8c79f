// api_ask_meeting through pelko-invoke: a meeting saved as a stopped
// recording would save it, the workspace's Ollama server played by a local
// server that cites the first passage it was sent, and redaction switched on
// between two questions.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/dispatch.hpp"
#include "support/chat_stand_in.hpp"
#include "support/invoke.hpp"
#include "support/redaction_forms.hpp"

namespace pelko::ask {
namespace {

using nlohmann::json;

// Answers with one claim citing the first passage it was sent and one citing
// an id it was not.
std::string citing_answer(const std::string& user) {
  const auto passages = json::parse(user.substr(user.find("PASSAGES_JSON_ARRAY:\n") + 21));
  const json claims = {{"claims",
                        {{{"text", "The launch moves to May."}, {"source_chunk_id", passages.at(0).at("source_chunk_id")}},
                         {{"text", "Made up."}, {"source_chunk_id", "not-sent"}}}}};
  return claims.dump();
}

std::string ask(const std::string& question, const std::string& provider = "ollama",
                const std::string& meeting = "$api_save_transcript.meeting_id") {
  return json{{"meetingId", meeting}, {"question", question}, {"modelProvider", provider}, {"modelName", "llama3"}}
      .dump()
      .insert(0, "api_ask_meeting ");
}

TEST(AskMeetingCommand, RunsAsATask) {
  const auto table = commands::command_table();
  auto it = std::find_if(table.begin(), table.end(), [](const commands::Command& c) { return c.name == "api_ask_meeting"; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->mode, commands::Mode::Async);
}

TEST(AskMeetingCommand, AnswersFromASavedMeetingAndSendsRedactedPassages) {
  pelko::testing::ChatStandIn provider(citing_answer);
  test::UserProfile profile;
  const std::string segments =
      R"([{"id": "a", "text": "Mail the launch plan to lead@example.com", "timestamp": "00:03", "audio_start_time": 3.0},)"
      R"( {"id": "b", "text": "The launch moves to May, says Ayşe", "timestamp": "00:09", "audio_start_time": 9.5},)"
      R"( {"id": "c", "text": "Thanks, see you Friday", "timestamp": "00:20"}])";
  auto run = test::invoke(
      profile,
      {
          "initialize_fresh_database",
          "@completion-token /home/someone/Music/pelko-recordings/Launch sync",
          R"(api_save_transcript {"meetingTitle": "Launch sync", "completionToken": "$completion_token", "transcripts": )" +
              segments + "}",
          R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base", "ollamaEndpoint": ")" +
              provider.url() + R"("})",
          ask("When does the launch happen?"),
          R"(api_set_redaction_config {"config": {"enabled": true, "use_default_patterns": true, "custom_terms": ["ayşe"]}})",
          ask("When does the launch happen?"),
          ask("  "),
          ask("budget?", "no-such-provider"),
          ask("launch", "no-such-provider"),
          ask("launch", "ollama", "meeting-unknown"),
          ask("launch", "groq"),
          R"(api_ask_meeting {"meetingId": "$api_save_transcript.meeting_id", "question": "launch", "modelProvider": "ollama"})",
      });
  ASSERT_EQ(run.status, 0) << run.describe();

  const json first = run.ok("api_ask_meeting", 0);
  EXPECT_EQ(first["status"], "answered") << first;
  ASSERT_EQ(first["claims"].size(), 1u);
  EXPECT_EQ(first["claims"][0]["text"], "The launch moves to May.");
  EXPECT_TRUE(first["claims"][0]["sourceChunkId"].is_string());
  EXPECT_EQ(first["dropped"], json::parse(R"([{"reason":"ungroundedCitation","sourceChunkId":"not-sent","text":"Made up."}])"));
  EXPECT_EQ(first["passagesConsidered"], 2);
  EXPECT_EQ(run.ok("api_ask_meeting", 1)["status"], "answered");

  const auto users = provider.users();
  ASSERT_EQ(users.size(), 2u);
  // Redaction off: the passages as stored.
  EXPECT_NE(users[0].find("lead@example.com"), std::string::npos) << users[0];
  EXPECT_NE(users[0].find("Ayşe"), std::string::npos);
  // Redaction on: neither the address nor the listed name leaves the machine.
  EXPECT_EQ(users[1].find("lead@example.com"), std::string::npos) << users[1];
  EXPECT_EQ(users[1].find("Ayşe"), std::string::npos) << users[1];
  EXPECT_NE(users[1].find("Mail the launch plan to [EMAIL]"), std::string::npos) << users[1];
  EXPECT_NE(users[1].find("The launch moves to May, says [REDACTED]"), std::string::npos) << users[1];
  EXPECT_EQ(users[1].find("Thanks"), std::string::npos);  // only matching segments are sent

  EXPECT_EQ(run.error("api_ask_meeting", 2), "question is empty");
  EXPECT_EQ(run.ok("api_ask_meeting", 3), json::parse(R"({"status":"noEvidence"})"));
  EXPECT_EQ(run.error("api_ask_meeting", 4), "model call failed: Unsupported LLM provider: no-such-provider");
  EXPECT_EQ(run.error("api_ask_meeting", 5), "Meeting not found");
  // The provider settings' own refusal, unchanged inside the model failure.
  EXPECT_EQ(run.error("api_ask_meeting", 6), "model call failed: API key not found for groq");
  EXPECT_NE(run.error("api_ask_meeting", 7).find("modelName"), std::string::npos);
  EXPECT_EQ(provider.users().size(), 2u);

  // The log names lengths and outcomes, never the question.
  const std::string& log = run.stderr_text;
  EXPECT_EQ(log.find("When does the launch"), std::string::npos);
  EXPECT_NE(log.find("api_ask_meeting called (question_chars=28, provider=ollama)"), std::string::npos) << log;
  EXPECT_NE(log.find("api_ask_meeting completed (answered kept=1 dropped=1)"), std::string::npos);
  EXPECT_NE(log.find("api_ask_meeting completed (no_evidence)"), std::string::npos);
  EXPECT_NE(log.find("api_ask_meeting failed: Meeting not found"), std::string::npos);
}

// Every written form of what redaction hides, in the passages of a question:
// with redaction off each reaches the provider as written (so the check below
// can see it), with redaction on none does, and the prose around them arrives
// untouched.
TEST(AskMeetingCommand, NoWrittenFormOfHiddenDataReachesTheProvider) {
  using pelko::testing::kRedactionForms;
  pelko::testing::ChatStandIn provider(citing_answer);
  test::UserProfile profile;
  // Each form in one passage; a form cut in two keeps its cut as a line break.
  std::string forms = "launch";
  for (const auto& f : kRedactionForms) {
    forms += " ;";
    for (const auto& part : f.segments) forms += (&part == &f.segments.front() ? " " : "\n") + part;
  }
  std::string kept = "launch";
  for (const auto& k : pelko::testing::kRedactionKept) kept += " ; " + k.text;
  const json segments = {{{"id", "a"}, {"text", forms}, {"timestamp", "00:03"}, {"audio_start_time", 3.0}},
                         {{"id", "b"}, {"text", kept}, {"timestamp", "00:09"}, {"audio_start_time", 9.0}}};
  const json policy = {{"config", {{"enabled", true}, {"use_default_patterns", true},
                                   {"custom_terms", pelko::testing::kRedactionTerms}}}};
  auto run = test::invoke(
      profile,
      {
          "initialize_fresh_database",
          "@completion-token /home/someone/Music/pelko-recordings/Launch sync",
          R"(api_save_transcript {"meetingTitle": "Launch sync", "completionToken": "$completion_token", "transcripts": )" +
              segments.dump() + "}",
          R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base", "ollamaEndpoint": ")" +
              provider.url() + R"("})",
          ask("launch?"),
          "api_set_redaction_config " + policy.dump(),
          ask("launch?"),
          // The question is the user's own text: it is redacted too.
          ask("launch for Acme, mail ana.silva@example.com?"),
      });
  ASSERT_EQ(run.status, 0) << run.describe();
  const auto users = provider.users();
  ASSERT_EQ(users.size(), 3u) << run.describe();
  EXPECT_EQ(users[2].find("ana.silva"), std::string::npos) << users[2];
  EXPECT_EQ(users[2].find("Acme"), std::string::npos) << users[2];
  EXPECT_NE(users[2].find("launch for [REDACTED], mail [EMAIL]?"), std::string::npos) << users[2];
  // The passages go out as JSON text: read them back before looking.
  auto passages = [](const std::string& user) {
    std::string all;
    for (const auto& p : json::parse(user.substr(user.find("PASSAGES_JSON_ARRAY:\n") + 21))) all += p.at("text").get<std::string>() + "\n";
    return all;
  };
  const std::string off = passages(users[0]);
  const std::string on = passages(users[1]);
  for (const auto& f : kRedactionForms) {
    for (const auto& fragment : f.hidden) {
      EXPECT_NE(off.find(fragment), std::string::npos) << f.what << ": not sent even without redaction";
      EXPECT_EQ(on.find(fragment), std::string::npos) << f.what << ": " << fragment << " reached the provider";
    }
  }
  for (const auto& k : pelko::testing::kRedactionKept) EXPECT_NE(on.find(k.text), std::string::npos) << k.text;
}

// A passage is redacted as part of the transcript it was said in: the half of
// a number or an address whose other half is in a segment that is no passage
// is found all the same.
TEST(AskMeetingCommand, APassageIsRedactedWithTheSegmentsAroundIt) {
  pelko::testing::ChatStandIn provider(citing_answer);
  test::UserProfile profile;
  const json segments = {
      {{"id", "a"}, {"text", "the number is +49 30"}, {"timestamp", "00:01"}, {"audio_start_time", 1.0}},
      {{"id", "b"}, {"text", "1234 5678 for the launch, or mail peter.novak@"}, {"timestamp", "00:03"},
       {"audio_start_time", 3.0}},
      {{"id", "c"}, {"text", "example.com today"}, {"timestamp", "00:05"}, {"audio_start_time", 5.0}}};
  const json policy = {{"config", {{"enabled", true}, {"use_default_patterns", true}, {"custom_terms", json::array()}}}};
  auto run = test::invoke(
      profile,
      {
          "initialize_fresh_database",
          "@completion-token /home/someone/Music/pelko-recordings/Launch call",
          R"(api_save_transcript {"meetingTitle": "Launch call", "completionToken": "$completion_token", "transcripts": )" +
              segments.dump() + "}",
          R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base", "ollamaEndpoint": ")" +
              provider.url() + R"("})",
          "api_set_redaction_config " + policy.dump(),
          ask("launch?"),
      });
  ASSERT_EQ(run.status, 0) << run.describe();
  const auto users = provider.users();
  ASSERT_EQ(users.size(), 1u) << run.describe();
  EXPECT_NE(users[0].find("[PHONE] for the launch, or mail [EMAIL]"), std::string::npos) << users[0];
  for (const char* hidden : {"1234 5678", "peter.novak", "+49 30", "example.com"}) {
    EXPECT_EQ(users[0].find(hidden), std::string::npos) << hidden << " in " << users[0];
  }
}

}  // namespace
}  // namespace pelko::ask
