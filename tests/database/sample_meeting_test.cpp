/*
 * Seeds the sample meeting into the fixture's database and reads the result back with plain SQL,
 * so what is checked is the stored rows rather than any reading code of the program. The pool of
 * the fixture is the state that a test and the seeding share, and the expected values are written
 * out by hand. The tests cover the full content of a first seeding, seeding over a present,
 * soft-deleted or removed sample, and a failure halfway through. The markdown rendering is a pure
 * function of sections and action items, so its own test needs no database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "database/manager.hpp"
#include "database/sample_meeting.hpp"
#include "database_test_support.hpp"

namespace pelko::database {
namespace {

using dbtest::OpenDatabaseFixture;
using namespace std::chrono;

class SampleMeetingTest : public OpenDatabaseFixture {
 protected:
  // A query that fails gives -1, which equals none of the expected counts, so a missing table
  // cannot pass for an empty one. The table must have a workspace_id column, and since deleted_at
  // is not looked at, soft-deleted rows are counted too. The name is pasted into the SQL, so pass
  // only fixed names.
  std::int64_t count(const std::string& table) {
    return pool()
        .query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table + " WHERE workspace_id = 'local'")
        .value_or(-1);
  }

  // 2026-07-02T10:15:30.120 UTC.
  const repositories::DateTimeUtc t_ = sys_days{year{2026} / 7 / 2} + hours{10} + minutes{15} + seconds{30} +
                                       milliseconds{120};
  // The same moment as t_, spelled by hand so that the stored format is checked too: milliseconds
  // with three digits and a numeric offset instead of Z. Change both together.
  const std::string t_text_ = "2026-07-02T10:15:30.120+00:00";
  // The expected rows carry workspace 'local' and user 'local-user' from this context, and count()
  // has the same workspace in its SQL.
  AuthContext ctx_ = resolve_auth_context();
};

TEST_F(SampleMeetingTest, TheStoredRowsHoldTheSampleValues) {
  // Capturing has to begin before the seeding, since the log line is written during that call.
  log::Capture capture;
  ASSERT_TRUE(seed_sample_meeting(pool(), ctx_, t_));
  EXPECT_EQ(dbtest::count_lines(capture, "INFO app_lib::database::sample_meeting: seeded sample meeting for fresh "
                                         "install meeting_id=meeting-sample-0001 segments=14 actions=4"),
            1u);

  // The meeting.
  using MeetingRow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                                std::optional<std::string>, std::int64_t, std::optional<std::string>>;
  // There is no WHERE clause because the sample is expected to be the only meeting. The column
  // order must match the indexes read below, and the two optional fields are the columns read as
  // nullable.
  auto meeting = pool().query_one(
      "SELECT id, workspace_id, title, created_at, updated_at, updated_by, rev, folder_path FROM meetings",
      [](const sql::Row& r) {
        return MeetingRow{r.get<std::string>(0).value(), r.get<std::string>(1).value(), r.get<std::string>(2).value(),
                          r.get<std::string>(3).value(), r.get<std::string>(4).value(),
                          r.get<std::optional<std::string>>(5).value(), r.get<std::int64_t>(6).value(),
                          r.get<std::optional<std::string>>(7).value()};
      });
  ASSERT_TRUE(meeting) << meeting.error().text();
  // Both times equal the moment passed in, the revision starts at 1, and the folder is NULL
  // because no recording folder belongs to the sample.
  EXPECT_EQ(*meeting, (MeetingRow{"meeting-sample-0001", "local", "Sample — Q3 launch planning", t_text_, t_text_,
                                  "local-user", 1, std::nullopt}));

  // The segments, in order, with their times.
  struct Seg {
    // The start and end are whole seconds from the beginning of the meeting, and the stamp is the
    // time of day at which the segment starts, that is t_ plus the start. For sample-seg-08, 360
    // seconds are 6 minutes, so 10:15:30.120 becomes 10:21:30.120.
    const char* id;
    int start, end;
    const char* stamp;
    const char* text;
  };
  // The starts rise strictly, so ordering by audio_start_time gives exactly this sequence. The
  // pauses between segments are intended data: sample-seg-11 ends at 600 and sample-seg-12 starts
  // at 720.
  const std::vector<Seg> expected = {
      {"sample-seg-01", 0, 18, "10:15:30.120",
       "Okay, let's lock the Q3 launch. I'd rather slip a week than ship the old onboarding."},
      {"sample-seg-02", 20, 52, "10:15:50.120",
       "Design can't finish until the final copy lands — Friday is the real deadline for that."},
      {"sample-seg-03", 55, 95, "10:16:25.120",
       "Talvo will send the revised budget to finance before Thursday's review."},
      {"sample-seg-04", 100, 140, "10:17:10.120",
       "Then we confirm the new date with vendors and move the weekly check-in to Thursday."},
      {"sample-seg-05", 145, 190, "10:17:55.120",
       "Support is fine as long as the docs land two days before the public date."},
      {"sample-seg-06", 200, 240, "10:18:50.120",
       "Let's not move the date twice — I'd rather cut scope than lose the launch momentum."},
      {"sample-seg-07", 250, 300, "10:19:40.120", "Agreed. The revised budget is the gating item for finance this week."},
      {"sample-seg-08", 360, 410, "10:21:30.120",
       "On vendors: they confirmed capacity but want the date in writing before Thursday."},
      {"sample-seg-09", 415, 470, "10:22:25.120", "Marketing needs the final copy to lock the hero and the pricing page."},
      {"sample-seg-10", 480, 540, "10:23:30.120",
       "Who owns the vendor confirmation so it doesn't fall through the cracks?"},
      {"sample-seg-11", 545, 600, "10:24:35.120", "Rusko can own it. I'll take the copy hand-off with design."},
      {"sample-seg-12", 720, 770, "10:27:30.120",
       "Good. So March 21, pending vendors, budget to finance Thursday, copy by Friday."},
      {"sample-seg-13", 775, 830, "10:28:25.120", "One risk: the docs owner is still open — support flagged that."},
      {"sample-seg-14", 835, 900, "10:29:25.120", "Let's assign that after the vendor call. Thanks everyone."},
  };
  // Each row is joined into one string so that a mismatch shows the whole row at once. The times
  // are read as doubles, and a whole double such as 18.0 is formatted as 18, which lets it match
  // the integers in the expected table.
  auto rows = pool().query_all(
      "SELECT id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, created_at, "
      "updated_at, updated_by, rev, workspace_id FROM transcripts ORDER BY audio_start_time",
      [](const sql::Row& r) { return r.get<std::string>(0).value() + "|" + r.get<std::string>(1).value() + "|" +
                                     r.get<std::string>(2).value() + "|" + r.get<std::string>(3).value() + "|" +
                                     fmt::format("{}|{}|{}", r.get<double>(4).value(), r.get<double>(5).value(),
                                                 r.get<double>(6).value()) +
                                     "|" + r.get<std::string>(7).value() + "|" + r.get<std::string>(8).value() + "|" +
                                     r.get<std::string>(9).value() + "|" + std::to_string(r.get<int>(10).value()) +
                                     "|" + r.get<std::string>(11).value(); });
  ASSERT_TRUE(rows) << rows.error().text();
  // This has to stop the test on a difference, because the loop indexes the rows by the positions
  // of the expected table.
  ASSERT_EQ(rows->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    // The duration is not in the table but derived: sample-seg-02 runs from 20 to 52, so its row
    // holds 20|52|32. Only the timestamp moves with the segment; created_at and updated_at stay at
    // the seeding time for every row.
    EXPECT_EQ((*rows)[i], fmt::format("{}|meeting-sample-0001|{}|2026-07-02T{}+00:00|{}|{}|{}|{}|{}|local-user|1|local",
                                      e.id, e.text, e.stamp, e.start, e.end, e.end - e.start, t_text_, t_text_));
  }

  // The structured summary, byte for byte.
  const std::string sections =
      R"([{"title":"Overview","blocks":[)"
      R"({"id":"sample-b1","type":"text","content":"The team agreed to move the Q3 launch to March 21, pending vendor confirmation.","source_chunk_id":"sample-seg-01","status":"approved"},)"
      R"({"id":"sample-b2","type":"text","content":"Design is blocked on the final launch copy until Friday, the real deadline.","source_chunk_id":"sample-seg-02","status":"approved"},)"
      R"({"id":"sample-b3","type":"text","content":"The revised budget goes to finance before Thursday's review.","source_chunk_id":"sample-seg-03","status":"edited","original_content":"Budget to finance."},)"
      R"({"id":"sample-b4","type":"text","content":"Onboarding will slip one week rather than ship the old flow to new users.","source_chunk_id":"sample-seg-01","status":"draft"}]},)"
      R"({"title":"Decisions","blocks":[)"
      R"({"id":"sample-b5","type":"bullet","content":"Launch moved to March 21 (pending vendor sign-off).","source_chunk_id":"sample-seg-12","status":"approved"},)"
      R"({"id":"sample-b6","type":"bullet","content":"Weekly check-in moved to Thursday.","source_chunk_id":"sample-seg-04","status":"approved"},)"
      R"({"id":"sample-b7","type":"bullet","content":"Cut scope before moving the date a second time.","source_chunk_id":"sample-seg-06","status":"approved"}]},)"
      R"({"title":"Risks & open questions","blocks":[)"
      R"({"id":"sample-b8","type":"text","content":"Docs must land two days before the public date — owner still open.","source_chunk_id":"sample-seg-13","status":"draft"}]}])";
  // In SQLite, joining NULL with || makes the whole result NULL, so the columns expected to be
  // NULL go through IFNULL and show up as the word NULL.
  auto summary = pool().query_one(
      "SELECT id || '|' || meeting_id || '|' || status || '|' || IFNULL(model, 'NULL') || '|' || "
      "IFNULL(template_id, 'NULL') || '|' || generated_at || '|' || created_at || '|' || updated_at || '|' || "
      "updated_by || '|' || rev, sections FROM summaries",
      [](const sql::Row& r) { return std::make_pair(r.get<std::string>(0).value(), r.get<std::string>(1).value()); });
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->first, "summary-sample-0001|meeting-sample-0001|draft|NULL|NULL|" + t_text_ + "|" + t_text_ +
                                "|" + t_text_ + "|local-user|1");
  // The comparison is on text and not on parsed JSON, so key order, spacing and unescaped
  // characters count. Note that original_content appears only on the edited block; the other
  // blocks leave the key out instead of storing null.
  EXPECT_EQ(summary->second, sections);

  // The action items, by position.
  auto items = pool().query_all(
      "SELECT id || '|' || text || '|' || IFNULL(assignee, 'NULL') || '|' || due || '|' || status || '|' || "
      "source_chunk_id || '|' || position || '|' || created_at || '|' || updated_by || '|' || rev "
      "FROM action_items ORDER BY position",
      [](const sql::Row& r) { return r.get<std::string>(0).value(); });
  ASSERT_TRUE(items) << items.error().text();
  // The ending shared by all four rows: created_at, updated_by and rev.
  const std::string tail = "|" + t_text_ + "|local-user|1";
  // Positions count from 0. The last item has no assignee, which is stored as NULL and not as an
  // empty string.
  EXPECT_EQ(*items, (std::vector<std::string>{
                        "sample-action-01|Send the revised budget to finance.|Talvo|Thu|approved|sample-seg-03|0" + tail,
                        "sample-action-02|Confirm the new launch date with vendors in writing.|Rusko|This "
                        "week|draft|sample-seg-08|1" + tail,
                        "sample-action-03|Finalize the launch copy with design.|Ilka|Fri|draft|sample-seg-02|2" + tail,
                        "sample-action-04|Assign an owner for the docs / support hand-off.|NULL|After vendor "
                        "call|draft|sample-seg-13|3" + tail,
                    }));

  // The finished summary and its markdown, line for line.
  const std::string markdown =
      "## Overview\n"
      "\n"
      "The team agreed to move the Q3 launch to March 21, pending vendor confirmation.\n"
      "\n"
      "Design is blocked on the final launch copy until Friday, the real deadline.\n"
      "\n"
      "## Decisions\n"
      "- Launch moved to March 21 (pending vendor sign-off).\n"
      "- Weekly check-in moved to Thursday.\n"
      "- Cut scope before moving the date a second time.\n"
      "\n"
      "## Action items\n"
      "- Send the revised budget to finance. — Talvo (due: Thu)\n"
      "- Confirm the new launch date with vendors in writing. — Rusko (due: This week)\n"
      "- Finalize the launch copy with design. — Ilka (due: Fri)\n"
      "- Assign an owner for the docs / support hand-off. (due: After vendor call)";
  // The markdown above leaves out every block that is not approved: sample-b3 is edited and
  // sample-b4 a draft, so neither appears, and the third section vanishes with its only block.
  // Action items are not filtered this way, as three of the four listed are drafts.
  auto process = pool().query_one(
      "SELECT meeting_id || '|' || status || '|' || created_at || '|' || updated_at || '|' || start_time || '|' || "
      "end_time || '|' || chunk_count || '|' || processing_time || '|' || updated_by || '|' || rev, result "
      "FROM summary_processes",
      [](const sql::Row& r) { return std::make_pair(r.get<std::string>(0).value(), r.get<std::string>(1).value()); });
  ASSERT_TRUE(process) << process.error().text();
  // Start and end are the same moment, so the processing time is zero; it prints as 0.0 because
  // SQLite renders a REAL that way when joining text.
  EXPECT_EQ(process->first, "meeting-sample-0001|completed|" + t_text_ + "|" + t_text_ + "|" + t_text_ + "|" +
                                t_text_ + "|1|0.0|local-user|1");
  // The result column is a JSON object with the markdown under one key, in the compact form of
  // dump(), where each line break becomes an escape.
  EXPECT_EQ(process->second, nlohmann::json({{"markdown", markdown}}).dump());

  // The segments are indexed for search in the same transaction.
  EXPECT_EQ(count("transcript_search_documents"), 14);
  // The word stands in segments 04, 08 and 12. Segments 10 and 14 say only "vendor", so a count of
  // 3 also shows that the index matches whole words without reducing them to a stem.
  auto hits = pool().query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM transcript_search_fts WHERE transcript_search_fts MATCH 'vendors'");
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(*hits, 3);
}

TEST_F(SampleMeetingTest, APresentSampleIsNotSeededAgainUnlessItWasDeleted) {
  ASSERT_TRUE(seed_sample_meeting(pool(), ctx_));
  // The skip is logged at debug level, so the capture has to ask for it. It is created after the
  // first seeding and therefore sees only the second call.
  log::Capture capture(log::Level::Debug);
  ASSERT_TRUE(seed_sample_meeting(pool(), ctx_));
  EXPECT_EQ(dbtest::count_lines(capture, "DEBUG app_lib::database::sample_meeting: sample meeting already present; "
                                         "skipping seed meeting_id=meeting-sample-0001"),
            1u);
  EXPECT_EQ(count("meetings"), 1);
  EXPECT_EQ(count("transcripts"), 14);

  // Soft-deleted: still present.
  ASSERT_TRUE(pool().execute("UPDATE meetings SET deleted_at = updated_at"));
  // The presence check must look at the row itself and not at whether the meeting is visible,
  // otherwise a sample the user deleted would come back.
  ASSERT_TRUE(seed_sample_meeting(pool(), ctx_));
  EXPECT_EQ(count("meetings"), 1);

  // Removed: seeded again.
  ASSERT_TRUE(pool().execute("DELETE FROM meetings"));
  // Deleting the meeting must take its segments along, because the next seeding writes rows with
  // the same fixed ids.
  ASSERT_EQ(count("transcripts"), 0);
  ASSERT_TRUE(seed_sample_meeting(pool(), ctx_));
  EXPECT_EQ(count("meetings"), 1);
  EXPECT_EQ(count("transcripts"), 14);
  // Four and not eight: the old action items went with the meeting as well.
  EXPECT_EQ(count("action_items"), 4);
}

// The trigger refuses one segment in the middle of the fourteen, so rows written earlier in the
// same seeding have to be rolled back.
TEST_F(SampleMeetingTest, AFailureMidwayLeavesNoSampleRowAndNamesTheStep) {
  ASSERT_TRUE(pool().execute(
      "CREATE TRIGGER refuse_fifth BEFORE INSERT ON transcripts WHEN NEW.id = 'sample-seg-05' "
      "BEGIN SELECT RAISE(ABORT, 'segment refused'); END"));
  auto seeded = seed_sample_meeting(pool(), ctx_);
  ASSERT_FALSE(seeded);
  // The error reads from the outside in: the step with the id of the segment, then the database
  // layer, then the text raised by the trigger.
  EXPECT_EQ(seeded.error().long_form(),
            "inserting sample transcript segment sample-seg-05: error returned from database: segment refused");
  // The search documents belong to the list because indexing shares the transaction. A query that
  // fails counts as -1 and so fails here too.
  for (const char* table : {"meetings", "transcripts", "summaries", "action_items", "summary_processes",
                            "transcript_search_documents"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
}

TEST(SampleSummaryMarkdown, HeadingsAndSectionsWithoutApprovedBlocks) {
  // One section has nothing approved, the other mixes approved headings with a rejected bullet.
  const std::vector<SampleSection> sections = {
      {"Only drafts", {{"b1", "text", "draft", "s", "left out", std::nullopt}}},
      {"Mixed",
       {{"b2", "heading1", "approved", "s", "Top", std::nullopt},
        {"b3", "heading2", "approved", "s", "Sub", std::nullopt},
        {"b4", "bullet", "rejected", "s", "gone", std::nullopt}}},
  };
  // "Only drafts" loses even its title, and the rejected bullet leaves no trace. A heading1 block
  // becomes "# Top" and a heading2 block "## Sub", set apart by blank lines with none left at the
  // end. With no action items, their heading is missing too.
  EXPECT_EQ(sample_summary_markdown(sections, {}), "## Mixed\n\n# Top\n\n## Sub");
  EXPECT_EQ(sample_summary_markdown({}, {}), "");
}

}  // namespace
}  // namespace pelko::database
