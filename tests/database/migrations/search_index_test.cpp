// The transcript search index is kept by triggers; these tests drive the
// writes the application makes (insert, edit, soft delete, restore, workspace
// moves, physical deletion) and check after each that the index holds exactly
// one folded document per active segment of an active meeting of the same
// workspace, and that a search finds exactly the expected segments.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/migrations/migration.hpp"
#include "database/migrations/runner.hpp"
#include "migration_db.hpp"

namespace pelko::database::migrations {
namespace {

using testing::exec;
using testing::MigrationDb;
using testing::scalar;
using testing::strings;

// Gives each test a freshly migrated database with three meetings and reads the index back in two
// ways. The tests write only to the base tables, apart from the one that reruns the index
// migration, so what `search` finds is the work of the triggers or of that migration. `search`
// goes through the full-text table to the document table and returns segment ids, while
// `expect_index_coherent` recomputes from the base tables what both index tables should hold. Both
// fold text with the same SQL expression, which has to agree with the folding in the migration.
// Statements within a test build on each other, so their order matters.
class SearchIndex : public testing::MigratedDatabase {
 protected:
  // The base `SetUp` has to run first, because the inserts need its open connection and migrated
  // tables.
  void SetUp() override {
    MigratedDatabase::SetUp();
    // One meeting for each case a segment can fall into: m1 is active, m2 is soft-deleted, and m3
    // is active but in workspace 'other'. m1 and m2 name no workspace, and the lookups below
    // expect their segments under 'local'.
    exec(conn_, R"sql(
      INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Weekly', 'c', 'u');
      INSERT INTO meetings (id, title, created_at, updated_at, deleted_at) VALUES ('m2', 'Binned', 'c', 'u', 'd');
      INSERT INTO meetings (id, title, created_at, updated_at, workspace_id) VALUES ('m3', 'Theirs', 'c', 'u', 'other');
    )sql");
  }

  // Segment ids in `workspace` whose indexed text matches `term`, folded the way
  // the search-query builder folds it.
  std::vector<std::string> search(const std::string& workspace, const std::string& term) {
    // The inner REPLACE calls turn 'İ', 'I' and 'ı' into 'i' before LOWER runs, because SQLite's
    // built-in LOWER changes only ASCII letters and would leave 'İ' and 'ı' alone. The added
    // double quotes make the term a phrase instead of full-text query syntax. The full-text match
    // knows nothing of workspaces; the join to the document table supplies that filter. Sorting by
    // segment id lets callers compare against a fixed list.
    auto r = conn_.query_all(
        "SELECT d.source_chunk_id FROM transcript_search_fts f "
        "JOIN transcript_search_documents d ON d.id = f.rowid "
        "WHERE transcript_search_fts MATCH '\"' || LOWER(REPLACE(REPLACE(REPLACE(?1, 'İ', 'i'), 'I', 'i'), 'ı', 'i')) || '\"' "
        "AND d.workspace_id = ?2 ORDER BY 1",
        [](const sql::Row& row) { return row.get<std::string>(0); }, term, workspace);
    // A failed query throws, which fails the test; returning an empty list would pass wherever no
    // hits are expected.
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }

  // The index equals what the base tables say it should hold, row for row.
  void expect_index_coherent() {
    // The first comparison checks which segments are indexed: a missing, stale or doubled document
    // changes the list. The second checks the text and that each full-text row shares its id with
    // a document. Its join drops documents whose segment is gone, so it relies on the first
    // comparison to catch those.
    EXPECT_EQ(strings(conn_, "SELECT d.workspace_id || '/' || d.meeting_id || '/' || d.source_chunk_id "
                             "FROM transcript_search_documents d ORDER BY 1"),
              strings(conn_, "SELECT t.workspace_id || '/' || t.meeting_id || '/' || t.id FROM transcripts t "
                             "JOIN meetings m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id "
                             "WHERE t.deleted_at IS NULL AND m.deleted_at IS NULL ORDER BY 1"));
    EXPECT_EQ(strings(conn_, "SELECT rowid || ' ' || transcript FROM transcript_search_fts ORDER BY rowid"),
              strings(conn_, "SELECT d.id || ' ' || LOWER(REPLACE(REPLACE(REPLACE(t.transcript, 'İ', 'i'), 'I', 'i'), 'ı', 'i')) "
                             "FROM transcript_search_documents d JOIN transcripts t ON t.id = d.source_chunk_id ORDER BY d.id"));
  }

};

// One search and its complete expected result; an empty `hits` means nothing may be found.
struct Lookup {
  std::string workspace;
  std::string term;
  // Must be in ascending order, since `search` sorts its result and the vectors are compared
  // element by element.
  std::vector<std::string> hits;
};

// One write followed by the searches that must hold right after it. Steps share one database, so
// each starts from the state the previous ones left.
struct Step {
  const char* what;
  const char* statements;
  std::vector<Lookup> lookups;
};

TEST_F(SearchIndex, EveryWriteKeepsExactlyTheActiveSegmentsSearchable) {
  // Several segments are planted early for later steps. s5 carries workspace 'other' under the
  // 'local' meeting m1, so it stays out until m1 moves to 'other'; at that point s5 appears and
  // s1, still marked 'local', drops out. s2 stays soft-deleted throughout, which shows that
  // restoring m1 does not bring it back. Inserting or reordering steps therefore changes the
  // expected hits of those after them.
  const std::vector<Step> steps = {
      {"active segment of an active meeting",
       "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('s1', 'm1', 'İSTANBUL ofisi', '0')",
       {{"local", "istanbul", {"s1"}}, {"local", "ofisi", {"s1"}}, {"other", "istanbul", {}}}},
      {"segment inserted soft-deleted",
       "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, deleted_at) VALUES ('s2', 'm1', 'ISTANBUL deposu', '0', 'd')",
       {{"local", "deposu", {}}, {"local", "istanbul", {"s1"}}}},
      {"segment of a soft-deleted meeting",
       "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('s3', 'm2', 'ıstanbul şubesi', '0')",
       {{"local", "şubesi", {}}, {"local", "istanbul", {"s1"}}}},
      {"segment of another workspace's meeting",
       "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, workspace_id) VALUES ('s4', 'm3', 'ıstanbul merkez', '0', 'other')",
       {{"other", "istanbul", {"s4"}}, {"local", "merkez", {}}}},
      {"segment whose workspace is not its meeting's",
       "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, workspace_id) VALUES ('s5', 'm1', 'ISTANBUL sızıntı', '0', 'other')",
       {{"other", "sızıntı", {}}, {"local", "sızıntı", {}}, {"other", "istanbul", {"s4"}}}},
      {"text edited",
       "UPDATE transcripts SET transcript = 'Ankara ofisi' WHERE id = 's1'",
       {{"local", "istanbul", {}}, {"local", "ANKARA", {"s1"}}}},
      {"segment soft-deleted",
       "UPDATE transcripts SET deleted_at = 'd' WHERE id = 's1'",
       {{"local", "ankara", {}}}},
      {"segment restored",
       "UPDATE transcripts SET deleted_at = NULL WHERE id = 's1'",
       {{"local", "ankara", {"s1"}}}},
      {"meeting soft-deleted",
       "UPDATE meetings SET deleted_at = 'd' WHERE id = 'm1'",
       {{"local", "ankara", {}}}},
      {"meeting restored: its active segments only",
       "UPDATE meetings SET deleted_at = NULL WHERE id = 'm1'",
       {{"local", "ankara", {"s1"}}, {"local", "deposu", {}}, {"other", "istanbul", {"s4"}}}},
      {"soft-deleted meeting restored",
       "UPDATE meetings SET deleted_at = NULL WHERE id = 'm2'",
       {{"local", "şubesi", {"s3"}}, {"local", "İstanbul", {"s3"}}}},
      {"title changed",
       "UPDATE meetings SET title = 'Renamed', rev = rev + 1 WHERE id = 'm1'",
       {{"local", "ankara", {"s1"}}}},
      {"meeting moved to another workspace",
       "UPDATE meetings SET workspace_id = 'other' WHERE id = 'm1'",
       {{"local", "ankara", {}}, {"other", "ankara", {}}, {"other", "istanbul", {"s4", "s5"}}}},
      {"meeting moved back",
       "UPDATE meetings SET workspace_id = 'local' WHERE id = 'm1'",
       {{"local", "ankara", {"s1"}}, {"other", "istanbul", {"s4"}}}},
      {"segment moved to a meeting of another workspace",
       "UPDATE transcripts SET meeting_id = 'm3' WHERE id = 's1'",
       {{"local", "ankara", {}}, {"other", "ankara", {}}}},
      {"segment moved back",
       "UPDATE transcripts SET meeting_id = 'm1' WHERE id = 's1'",
       {{"local", "ankara", {"s1"}}}},
      {"segment deleted",
       "DELETE FROM transcripts WHERE id = 's4'",
       {{"other", "istanbul", {}}}},
      {"meeting deleted with its segments",
       "DELETE FROM meetings WHERE id = 'm2'",
       {{"local", "şubesi", {}}, {"local", "istanbul", {}}}},
  };
  for (const auto& step : steps) {
    // Names the step in every failure below, including those raised inside
    // `expect_index_coherent`, whose own lines are the same for all steps.
    SCOPED_TRACE(step.what);
    exec(conn_, step.statements);
    for (const auto& lookup : step.lookups) {
      EXPECT_EQ(search(lookup.workspace, lookup.term), lookup.hits) << lookup.workspace << ": " << lookup.term;
    }
    // The lookups only sample a few terms; this compares the whole index after each step.
    expect_index_coherent();
  }
  // The coherence check would also hold for an empty index, so the final size is pinned: only s1
  // is left, as s2 is soft-deleted, s3 and s4 are gone, and s5 does not match its meeting's
  // workspace.
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM transcript_search_documents"), 1);
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM transcript_search_fts"), 1);
}

// Stored text and search term are folded alike, so any spelling finds all four. For example
// 'ıSTANBUL' becomes 'iSTANBUL' through REPLACE and then 'istanbul' through LOWER.
TEST_F(SearchIndex, TurkishDottedAndDotlessIFindEachOther) {
  exec(conn_, R"sql(
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('dotted', 'm1', 'İSTANBUL', '0');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('plain', 'm1', 'ISTANBUL', '0');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('dotless', 'm1', 'ıstanbul', '0');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('lower', 'm1', 'istanbul', '0');
  )sql");
  // Listed in the order `search` returns ids, not in insertion order.
  const std::vector<std::string> all = {"dotless", "dotted", "lower", "plain"};
  for (const char* term : {"İSTANBUL", "ISTANBUL", "ıstanbul", "istanbul", "İstanbul", "ıSTANBUL"}) {
    EXPECT_EQ(search("local", term), all) << term;
  }
  // The segment keeps its text as written; the index holds the folded copy.
  EXPECT_EQ(strings(conn_, "SELECT t.transcript || ' -> ' || f.transcript FROM transcripts t "
                           "JOIN transcript_search_documents d ON d.source_chunk_id = t.id "
                           "JOIN transcript_search_fts f ON f.rowid = d.id ORDER BY t.id"),
            (std::vector<std::string>{"ıstanbul -> istanbul", "İSTANBUL -> istanbul", "istanbul -> istanbul",
                                      "ISTANBUL -> istanbul"}));
}

TEST_F(SearchIndex, AnEditedSegmentReplacesItsDocument) {
  // The second segment holds id 2 while the first is edited. Without it, the replacement document
  // could take id 1 again and look like an update in place.
  exec(conn_, "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('s', 'm1', 'Işık', '0');"
              "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t', 'm1', 'later', '0');");
  // 'Işık' is indexed as 'işik': both the capital 'I' and the dotless 'ı' become 'i', and 'ş' is
  // kept.
  EXPECT_EQ(strings(conn_, "SELECT rowid || ' ' || transcript FROM transcript_search_fts ORDER BY rowid"),
            (std::vector<std::string>{"1 işik", "2 later"}));
  exec(conn_, "UPDATE transcripts SET transcript = 'Işıklar' WHERE id = 's'");
  // Ids are one more than the largest present (no AUTOINCREMENT), so the edit gets 3.
  EXPECT_EQ(strings(conn_, "SELECT rowid || ' ' || transcript FROM transcript_search_fts ORDER BY rowid"),
            (std::vector<std::string>{"2 later", "3 işiklar"}));
  // The document row has moved to the same new id as its full-text row, which the join in `search`
  // depends on.
  EXPECT_EQ(scalar(conn_, "SELECT id FROM transcript_search_documents WHERE source_chunk_id = 's'"), 3);
}

TEST_F(SearchIndex, RunningTheIndexMigrationAgainRebuildsWithoutDuplicates) {
  // 'b' goes in before 'a' and is then edited, so the triggers leave the ids out of segment order:
  // a has 2, o has 3 and b has 4. The rebuilt numbering 1, 2, 3 can then only come from the
  // migration. 'x' belongs to the soft-deleted m2 and must not appear.
  exec(conn_, R"sql(
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('b', 'm1', 'beta', '0');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('a', 'm1', 'alpha', '0');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('x', 'm2', 'hidden', '0');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, workspace_id) VALUES ('o', 'm3', 'other', '0', 'other');
    UPDATE transcripts SET transcript = 'beta two' WHERE id = 'b';
  )sql");
  const std::string index_sql = std::string(all_migrations()[12].sql);
  // The migration is picked by position, so a change in the list stops the test here before
  // another migration's SQL is run.
  ASSERT_EQ(all_migrations()[12].version, 20260714000000);

  // Joins documents to full-text rows by id, so a row without a partner on either side is left out
  // of this list.
  const auto contents = [&] {
    return strings(conn_, "SELECT d.id || ' ' || d.workspace_id || '/' || d.meeting_id || '/' || d.source_chunk_id || ' ' || "
                          "f.transcript FROM transcript_search_documents d JOIN transcript_search_fts f ON f.rowid = d.id "
                          "ORDER BY d.id");
  };
  // The first run replaces an index built by the triggers, the second one built by the migration
  // itself; both must give the same rows and ids.
  for (int run = 0; run < 2; ++run) {
    exec(conn_, index_sql);
    // A rebuilt index numbers its documents by workspace, meeting and segment id.
    EXPECT_EQ(contents(), (std::vector<std::string>{"1 local/m1/a alpha", "2 local/m1/b beta two", "3 other/m3/o other"}));
    // Catches leftover full-text rows without a document, which the join in `contents` would hide.
    EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM transcript_search_fts"), 3);
    expect_index_coherent();
  }
}

}  // namespace
}  // namespace pelko::database::migrations
