// The summary process commands through pelko-invoke, against the profile's
// real database, the test services' keyring and a stand-in provider on
// 127.0.0.1: a run drafts the sample meeting's summary, and the ways a run
// fails leave the meeting's earlier summary in place.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "summary/service/commands.hpp"
#include "summary/service/run.hpp"
#include "support/http_server.hpp"
#include "support/chat_stand_in.hpp"
#include "support/invoke.hpp"
#include "support/redaction_forms.hpp"
#include "support/profile_database.hpp"

namespace pelko::summary {
namespace {

using nlohmann::json;

// The meeting that exists once initialize_fresh_database has run: the tests read and summarise it
// without creating it, and a result is already stored for it before any run.
constexpr const char* kSample = "meeting-sample-0001";
// The argument object for commands that take nothing but the meeting.
const std::string kSampleArgs = std::string(R"({"meetingId": ")") + kSample + "\"}";

// No key is stored for Groq in these tests, so its runs fail at once.
std::string start(const std::string& more) {
  // `more` is pasted in just before the closing brace, so a non-empty value has to begin with a
  // comma. With an empty one the request carries no meetingId at all, which the first test uses on
  // purpose.
  return R"(api_process_transcript {"text": "Anna: ship on Friday", "model": "groq", "modelName": "llama3")" +
         more + "}";
}

// Builds a start for the sample meeting. The text argument is only filler here: the drafts cite
// stored segments of the meeting. The template id is pasted in unescaped, so it must not contain a
// quote or a backslash.
std::string start_openai(const std::string& template_id) {
  return std::string(R"(api_process_transcript {"text": "unused", "model": "openai", "modelName": "gpt-4o", )") +
         R"("meetingId": ")" + kSample + R"(", "templateId": ")" + template_id + R"("})";
}

const std::string kSaveKey =
    R"(api_save_model_config {"provider": "openai", "model": "gpt-4o", "whisperModel": "base", "apiKey": "sk-run-e2e"})";

// Reads the summary of `meeting` until its run has ended: the one reply of
// api_get_summary this step prints.
std::string until_settled(const std::string& meeting = kSample) {
  // The wait ends on any status other than PENDING, idle included, so it does not prove that a run
  // took place; the tests check the settled status themselves. Because only one reply is printed,
  // the poll counts as a single api_get_summary when a reply is picked by its index.
  return R"(@poll 60 status!="PENDING" api_get_summary {"meetingId": ")" + meeting + R"("})";
}

// `steps` followed by a wait for the end of the sample's run.
std::vector<std::string> with_settled(std::vector<std::string> steps) {
  // The wait goes in as the last step and watches the sample meeting only. Steps that must follow
  // the end of the run are pushed after this call, and a run of another meeting needs
  // until_settled with its own id.
  steps.push_back(until_settled());
  return steps;
}

// Opens the profile's database directly, so that a test can read or alter rows beside the
// commands. The tests call it only after an invocation has returned, and where another invocation
// follows they close the connection first by ending its scope.
sql::Connection open_profile_database(const test::UserProfile& profile) {
  auto conn = test::open_profile_database(profile.app_data_dir());
  EXPECT_TRUE(conn) << conn.error().text();
  return std::move(conn).value();
}

std::string query_text(sql::Connection& conn, const std::string& statement) {
  auto value = conn.query_optional(statement, [](const sql::Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(value) << statement << ": " << value.error().text();
  return value && *value ? **value : std::string("<none>");
}

// Replies are picked by command name and by position among that command's replies, with successes
// and errors counted together. The starts are therefore 0 to 2 for bad arguments, 3 and 4 for an
// unavailable meeting and 5 for the accepted one, and the poll is api_get_summary 3. Adding a step
// in the middle shifts the indexes after it.
TEST(SummaryProcessCommands, StartCancelAndStatusThroughTheDispatch) {
  test::UserProfile profile;
  const std::string sample = std::string(R"({"meetingId": ")") + kSample + "\"}";
  // The first three starts each spoil one argument: 2.5 is not a whole number, 3000000000 is above
  // 2147483647, the largest signed 32-bit value, and "yes" is a string where the accepted start
  // passes a boolean. The next two are well formed but name an unknown meeting or none.
  auto run = test::invoke(profile, {
                                       "initialize_fresh_database",
                                       "api_get_summary " + sample,
                                       R"(api_get_summary {"meetingId": "meeting-unknown", "authToken": "x"})",
                                       start(R"(, "meetingId": "meeting-sample-0001", "chunkSize": 2.5)"),
                                       start(R"(, "meetingId": "meeting-sample-0001", "chunkSize": 3000000000)"),
                                       start(R"(, "meetingId": "meeting-sample-0001", "structured": "yes")"),
                                       start(R"(, "meetingId": "meeting-unknown")"),
                                       start(""),
                                       "api_get_summary " + sample,
                                       "api_cancel_summary " + sample,
                                       start(R"(, "meetingId": "meeting-sample-0001", "structured": false)"),
                                       until_settled(),
                                       "api_cancel_summary " + sample,
                                   });
  ASSERT_EQ(run.status, 0) << run.describe();

  // The sample reports idle before its first run even though a result is stored for it; that
  // result only shows up further down, after the failed run.
  json idle = run.ok("api_get_summary", 0);
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_TRUE(idle["meetingName"].is_string());
  EXPECT_EQ(idle["meeting_id"], kSample);
  // An unknown meeting is answered as idle with nulls and is not an error. nlohmann::json keeps
  // its keys sorted, so the expected text is in alphabetical order whatever order the command
  // wrote them in.
  EXPECT_EQ(run.ok("api_get_summary", 1).dump(),
            R"({"data":null,"end":null,"error":null,"meetingName":null,"meeting_id":"meeting-unknown",)"
            R"("start":null,"status":"idle"})");

  // Arguments of the wrong kind never reach the database.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(run.error("api_process_transcript", i).empty());
  // The prefix tells which step of the start failed and the rest gives the reason, which is the
  // same for an unknown id and for a request without one.
  const std::string unavailable =
      "Failed to initialize process: encountered unexpected or invalid data: Parent meeting is unavailable in this "
      "workspace";
  EXPECT_EQ(run.error("api_process_transcript", 3), unavailable);
  EXPECT_EQ(run.error("api_process_transcript", 4), unavailable);  // a generated id names no meeting
  // Three of the refused starts named the sample, so this would no longer read idle if a refusal
  // had left a pending process behind.
  EXPECT_EQ(run.ok("api_get_summary", 2)["status"], "idle");
  EXPECT_EQ(run.ok("api_cancel_summary", 0).dump(),
            R"({"meeting_id":"meeting-sample-0001","message":"No active summary generation to cancel"})");

  // The start is accepted although the run is bound to fail: the missing key is found by the run
  // itself, so it appears in the status and not in this reply. The process id is the meeting's id.
  EXPECT_EQ(run.ok("api_process_transcript", 5).dump(),
            R"({"message":"Summary generation started","process_id":"meeting-sample-0001"})");
  // This is the reply printed by the poll, so the run has ended and its row is final.
  json failed = run.ok("api_get_summary", 3);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "API key not found for groq");
  EXPECT_TRUE(failed["data"].is_object()) << failed;  // the sample's earlier summary is back
  EXPECT_TRUE(failed["start"].is_string());
  EXPECT_TRUE(failed["end"].is_string());
  EXPECT_EQ(run.ok("api_cancel_summary", 1)["message"], "No active summary generation to cancel");
}

// The stand-in provider answers every chat request with one draft that cites
// two of the sample's segments.
TEST(SummaryProcessCommands, ARunDraftsTheSampleMeetingThroughTheProvider) {
  // The handler runs on a thread of the server while the test reads these, hence the atomics.
  // `keyed` starts true and can only turn false, so one request with a wrong key is enough to fail
  // the test; the check for exactly one request keeps it from passing when nothing was sent.
  std::atomic<int> requests = 0;
  std::atomic<bool> keyed = true;
  pelko::testing::HttpServer provider([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request& q, httplib::Response& r) {
      ++requests;
      if (q.get_header_value("Authorization") != "Bearer sk-run-e2e") keyed = false;
      // The draft is JSON carried as text inside the chat message. It fills one section and adds
      // one action item, and both name a segment as their source so that the stored rows can be
      // checked for it.
      const std::string draft =
          R"({"sections":[{"title":"Summary","blocks":[{"type":"bullet","content":"Launch moves to March 21",)"
          R"("source_chunk_id":"sample-seg-12"}]}],"action_items":[{"text":"Send the revised budget to finance",)"
          R"("source_chunk_id":"sample-seg-03","assignee":"Talvo"}]})";
      // The braces build {"choices":[{"message":{"content":"..."}}]}, the shape of a chat
      // completion. The extra pair around the message object is what makes choices an array of one
      // element, and dump() escapes the quotes of the inner draft.
      r.set_content(json{{"choices", {{{"message", {{"content", draft}}}}}}}.dump(), "application/json");
    });
  });
  test::UserProfile profile;
  auto run = test::invoke(profile, with_settled({"--provider-host", "openai=" + provider.url(""),
                                                 "initialize_fresh_database", kSaveKey,
                                                 start_openai("standard_meeting")}));
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.ok("api_process_transcript").dump(),
            R"({"message":"Summary generation started","process_id":"meeting-sample-0001"})");
  const json done = run.ok("api_get_summary");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  // The provider wrote only the Summary section; the other three headings come from the template
  // and stay empty. The action item does not appear under Action Items because it is kept as a row
  // of its own, checked below.
  EXPECT_EQ(done["data"], json({{"markdown",
                                    "## Summary\n- Launch moves to March 21\n\n## Key Decisions\n\n"
                                    "## Action Items\n\n## Discussion Highlights"}}));
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(keyed.load()) << "the stored key did not reach the provider";

