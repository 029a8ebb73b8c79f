/*
 * Tests how generated summary drafts are stored and read back, alone and together with action
 * items. A write first checks that every cited segment belongs to a live meeting of the workspace,
 * then checks again inside the transaction, and only then replaces the meeting's single row and
 * raises its revision. Most tests store one good draft, provoke a refusal and compare the row with
 * what it was before. StatementTrace lets some of them count statements or delete a row just as
 * the transaction begins.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/statement_trace.hpp"
#include "database/repositories/summary_draft.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/log.hpp"

namespace pelko::database::repositories {
namespace {

using records::AppliedRule;
using records::BlockType;
using records::DraftBlock;
using records::DraftSection;
using Repo = SummaryDraftRepository;

// Every test starts with a meeting of four segments in a_. The helpers upsert() and draft() work
// on meeting_, so a test that assigns another meeting to it redirects both.
class SummaryDraftRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    meeting_ = new_meeting(4);
    segment_ids_ = segment_ids_of(meeting_);
  }

  std::string new_meeting(int segment_count) {
    return TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(segment_count), std::nullopt).value();
  }
  // One section whose blocks cite `sources` in order.
  static std::vector<records::DraftSection> citing(const std::vector<std::string>& sources) {
    // Block i cites sources[i]: {"x", "y"} gives b0 "point 0" citing x and b1 "point 1" citing y.
    // Repeated ids are kept, which the tests of duplicate citations rely on.
    records::DraftSection section{"Notes", {}};
    for (std::size_t i = 0; i < sources.size(); ++i) {
      section.blocks.push_back({fmt::format("b{}", i), records::BlockType::Bullet, fmt::format("point {}", i), sources[i],
                                records::BlockStatus::Draft, std::nullopt});
    }
    return {section};
  }
  // Model and template are fixed here, so two calls differ only in the sections and the rules.
  Result<std::string> upsert(const std::vector<records::DraftSection>& sections,
                                       const std::vector<records::AppliedRule>& rules = {}) {
    return Repo::upsert_draft(pool(), a_, meeting_, sections, std::string("llama3"), std::string("standard"), rules);
  }
  SummaryDraft draft() {
    auto d = Repo::get_draft(pool(), a_, meeting_);
    EXPECT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d && *d);
    // On a failed or empty read an empty draft is returned. The test has then already failed, but
    // it goes on without dereferencing a missing value.
    return d && *d ? **d : SummaryDraft{};
  }
  std::string quoted() const { return "'" + meeting_ + "'"; }

  std::string meeting_;
  std::vector<std::string> segment_ids_;
};

TEST_F(SummaryDraftRepositoryTest, AFirstDraftIsInsertedAndReadBack) {
  const auto sections = citing({segment_ids_[0], segment_ids_[1]});
  const std::vector<records::AppliedRule> rules{{"r1", "Say customer", "global"}};
  // A capture sees only what is logged while it exists, so it has to be created before the write.
  log::Capture capture;
  auto id = upsert(sections, rules);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(capture.contains("persisted structured summary draft"));

  const SummaryDraft d = draft();
  EXPECT_EQ(d.id, *id);
  EXPECT_EQ(d.meeting_id, meeting_);
  EXPECT_EQ(d.status, records::SummaryStatus::Draft);
  EXPECT_EQ(d.model, std::string("llama3"));
  EXPECT_EQ(d.template_id, std::string("standard"));
  EXPECT_EQ(d.sections, sections);
  EXPECT_EQ(d.applied_rules, rules);
  // Revisions start at 1; the later tests count from this.
  EXPECT_EQ(d.rev, 1);
  EXPECT_FALSE(d.approved_at);
  ASSERT_TRUE(d.generated_at);
  // One time is taken for the whole insert, so the three time columns are equal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE workspace_id = 'local' AND updated_by = 'local-user' AND "
                  "created_at = updated_at AND generated_at = created_at"),
            1);
  // Compared as text with the writer's own output, because reading back alone would not show a
  // difference in how the JSON is stored.
  EXPECT_EQ(text("SELECT sections FROM summaries"), records::write_sections(sections).value());

  // No rule applied is "[]", never NULL; an empty draft is valid.
  ASSERT_TRUE(Repo::upsert_draft(pool(), a_, meeting_, {}, std::nullopt, std::nullopt, {}));
  // "[]" records that the rules are known and that none applied. NULL is kept for rows where this
  // was not recorded, as the read of a NULL column further down shows.
  EXPECT_EQ(text("SELECT applied_rules FROM summaries"), std::string("[]"));
  EXPECT_EQ(text("SELECT sections FROM summaries"), std::string("[]"));
  const SummaryDraft empty = draft();
  EXPECT_TRUE(empty.sections.empty());
  EXPECT_EQ(empty.applied_rules, std::vector<records::AppliedRule>{});
  // The second write passed no model, and the "llama3" of the first is gone: an absent value
  // overwrites the stored one.
  EXPECT_FALSE(empty.model);
}

TEST_F(SummaryDraftRepositoryTest, AGeneratorNeverStoresReviewState) {
  auto sections = citing({segment_ids_[0], segment_ids_[1], segment_ids_[2]});
  // The three blocks carry a status only, an original text only, and both. Each counts once, which
  // makes the 3 in the expected log line.
  sections[0].blocks[0].status = records::BlockStatus::Approved;
  sections[0].blocks[1].original_content = "model text";
  sections[0].blocks[2].status = records::BlockStatus::Rejected;
  sections[0].blocks[2].original_content = "model text";
  log::Capture capture;
  ASSERT_TRUE(upsert(sections));

  bool warned = false;
  for (const auto& r : capture.records()) {
    // Other records may be logged too, so the loop looks for the message first and checks level,
    // target and fields only on that record.
    if (r.message != "upsert_draft ignored producer-supplied human-review state") continue;
    warned = true;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "app_lib::database::repositories::summary_draft");
    EXPECT_EQ(r.format(), "WARN app_lib::database::repositories::summary_draft: upsert_draft ignored "
                          "producer-supplied human-review state meeting_id=" + meeting_ + " forced_to_draft=3");
  }
  // Without this the loop would pass even if no warning had been logged at all.
  EXPECT_TRUE(warned);
  for (const auto& block : draft().sections[0].blocks) {
    EXPECT_EQ(block.status, records::BlockStatus::Draft);
    EXPECT_FALSE(block.original_content);
  }
}

TEST_F(SummaryDraftRepositoryTest, RegenerationRewritesTheRowInPlace) {
  const std::string id = upsert(citing({segment_ids_[0]})).value();
  // Must survive every regeneration, which shows that the row is updated and not replaced by a new
  // one.
  const auto created = text("SELECT created_at FROM summaries");
  struct Case {
    const char* name;
    // The SET part of an UPDATE, put into the statement as it stands.
    const char* state;  // what review (or a soft delete) left on the row
  };
  const Case cases[] = {
      {"an approved summary returns to draft",
       "status = 'approved', approved_at = '2026-01-01T00:00:00+00:00', approved_by = 'local-user'"},
      {"a soft-deleted summary is revived", "deleted_at = '2026-01-01T00:00:00+00:00'"},
  };
  for (const auto& c : cases) {
    // The revision is raised along with the state, as a real change of the row would do, so the
    // upsert has to continue from the stored number.
    exec(fmt::format("UPDATE summaries SET {}, rev = rev + 1", c.state));
    const std::int64_t rev = count("SELECT rev FROM summaries");
    // Only the soft-deleted case has "soft" in its name. For that one the draft must first be
    // invisible, or its revival below would prove nothing.
    if (std::string(c.name).find("soft") != std::string::npos) {
      EXPECT_FALSE(Repo::get_draft(pool(), a_, meeting_).value()) << c.name;
    }
    const auto sections = citing({segment_ids_[1], segment_ids_[2]});
    // The id stays the same, so whatever refers to the summary by id still finds it.
    EXPECT_EQ(upsert(sections).value(), id) << c.name;
    const SummaryDraft d = draft();
    EXPECT_EQ(d.status, records::SummaryStatus::Draft) << c.name;
    EXPECT_FALSE(d.approved_at) << c.name;
    EXPECT_FALSE(d.approved_by) << c.name;
    // The first upsert gives 1, the review 2 and the regeneration 3. In the second case the soft
    // delete gives 4 and the revival 5.
    EXPECT_EQ(d.rev, rev + 1) << c.name;
    EXPECT_EQ(d.sections, sections) << c.name;
    EXPECT_EQ(text("SELECT created_at FROM summaries"), created) << c.name;
    // One live row after each case, so reviving did not add a second summary for the meeting.
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE deleted_at IS NULL"), 1) << c.name;
  }
}

TEST_F(SummaryDraftRepositoryTest, RefusedWritesLeaveThePreviousDraft) {
  const auto kept = citing({segment_ids_[0]});
  ASSERT_TRUE(upsert(kept));
  const std::string other_meeting = new_meeting(1);
  // A real segment of the same workspace but of another meeting, so only the check on the meeting
  // can refuse it.
  const std::string foreign = segment_ids_of(other_meeting)[0];
  // Segment 3 still has its row. It stops counting as a source only because deleted_at is set.
  exec("UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + segment_ids_[3] + "'");

  struct Case {
    const char* name;
    std::vector<std::string> sources;
    // The number of distinct ids that do not resolve, not the number of blocks citing them.
    std::size_t unresolved;
  };
  // Distinct ids are counted: "x" cited by five blocks is 1. In the last case x, y, the foreign
  // segment and the deleted one make 4, while segment_ids_[2] resolves and is not counted.
  const Case cases[] = {
      {"another meeting's segment", {segment_ids_[0], foreign}, 1},
      {"a soft-deleted segment", {segment_ids_[3]}, 1},
      {"an unknown id", {"transcript-missing", segment_ids_[1]}, 1},
      {"one bad segment cited five times counts once",
       {"x", "x", segment_ids_[1], "x", "x", "x"}, 1},
      {"three distinct bad ids", {"x", "y", foreign, segment_ids_[3], segment_ids_[2]}, 4},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged for the case before cannot satisfy the check.
    log::Capture capture;
    auto r = upsert(citing(c.sources));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message(),
              fmt::format("{} source_chunk_id reference(s) do not resolve to transcript segments of this meeting in "
                          "this workspace",
                          c.unresolved))
        << c.name;
    EXPECT_TRUE(capture.contains(fmt::format(
        "source_chunk_id validation failed: cited segment(s) not found in this workspace meeting_id={} unresolvable={}",
        meeting_, c.unresolved)))
        << c.name;
    EXPECT_EQ(draft().sections, kept) << c.name;
    // The revision is checked besides the sections, because a rewrite with equal sections would
    // otherwise go unseen.
    EXPECT_EQ(draft().rev, 1) << c.name;
  }

  // The meeting of another workspace, and a soft-deleted meeting.
  auto elsewhere = Repo::upsert_draft(pool(), b_, meeting_, kept, std::nullopt, std::nullopt, {});
  // The workspace is the first obstacle here: the cited segment is valid, but b_ does not own the
  // meeting.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "meeting not found in this workspace");
  exec("UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = " + quoted());
  auto deleted = upsert(kept);
  ASSERT_FALSE(deleted);
  // A deleted meeting gives the same error as one that does not exist in the workspace, so the
  // caller cannot tell the two apart.
  EXPECT_EQ(deleted.error(), records::meeting_not_found());
  EXPECT_EQ(count("SELECT rev FROM summaries"), 1);

  // Text that cannot be written as JSON is refused before anything is written.
  exec("UPDATE meetings SET deleted_at = NULL WHERE id = " + quoted());
  auto bad = citing({segment_ids_[0]});
  // The byte 0xFF cannot occur in UTF-8, so the title cannot be written as JSON and the error
  // comes from the serializer.
  bad[0].title = "bad \xff";
  auto unwritable = upsert(bad);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("summary sections payload failed to (de)serialize: "))
      << unwritable.error();
  // Still 1 after the refused segments, the wrong workspace, the deleted meeting and the
  // unwritable text.
  EXPECT_EQ(count("SELECT rev FROM summaries"), 1);
}

// 1,201 distinct cited segments are checked in three statements of 500, 500
// and 201 ids, every id bound exactly once.
TEST_F(SummaryDraftRepositoryTest, SourceChecksBindAtMost500IdsPerStatement) {
  // Replaces the fixture's meeting, so that the upsert below also goes to the large one.
  meeting_ = new_meeting(1201);
  const auto ids = segment_ids_of(meeting_);
  ASSERT_EQ(ids.size(), 1201u);
  const std::set<std::string> wanted(ids.begin(), ids.end());

  std::vector<int> batch_sizes;
  std::map<std::string, int> bound;
  // Picks out quoted segment ids. The other values bound in the statement do not begin with
  // "transcript-" and so are not counted.
  const std::regex id_pattern("'(transcript-[0-9a-f-]{36})'");
  // The trace lives only inside this lambda. It is removed before the checks, so later statements
  // are not recorded.
  auto resolved = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      if (!s.sql.starts_with("SELECT t.id FROM transcripts t")) return;
      // Three placeholders are not segment ids, so a full batch of 500 ids shows up as 503
      // parameters.
      batch_sizes.push_back(s.parameters - 3);
      // The expanded text has the bound values written in as quoted literals, which is how the ids
      // can be read without access to the bindings.
      for (std::sregex_iterator it(s.expanded.begin(), s.expanded.end(), id_pattern), end; it != end; ++it) {
        // Group 1 is the id without its quotes.
        ++bound[(*it)[1]];
      }
    });
    return Repo::resolvable_source_ids(pool(), a_, meeting_, wanted);
  }();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, wanted);
  // 500 + 500 + 201 = 1201. The order counts as well: the short batch comes last.
  EXPECT_EQ(batch_sizes, (std::vector<int>{500, 500, 201}));
  EXPECT_EQ(bound.size(), 1201u);
  // Together with the size above this means that each id was bound, and none of them twice.
  EXPECT_TRUE(std::all_of(bound.begin(), bound.end(), [](const auto& kv) { return kv.second == 1; }));

  // The same ids through a whole draft; nothing at all for an empty set.
  std::vector<std::string> cited(ids.begin(), ids.end());
  EXPECT_TRUE(upsert(citing(cited)));
  batch_sizes.clear();
  {
    // No filter on the text here: a statement of any kind would fail the check below, so an empty
    // set must be answered without going to the database.
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) { batch_sizes.push_back(s.parameters); });
    EXPECT_TRUE(Repo::resolvable_source_ids(pool(), a_, meeting_, {}).value().empty());
  }
  EXPECT_TRUE(batch_sizes.empty());
}

// The checks before the transaction can be overtaken: a deletion between
// them and the write must still refuse the write, found by the re-checks
// that run under the write lock.
TEST_F(SummaryDraftRepositoryTest, ADeletionBetweenThePreCheckAndTheWriteIsRefusedInside) {
  const auto kept = citing({segment_ids_[0]});
  ASSERT_TRUE(upsert(kept));
  // The state that every case must leave untouched, including the time of generation.
  const SummaryDraft before = draft();

  struct Case {
    const char* name;
    std::vector<std::string> sources;
    // SQL that a second connection runs in the gap between the first check and the write.
    std::string deletion;
    Error error;
    const char* log;
  };
  // Segment 3 is cited in every case and is never deleted. Each case thus has one good source, and
  // the error can come only from the row that was removed.
  const std::string& s1 = segment_ids_[1];
  const std::string& s2 = segment_ids_[2];
  const std::string& s3 = segment_ids_[3];
  // The first case cites s1 twice and still expects 1, so the check under the lock counts distinct
  // ids just like the one before it.
  const Case cases[] = {
      {"segment deleted", {s1, s3, s1}, "DELETE FROM transcripts WHERE id = '" + s1 + "'",
       records::unresolved_sources(1), "upsert_draft refused after acquiring write transaction: source inactive"},
      {"segment soft-deleted", {s3, s2}, "UPDATE transcripts SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + s2 + "'",
       records::unresolved_sources(1), "upsert_draft refused after acquiring write transaction: source inactive"},
      {"meeting soft-deleted", {s3}, "UPDATE meetings SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = " + quoted(),
       records::meeting_not_found(), "upsert_draft refused after acquiring write transaction: meeting inactive"},
  };
  for (const auto& c : cases) {
    const auto sections = citing(c.sources);
    // The hook acts on the first BEGIN only; without the flag it would delete again on a later
    // one.
    bool deleted = false;
    log::Capture capture;
    auto r = [&] {
      StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
        // A plain BEGIN is deferred in SQLite and takes no lock yet. That is why another
        // connection can still delete here, after the pre-check has passed and before the write
        // lock is held.
        if (s.sql != "BEGIN" || deleted) return;
        // Another connection deletes, as the user's own command would.
        auto other = pool().acquire();
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->execute(c.deletion));
        deleted = true;
      });
      // Runs while the trace is alive. The hook fires inside this call.
      return upsert(sections);
    }();
    // Shows that the gap was really hit. If no statement read exactly "BEGIN", the deletion would
    // never run and the rest of the case would test nothing.
    ASSERT_TRUE(deleted) << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The log text separates this refusal from that of the pre-check, which returns the same
    // error.
    EXPECT_TRUE(capture.contains(c.log)) << c.name;
    EXPECT_FALSE(capture.contains("persisted structured summary draft")) << c.name;
    // Undoes the third case so that the draft is compared on a live meeting; for the other two it
    // changes nothing. Deleted segments stay deleted, which is why the first two cases each remove
    // a different one.
    exec("UPDATE meetings SET deleted_at = NULL WHERE id = " + quoted());
    const SummaryDraft after = draft();
    EXPECT_EQ(after.sections, before.sections) << c.name;
    EXPECT_EQ(after.rev, before.rev) << c.name;
    EXPECT_EQ(after.generated_at, before.generated_at) << c.name;
  }
}

TEST_F(SummaryDraftRepositoryTest, StoredDraftsThatCannotBeReadFailTheRead) {
  ASSERT_TRUE(upsert(citing({segment_ids_[0]})));
  // 200 arrays, one inside the other, well past the limit of 128 levels.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  struct Case {
    const char* name;
    std::string column;
    // Goes into the UPDATE as it stands, so text values bring their own quotes.
    std::string value;  // SQL
    std::string_view begins;  // the error message's opening words
  };
  constexpr std::string_view kUnknownStatus = "unknown status token in database: ";
  constexpr std::string_view kPayload = "summary sections payload failed to (de)serialize: ";
  constexpr std::string_view kDatabase = "database error: ";
  // Has no status on purpose; it is used at the end for a block that must read as a draft.
  const std::string block = R"({"id":"a","type":"text","content":"x","source_chunk_id":"s"})";
  const std::vector<Case> cases{
      {"status with a capital A", "status", "'Approved'", kUnknownStatus},
      {"sections not JSON", "sections", "'not json'", kPayload},
      {"data after the array", "sections", "'[] []'", kPayload},
      {"a key given twice", "sections", R"('[{"title":"a","title":"b","blocks":[]}]')", kPayload},
      {"nested deeper than 128 levels", "sections",
       "'[{\"title\":\"t\",\"blocks\":[],\"x\":" + deep + "}]'", kPayload},
      {"a capitalised block type", "sections",
       R"('[{"title":"t","blocks":[{"id":"a","type":"Heading1","content":"x","source_chunk_id":"s"}]}]')",
       kPayload},
      {"applied rules not JSON", "applied_rules", "'{'", kPayload},
      {"rev not an integer", "rev", "'one'", kDatabase},
  };
  for (const auto& c : cases) {
    // quote() returns the value as an SQL literal, so text and numbers can both be put back
    // unchanged after the case.
    const auto old = text("SELECT quote(" + c.column + ") FROM summaries").value();
    exec(fmt::format("UPDATE summaries SET {} = {}", c.column, c.value));
    auto r = Repo::get_draft(pool(), a_, meeting_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.begins)) << c.name << ": " << r.error();
    // Restored at once, so each read fails because of one column and not because of damage left by
    // an earlier case.
    exec(fmt::format("UPDATE summaries SET {} = {}", c.column, old));
  }
  // A normal read after all the restores confirms that the failures came from the planted values.
  const auto status = Repo::get_draft(pool(), a_, meeting_);
  ASSERT_TRUE(status);

  exec("UPDATE summaries SET status = 'Approved'");
  // The message repeats the stored token, with its capital A.
  EXPECT_EQ(Repo::get_draft(pool(), a_, meeting_).error().message(), "unknown status token in database: Approved");
  exec("UPDATE summaries SET status = 'draft'");

  // Nesting of exactly 128 levels, a block without a status, a null
  // original_content and rules recorded as NULL all read.
  std::string deepest = R"([{"title":"t","blocks":[)" + block + R"(,{"id":"b","type":"text","content":"y",)"
                        R"("source_chunk_id":"s","original_content":null}],"x":)" + std::string(126, '[') +
                        std::string(126, ']') + "}]";
  // The outer array is level 1, the section object level 2, and 126 arrays inside "x" make 128,
  // which is still accepted. The case above adds 200 arrays to the same two levels.
  exec("UPDATE summaries SET sections = '" + deepest + "', applied_rules = NULL");
  const SummaryDraft d = draft();
  ASSERT_EQ(d.sections.size(), 1u);
  // A missing status is read as Draft, so a block stored without one does not pass for reviewed.
  EXPECT_EQ(d.sections[0].blocks[0].status, records::BlockStatus::Draft);
  EXPECT_FALSE(d.sections[0].blocks[1].original_content);
  // NULL comes back as no value, while "[]" comes back as an empty list.
  EXPECT_FALSE(d.applied_rules);
}

TEST_F(SummaryDraftRepositoryTest, OtherWorkspacesAndMissingRowsReadAsNone) {
  EXPECT_FALSE(Repo::get_draft(pool(), a_, meeting_).value());
  ASSERT_TRUE(upsert(citing({segment_ids_[0]})));
  EXPECT_FALSE(Repo::get_draft(pool(), b_, meeting_).value());
  // For a foreign workspace no id resolves, and this call reports that as an empty set.
  EXPECT_TRUE(Repo::resolvable_source_ids(pool(), b_, meeting_, {segment_ids_[0]}).value().empty());
  // The same lack of a match is an error from this call, counting both ids. The same meeting and
  // ids pass for a_ below, so only the workspace differs.
  auto validated = Repo::validate_source_chunk_ids(pool(), b_, meeting_, {segment_ids_[0], segment_ids_[1]});
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error(), records::unresolved_sources(2));
  EXPECT_TRUE(Repo::validate_source_chunk_ids(pool(), a_, meeting_, {segment_ids_[0], segment_ids_[1]}));
}

}  // namespace
}  // namespace pelko::database::repositories

namespace pelko::database::repositories {
namespace {

// A generation's draft and action items are stored together or not at all.
class StoreGeneratedTest : public SummaryDraftRepositoryTest {
 protected:
  // A braced list is evaluated from left to right, so the text "Do ..." is built from source
  // before source is moved from. Changing that order would leave the text without its id.
  static ActionItemDraft item(std::string id, std::string source) {
    return {std::move(id), "Do " + source, std::move(source), std::nullopt, std::nullopt, records::BlockStatus::Draft};
  }
  // Sections and items go down in a single call, since the two must be committed or refused as
  // one.
  Result<std::string> store(const std::vector<records::DraftSection>& sections,
                                      const std::vector<ActionItemDraft>& items) {
    return Repo::store_generated(pool(), a_, meeting_, sections, std::string("llama3"), std::string("standard"), {},
                                 items);
  }
  // The ids in the order the repository lists them; the tests compare that order too.
  std::vector<std::string> live_item_ids() {
    std::vector<std::string> ids;
    const auto items = ActionItemRepository::list_for_meeting(pool(), a_, meeting_);
    EXPECT_TRUE(items);
    // A failed listing becomes an empty vector after the failure has been noted, so the loop does
    // not touch a missing value.
    for (const auto& i : items.value_or(std::vector<ActionItem>{})) ids.push_back(i.id);
    return ids;
  }
};

TEST_F(StoreGeneratedTest, WritesTheDraftAndItsItemsTogether) {
  log::Capture capture;
  ASSERT_TRUE(store(citing({segment_ids_[0]}), {item("old0", segment_ids_[1])}));
  // Draft and items cite different segments in part: segment 0 is used only by an item. Both
  // groups of citations have to resolve.
  auto second = store(citing({segment_ids_[2], segment_ids_[3]}), {item("new0", segment_ids_[2]), item("new1", segment_ids_[0])});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(draft().sections, citing({segment_ids_[2], segment_ids_[3]}));
  EXPECT_EQ(draft().rev, 2);
  // "old0" is no longer listed: a new generation replaces the live items of the earlier one
  // instead of adding to them.
  EXPECT_EQ(live_item_ids(), (std::vector<std::string>{"new0", "new1"}));
  EXPECT_TRUE(capture.contains("persisted action item drafts meeting_id=" + meeting_ + " inserted=2"));
}

TEST_F(StoreGeneratedTest, AnyRefusalOrFailureKeepsTheEarlierDraftAndItems) {
  ASSERT_TRUE(store(citing({segment_ids_[0]}), {item("old0", segment_ids_[1])}));
  const SummaryDraft before = draft();
  // Cites a live segment, so the sections are valid in all three attempts and each refusal is
  // caused by an item.
  const auto fresh = citing({segment_ids_[2]});

  // An item citing a segment that does not resolve refuses the draft too.
  auto unresolved = store(fresh, {item("n0", "transcript-missing")});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), records::unresolved_sources(1));

  // A failing item insert (two items with one id) rolls the draft row back.
  auto failed = store(fresh, {item("dup", segment_ids_[2]), item("dup", segment_ids_[3])});
  ASSERT_FALSE(failed);
  // A duplicate id is found by the database during the insert, so the kind is Database and not the
  // InvalidData of an unresolved source. By then a transaction is open and has to be rolled back.
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(failed.error().message().starts_with("database error: ")) << failed.error();

  // A segment an item cites is deleted between the check and the write.
  bool deleted = false;
  // The same trick as in the draft test, but the deleted segment is cited by an item alone, so the
  // check under the lock must cover items as well.
  auto raced = [&] {
    StatementTrace trace(pool(), [&](const StatementTrace::Statement& s) {
      if (s.sql != "BEGIN" || deleted) return;
      auto other = pool().acquire();
      ASSERT_TRUE(other);
      ASSERT_TRUE((*other)->execute("DELETE FROM transcripts WHERE id = '" + segment_ids_[3] + "'"));
      deleted = true;
    });
    return store(fresh, {item("n1", segment_ids_[3])});
  }();
  // Without the deletion this store would be a valid one, so the refusal means something only if
  // the hook ran.
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), records::unresolved_sources(1));

  // One comparison at the end serves all three attempts: a write that got through would have
  // raised the revision, and nothing lowers it again.
  const SummaryDraft after = draft();
  EXPECT_EQ(after.sections, before.sections);
  EXPECT_EQ(after.rev, before.rev);
  // The old item is still live, so the step that retires earlier items was undone or never
  // reached.
  EXPECT_EQ(live_item_ids(), (std::vector<std::string>{"old0"}));
}

}  // namespace
}  // namespace pelko::database::repositories