  // The draft and its action item are stored for review.
  auto db = open_profile_database(profile);
  const std::string where = std::string(" WHERE meeting_id = '") + kSample + "'";
  // In SQL, joining text with a NULL gives NULL, so this one comparison also shows that all three
  // columns are set.
  EXPECT_EQ(query_text(db, "SELECT status || ' ' || model || ' ' || template_id FROM summaries" + where),
            "draft gpt-4o standard_meeting");
  const json sections = json::parse(query_text(db, "SELECT sections FROM summaries" + where), nullptr, false);
  ASSERT_TRUE(sections.is_array()) << sections;
  ASSERT_EQ(sections.size(), 4u);  // the template's sections, in its order
  EXPECT_EQ(sections[0]["title"], "Summary");
  EXPECT_EQ(sections[3]["title"], "Discussion Highlights");
  EXPECT_EQ(sections[0]["blocks"][0]["content"], "Launch moves to March 21");
  EXPECT_EQ(sections[0]["blocks"][0]["source_chunk_id"], "sample-seg-12");
  EXPECT_EQ(sections[0]["blocks"][0]["status"], "draft");
  // The text filter picks out the item of this draft, so other action items of the meeting cannot
  // disturb the comparison.
  EXPECT_EQ(query_text(db, "SELECT text || ' @' || source_chunk_id FROM action_items" + where +
                               " AND status = 'draft' AND text LIKE 'Send the revised%'"),
            "Send the revised budget to finance @sample-seg-03");
}

// A meeting set to German: the interface sends the language it resolved
// with the run, the provider is asked for German by name in place of
// English, and the draft it writes is reviewed and approved as any other.
TEST(SummaryProcessCommands, AMeetingSetToGermanIsSummarisedInGerman) {
  // Guards system_prompts, which the server's thread fills while the test owns it.
  std::mutex lock;
  std::vector<std::string> system_prompts;
  pelko::testing::HttpServer provider([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request& q, httplib::Response& r) {
      // A body that is not JSON gives a discarded value and no exception; is_object() then skips
      // it, and the assertion that prompts were collected fails in the test itself.
      const json body = json::parse(q.body, nullptr, false);
      {
        std::lock_guard hold(lock);
        if (body.is_object() && body.contains("messages")) {
          for (const auto& m : body["messages"]) {
            if (m.value("role", "") == "system") system_prompts.push_back(m.value("content", ""));
          }
        }
      }
      const std::string draft =
          R"({"sections":[{"title":"Summary","blocks":[{"type":"bullet","content":"Der Start wird auf den 21. März )"
          R"(verschoben","source_chunk_id":"sample-seg-12"}]}],"action_items":[{"text":"Das überarbeitete Budget an )"
          R"(die Finanzabteilung senden","source_chunk_id":"sample-seg-03","assignee":"Talvo"}]})";
      r.set_content(json{{"choices", {{{"message", {{"content", draft}}}}}}}.dump(), "application/json");
    });
  });
  test::UserProfile profile;
  // Written out because start_openai has no place for summaryLanguage. The language is given twice
  // in this test, once saved for the meeting and once with the run.
  const std::string german_run =
      std::string(R"(api_process_transcript {"text": "unused", "model": "openai", "modelName": "gpt-4o", )") +
      R"("meetingId": ")" + kSample + R"(", "templateId": "standard_meeting", "summaryLanguage": "de"})";
  auto run = test::invoke(
      profile, with_settled({"--provider-host", "openai=" + provider.url(""), "initialize_fresh_database", kSaveKey,
                             std::string(R"(api_save_meeting_summary_language {"meetingId": ")") + kSample +
                                 R"(", "summaryLanguage": "de"})",
                             german_run}));
  ASSERT_EQ(run.status, 0) << run.describe();
  const json done = run.ok("api_get_summary");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["data"], json({{"markdown",
                                    "## Summary\n- Der Start wird auf den 21. März verschoben\n\n## Key Decisions\n\n"
                                    "## Action Items\n\n## Discussion Highlights"}}));
  {
    std::lock_guard hold(lock);
    // Without this the loop below would pass on an empty list and check nothing.
    ASSERT_FALSE(system_prompts.empty());
    for (const auto& prompt : system_prompts) {
      // Both checks are needed: a prompt that gained the German instruction but kept the English
      // one would ask the model for two languages at once.
      EXPECT_NE(prompt.find("Write all content in German."), std::string::npos) << prompt;
      EXPECT_EQ(prompt.find("in English"), std::string::npos) << prompt;
    }
  }

  // The German draft is reviewed and approved as any other.
  auto draft = test::invoke(profile, {"api_get_summary_draft " + kSampleArgs});
  ASSERT_EQ(draft.status, 0) << draft.describe();
  const json shown = draft.ok("api_get_summary_draft");
  ASSERT_EQ(shown["status"], "draft") << shown;
  const json& block = shown["draft"]["sections"][0]["blocks"][0];
  EXPECT_EQ(block["content"], "Der Start wird auf den 21. März verschoben");
  const std::string block_id = block.value("id", "");
  ASSERT_FALSE(block_id.empty()) << shown;
  std::string item_id;
  // Picks the item by the start of its text, since the meeting may list other action items beside
  // the one from this draft.
  for (const auto& item : shown["action_items"]) {
    if (item.value("text", "").starts_with("Das überarbeitete Budget")) item_id = item.value("id", "");
  }
  ASSERT_FALSE(item_id.empty()) << shown;
  // The block and the item are approved by the ids read above, then the summary as a whole. The
  // last step reads the draft back, so the checks below see what was stored and not just that each
  // command answered true.
  auto review = test::invoke(
      profile, {std::string(R"(api_approve_summary_block {"meetingId": ")") + kSample + R"(", "blockId": ")" +
                    block_id + "\"}",
                R"(api_approve_action_item {"itemId": ")" + item_id + "\"}",
                "api_approve_summary " + kSampleArgs, "api_get_summary_draft " + kSampleArgs});
  ASSERT_EQ(review.status, 0) << review.describe();
  EXPECT_EQ(review.ok("api_approve_summary_block"), true);
  EXPECT_EQ(review.ok("api_approve_action_item"), true);
  EXPECT_EQ(review.ok("api_approve_summary"), true);
  const json approved = review.ok("api_get_summary_draft");
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["draft"]["sections"][0]["blocks"][0]["content"], "Der Start wird auf den 21. März verschoben");
  EXPECT_EQ(approved["draft"]["sections"][0]["blocks"][0]["status"], "approved");
}

// Every written, spoken and split form of what redaction hides, in a
// meeting's transcript sent for its summary, each form's parts in segments of
// their own: with redaction off each reaches the provider as written (so the
// check can see it), with redaction on none does, and every line of prose
// arrives untouched. The note printed says what was caught, what leaked and
// what changed; only what the table explains may leak or change.
TEST(SummaryProcessCommands, NoFormOfHiddenDataReachesTheProvider) {
  using pelko::testing::kRedactionForms;
  using pelko::testing::kRedactionKept;
  // Every request gets the same plain reply and the user messages are recorded. The outcome of the
  // run is not checked in this test, only what was sent.
  pelko::testing::ChatStandIn provider([](const std::string&) { return std::string("## Summary\n- noted"); });
  test::UserProfile profile;
  json segments = json::array();
  int n = 0;
  // Turns each text into one segment. The counter is shared by the forms and the prose, which
  // keeps the ids distinct and the timestamps rising by a second each: the segment with n = 75
  // gets id s75 and time 01:15.
  auto add = [&](const std::string& text) {
    segments.push_back({{"id", "s" + std::to_string(n)}, {"text", text}, {"timestamp", fmt::format("{:02}:{:02}", n / 60, n % 60)}});
    ++n;
  };
  // The parts of a form are added one after another, so a value split across segments lies in
  // neighbouring ones, as it would in a real transcript.
  for (const auto& f : kRedactionForms) {
    for (const auto& part : f.segments) add(part);
  }
  for (const auto& k : kRedactionKept) add(k.text);
  const json policy = {{"config", {{"enabled", true}, {"use_default_patterns", true},
                                   {"custom_terms", pelko::testing::kRedactionTerms}}}};
  // The completion token has to come first, because the save that follows refers to it as
  // $completion_token. This provider is reached through the saved ollamaEndpoint, so neither
  // --provider-host nor a key is needed.
  std::vector<std::string> steps = {
      "initialize_fresh_database",
      "@completion-token /home/someone/Music/pelko-recordings/Forms",
      R"(api_save_transcript {"meetingTitle": "Forms", "completionToken": "$completion_token", "transcripts": )" +
          segments.dump() + "}",
      R"(api_save_model_config {"provider": "ollama", "model": "llama3", "whisperModel": "base", "ollamaEndpoint": ")" +
          provider.url() + R"("})"};
  // Adds a start and the wait for its end to a copy of the steps. The meeting may be a literal id
  // or a reference to an earlier reply of the same invocation, such as
  // $api_save_transcript.meeting_id. The second run belongs to an invocation that saves no
  // transcript, so it has to be given the literal id.
  auto with_run = [](std::vector<std::string> steps, const std::string& meeting) {
    steps.push_back(R"(api_process_transcript {"text": "unused", "model": "ollama", "modelName": "llama3", "meetingId": ")" +
                    meeting + R"(", "templateId": "standard_meeting"})");
    steps.push_back(until_settled(meeting));
    return steps;
  };
  auto off = test::invoke(profile, with_run(steps, "$api_save_transcript.meeting_id"));
  ASSERT_EQ(off.status, 0) << off.describe();
  const std::string meeting = off.ok("api_save_transcript")["meeting_id"];
  // Marks where the first run's messages end: if it sent 2 and there are 5 in the end, messages 0
  // and 1 were sent without redaction and 2 to 4 with it.
  const std::size_t before = provider.users().size();
  ASSERT_GE(before, 1u) << off.describe();
  auto on = test::invoke(profile, with_run({"api_set_redaction_config " + policy.dump()}, meeting));
  ASSERT_EQ(on.status, 0) << on.describe();
  const auto users = provider.users();
  // The second run must have sent something, or every form would count as caught simply because
  // there was nothing to search.
  ASSERT_GT(users.size(), before) << on.describe();
  std::string sent_off, sent_on;
  // A run's messages are joined, so it does not matter which of them carried a fragment.
  for (std::size_t i = 0; i < users.size(); ++i) (i < before ? sent_off : sent_on) += users[i];
  int caught = 0, leaked = 0, changed = 0;
  std::string note;
  for (const auto& f : kRedactionForms) {
    bool leak = false;
    for (const auto& fragment : f.hidden) {
      // The unredacted run is the control: a fragment that never showed up there could not be said
      // to have been hidden by redaction.
      EXPECT_NE(sent_off.find(fragment), std::string::npos) << f.what << ": not sent even without redaction";
      if (sent_on.find(fragment) == std::string::npos) continue;
      leak = true;
      // `known` is the table's explanation for a form and is null when there is none, so a leak
      // fails the test only if the table does not account for it. One leaked fragment is enough to
      // count the whole form as leaked.
      EXPECT_TRUE(f.known) << f.what << ": " << fragment << " reached the provider";
    }
    if (!leak) {
      ++caught;
      continue;
    }
    ++leaked;
    note += fmt::format("  leaked ({}): {}{}\n", f.shape, f.what, f.known ? std::string(" -- ") + f.known : "");
  }
  // Prose is searched for as a whole line, so a single word replaced inside it counts as a change.
  for (const auto& k : kRedactionKept) {
    if (sent_on.find(k.text) != std::string::npos) continue;
    ++changed;
    note += fmt::format("  changed: {}{}\n", k.text, k.known ? std::string(" -- ") + k.known : "");
    EXPECT_TRUE(k.known) << k.text << ": did not reach the provider as written";
  }
  // The note is passed as an argument to %s and not as part of the format, because the texts in it
  // may contain percent signs.
  std::printf("forms sent to the provider: %zu (%d caught, %d leaked); prose: %zu lines, %d changed\n%s",
              kRedactionForms.size(), caught, leaked, kRedactionKept.size(), changed, note.c_str());
}

std::string save(const std::string& args) { return "api_save_meeting_summary " + args; }

// An unknown template fails the run after its token was registered, the token
// goes with the run, and the result that stood before the run is put back
// (here a summary the user saved in between); an unreadable redaction setting
// refuses the start itself, before anything is registered or written.
TEST(SummaryProcessCommands, FailedStartsLeaveTheEarlierSummary) {
  pelko::testing::HttpServer provider([](httplib::Server& s) {
    // The template error comes before any use of the provider's answer. Replying 500 makes sure
    // that a request sent all the same could not complete a run and hide the failure.
    s.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  });
  test::UserProfile profile;
  const std::string sample = std::string(R"("meetingId": ")") + kSample + "\"";
  // The first failed run is waited for before the saves begin, so the edit below is not made while
  // a run holds the meeting.
  std::vector<std::string> steps =
      with_settled({"--provider-host", "openai=" + provider.url(""), "initialize_fresh_database", kSaveKey,
                    start_openai("no_such_template")});
  // Five saves that must be refused, then one that is accepted, then a read that shows the edit
  // before the next failing run starts. The refused ones are an array, markdown alone, a number as
  // MeetingName, an unknown meeting and a missing summary.
  for (const auto& step : {
           save("{" + sample + R"(, "summary": [1]})"),
           save("{" + sample + R"(, "summary": {"markdown": "only"}})"),
           save("{" + sample + R"(, "summary": {"MeetingNotes": {"sections": []}, "MeetingName": 3}})"),
           save(R"({"meetingId": "meeting-unknown", "summary": {"summary_json": []}})"),
           save("{" + sample + "}"),
           save("{" + sample + R"(, "summary": {"summary_json": [], "markdown": "edited", "b": 1, "a": 2}})"),
           "api_get_summary " + kSampleArgs,
           start_openai("no_such_template"),
       }) {
    steps.push_back(step);
  }
  // The second wait becomes api_get_summary 2, after the first wait and the plain read. The cancel
  // pushed behind it runs when the run has ended and so finds nothing to cancel.
  steps = with_settled(std::move(steps));
  steps.push_back("api_cancel_summary " + kSampleArgs);
  auto first = test::invoke(profile, steps);
  ASSERT_EQ(first.status, 0) << first.describe();

  const json failed = first.ok("api_get_summary", 0);
  EXPECT_EQ(failed["status"], "failed");
  // Only the beginning is compared, because the message goes on with the list of available
  // templates, which may grow.
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with(
      "Failed to load template 'no_such_template': Template 'no_such_template' not found. Available templates: "))
      << failed;

  EXPECT_EQ(first.error("api_save_meeting_summary", 0), "Summary payload must be a JSON object");
  EXPECT_EQ(first.error("api_save_meeting_summary", 1), "Summary payload does not match a supported editor schema");
  EXPECT_EQ(first.error("api_save_meeting_summary", 2), "Summary payload does not match a supported editor schema");
  EXPECT_EQ(first.error("api_save_meeting_summary", 3), "Meeting not found or can't convert the json");
  EXPECT_FALSE(first.error("api_save_meeting_summary", 4).empty());  // no summary at all
  EXPECT_EQ(first.ok("api_save_meeting_summary", 5), json({{"message", "Meeting summary saved successfully"}}));
  // The payload was sent with its keys in another order; json objects compare by content, so order
  // matters only in the check of the stored text below.
  const json edited = {{"a", 2}, {"b", 1}, {"markdown", "edited"}, {"summary_json", json::array()}};
  EXPECT_EQ(first.ok("api_get_summary", 1)["data"], edited);

  const json failed_again = first.ok("api_get_summary", 2);
  EXPECT_EQ(failed_again["status"], "failed");
  EXPECT_EQ(failed_again["data"], edited) << "the result from before the run is back";
  EXPECT_EQ(first.ok("api_cancel_summary")["message"], "No active summary generation to cancel");
  {
    auto db = open_profile_database(profile);
    // Stored compactly with the members in ascending key order.
    EXPECT_EQ(query_text(db, std::string("SELECT result FROM summary_processes WHERE meeting_id = '") + kSample + "'"),
              R"({"a":2,"b":1,"markdown":"edited","summary_json":[]})");
    // Removing the column makes reading the redaction setting fail. The scope closes this
    // connection before the next invocation opens the database.
    auto dropped = db.execute("ALTER TABLE settings DROP COLUMN redactionConfig");
    ASSERT_TRUE(dropped) << dropped.error().text();
  }

  // No wait is added, because a refused start leaves no run to wait for. The template is a valid
  // one this time, so the redaction setting is what stops the start.
  auto second = test::invoke(profile, {start_openai("standard_meeting"), "api_cancel_summary " + kSampleArgs,
                                       "api_get_summary " + kSampleArgs});
  ASSERT_EQ(second.status, 0) << second.describe();
  EXPECT_TRUE(second.error("api_process_transcript").starts_with("Failed to load redaction configuration: "))
      << second.describe();
  EXPECT_EQ(second.ok("api_cancel_summary")["message"], "No active summary generation to cancel");
  const json after = second.ok("api_get_summary");
  EXPECT_EQ(after["status"], "failed") << "the refused start wrote nothing";
  EXPECT_EQ(after["data"], edited);
}

// A provider that never answers: of a burst of starts one run reaches it, the
// run ends failed when its limit passes with the earlier summary back, and a
// run that a quit left pending ends at the next start.
TEST(SummaryProcessCommands, EveryRunEndsThoughTheProviderNeverAnswers) {
  std::atomic<int> requests = 0;
  // The handler has to wait on the server that it is itself passed to, so it goes through this
  // pointer, which is set right after construction. No request can arrive earlier, as the address
  // is not handed out until the run below.
  pelko::testing::HttpServer* self = nullptr;
  pelko::testing::HttpServer provider([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response&) {
      ++requests;
      // Holds the request open without an answer until the server stops, at most two minutes. That
      // is far beyond the run's limit of 3 seconds, so the limit is what ends the run.
      self->wait_for_stop(std::chrono::minutes(2));
    });
  });
  self = &provider;
  test::UserProfile profile;
  // Kept apart from the burst so that the stored result can be read from the database before any
  // run touches it.
  auto setup = test::invoke(profile, {"initialize_fresh_database", kSaveKey});
  ASSERT_EQ(setup.status, 0) << setup.describe();
  const std::string result_query =
      std::string("SELECT result FROM summary_processes WHERE meeting_id = '") + kSample + "'";
  json earlier;
  {
    auto db = open_profile_database(profile);
    earlier = json::parse(query_text(db, result_query), nullptr, false);
  }
  ASSERT_TRUE(earlier.is_object()) << earlier;

  // The limit is given in milliseconds, and the failure text below reports the same 3000 as 3
  // seconds.
  std::vector<std::string> steps = {"--provider-host", "openai=" + provider.url(""), "--summary-time-limit-ms",
                                    "3000"};
  // The first start is taken and its run stays live because the provider does not answer, so the
  // 19 that follow find the meeting busy.
  for (int i = 0; i < 20; ++i) steps.push_back(start_openai("standard_meeting"));
  auto run = test::invoke(profile, with_settled(std::move(steps)));
  ASSERT_EQ(run.status, 0) << run.describe();

  EXPECT_EQ(run.ok("api_process_transcript", 0)["message"], "Summary generation started");
  for (std::size_t i = 1; i < 20; ++i) {
    EXPECT_EQ(run.error("api_process_transcript", i), std::string(kSummaryAlreadyRunning));
  }
  const json ended = run.ok("api_get_summary");
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["error"], "Summary generation did not finish within 3 seconds and was stopped");
  EXPECT_EQ(ended["data"], earlier);
  // One request for twenty starts: the refused ones never got as far as the provider.
  EXPECT_EQ(requests.load(), 1);

  // What a quit in the middle of a run leaves behind.
  {
    auto db = open_profile_database(profile);
    // An UPDATE reads its right-hand sides from the old row, so result_backup receives the earlier
    // summary although the same statement overwrites result with a half-written one.
    auto left = db.execute(std::string("UPDATE summary_processes SET status = 'PENDING', result_backup = result, "
                                       "result = '{\"markdown\":\"half\"}' WHERE meeting_id = '") + kSample + "'");
    ASSERT_TRUE(left) << left.error().text();
  }
  // A new invocation has no live run for the pending row. Reading the status is its only step, so
  // the row is ended and its backup put back without another start.
  auto next = test::invoke(profile, {"api_get_summary " + kSampleArgs});
  ASSERT_EQ(next.status, 0) << next.describe();
  const json after = next.ok("api_get_summary");
  EXPECT_EQ(after["status"], "failed");
  EXPECT_EQ(after["error"], std::string(kSummaryRunInterrupted));
  EXPECT_EQ(after["data"], earlier);
}

}  // namespace
}  // namespace pelko::summary
