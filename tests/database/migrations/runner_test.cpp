/*
 * Exercises run_migrations on a fresh database, one stopped part-way, one reached through a pool,
 * tampered bookkeeping, a failing statement, a duplicated version and old rows that need
 * back-filling. Several tests apply a chosen part of all_migrations(), change the database by
 * hand, run the full list and compare the report, the bookkeeping rows and the data. No test
 * shares a database with another. List positions matter, since tests cut the list with first() and
 * subspan() or pick from it by index.
 */
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/migrations/migration.hpp"
#include "database/migrations/runner.hpp"
#include "migration_db.hpp"

namespace pelko::database::migrations {
namespace {

using testing::bookkeeping;
using testing::exec;
using testing::MigrationDb;
using testing::scalar;
using testing::strings;

std::vector<std::int64_t> versions_of(std::span<const Migration> list) {
  std::vector<std::int64_t> v;
  for (const auto& m : list) v.push_back(m.version);
  return v;
}

std::vector<std::int64_t> recorded_versions(sql::Connection& conn) {
  std::vector<std::int64_t> v;
  for (const auto& row : bookkeeping(conn)) v.push_back(row.version);
  return v;
}

// Captures one line per schema object for a before-and-after comparison. SQLite stores NULL as the
// sql of the indexes it creates itself for PRIMARY KEY and UNIQUE, and COALESCE keeps such an
// index's whole line from turning into NULL.
std::vector<std::string> schema_objects(sql::Connection& conn) {
  return strings(conn, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
}

TEST(MigrationRunner, EmptyDatabaseGetsEveryMigrationWithItsBookkeepingRow) {
  MigrationDb db;
  const auto list = all_migrations();
  ASSERT_EQ(list.size(), 20u);
  {
    // The inner scope closes this connection before the file is opened again below, so the second
    // half reads what was persisted.
    auto conn = db.open();
    auto report = run_migrations(conn);
    ASSERT_TRUE(report) << report.error().long_form();
    EXPECT_EQ(report->applied, versions_of(list));

    const auto rows = bookkeeping(conn);
    ASSERT_EQ(rows.size(), list.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(list[i].version);
      EXPECT_EQ(rows[i].version, list[i].version);
      EXPECT_EQ(rows[i].description, list[i].description);
      EXPECT_TRUE(rows[i].success);
      // The stored checksum is held against two values: a SHA-384 computed by the test helper and
      // the runner's own checksum(). The first would catch a change of algorithm that the runner
      // applied consistently to itself.
      EXPECT_EQ(rows[i].checksum, testing::sha384(list[i].sql));
      const auto sum = checksum(list[i].sql);
      EXPECT_EQ(rows[i].checksum, std::vector<std::uint8_t>(sum.begin(), sum.end()));
      EXPECT_GE(rows[i].execution_time, 0);
      EXPECT_TRUE(std::regex_match(rows[i].installed_on, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
          << rows[i].installed_on;
    }
  }

  // Reopening an up-to-date database applies nothing and touches nothing.
  auto conn = db.open();
  // The rows are compared whole, so a rewritten installed_on or execution_time counts as a change
  // too.
  const auto rows_before = bookkeeping(conn);
  const auto schema_before = schema_objects(conn);
  for (int run = 0; run < 2; ++run) {
    auto again = run_migrations(conn);
    ASSERT_TRUE(again) << again.error().long_form();
    EXPECT_TRUE(again->applied.empty());
  }
  EXPECT_EQ(bookkeeping(conn), rows_before);
  EXPECT_EQ(schema_objects(conn), schema_before);
}

TEST(MigrationRunner, DatabaseStoppedAfterTheFifthMigrationGetsTheRestInOrder) {
  MigrationDb db;
  const auto list = all_migrations();
  auto conn = db.open();
  // Indexes 0 to 4 go in first. With the 20 migrations the first test demands, the second run has
  // to report the other 15, starting at index 5.
  ASSERT_TRUE(run_migrations(conn, list.first(5)));
  EXPECT_EQ(recorded_versions(conn), versions_of(list.first(5)));

  auto report = run_migrations(conn);
  ASSERT_TRUE(report) << report.error().long_form();
  EXPECT_EQ(report->applied, versions_of(list.subspan(5)));
  EXPECT_EQ(recorded_versions(conn), versions_of(list));
}

TEST(MigrationRunner, TheCallerGetsTheSameRunThroughThePool) {
  MigrationDb db;
  sql::PoolOptions options;
  options.connection.path = db.path();
  options.connection.key.emplace(testing::kTestKey);
  options.max_connections = 2;
  auto pool = sql::Pool::create(std::move(options));
  ASSERT_TRUE(pool) << pool.error().text();
  auto report = run_migrations(**pool);
  ASSERT_TRUE(report) << report.error().long_form();
  EXPECT_EQ(report->applied.size(), all_migrations().size());
  (*pool)->close(std::chrono::seconds(5));
}

// One way of spoiling the bookkeeping. preapplied may skip an index, which leaves a gap for the
// next run to fill, and applied_after states in the same index terms which listed versions are
// recorded once the run has been refused.
struct RefusalCase {
  const char* name;
  std::vector<std::size_t> preapplied;  // indexes into all_migrations()
  const char* tamper;                   // run on the bookkeeping table before the run
  std::string expected;
  std::vector<std::size_t> applied_after;  // what the bookkeeping table holds afterwards
};

TEST(MigrationRunner, RefusesUnknownFailedAndModifiedMigrationsWithTheirTexts) {
  // In the first three cases the five leading migrations are recorded before the tampering, and
  // the refusal has to leave that set unchanged. In the last, index 3 is missing and index 4
  // carries the wrong checksum: the run applies index 3, reaches index 4 and stops, so the set
  // grows from {0, 1, 2, 4} to {0, 1, 2, 3, 4}. zeroblob(48) has the length of a SHA-384 digest,
  // so the mismatch lies in the content and not the size.
  const std::vector<RefusalCase> cases = {
      {"version from a newer build", {0, 1, 2, 3, 4},
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (20991231000000, 'from a newer build', TRUE, zeroblob(48), 0)",
       "migration 20991231000000 was previously applied but is missing in the resolved migrations",
       {0, 1, 2, 3, 4}},
      {"failed bookkeeping row", {0, 1, 2, 3, 4},
       "UPDATE _schema_migrations SET success = FALSE WHERE version = 20251006000000",
       "migration 20251006000000 is partially applied; fix and remove row from `_schema_migrations` table",
       {0, 1, 2, 3, 4}},
      {"changed checksum", {0, 1, 2, 3, 4},
       "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 20250920155811",
       "migration 20250920155811 was previously applied but has been modified", {0, 1, 2, 3, 4}},
      // Migrations before the modified one are applied in the same run and stay applied.
      {"changed checksum after a gap", {0, 1, 2, 4},
       "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 20251101000000",
       "migration 20251101000000 was previously applied but has been modified", {0, 1, 2, 3, 4}},
  };
  const auto list = all_migrations();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationDb db;
    auto conn = db.open();
    std::vector<Migration> prefix;
    for (auto i : c.preapplied) prefix.push_back(list[i]);
    ASSERT_TRUE(run_migrations(conn, prefix));
    exec(conn, c.tamper);

    // The second attempt shows that a refusal is stable: text and kind stay the same even in the
    // gap case, where the first attempt has already filled the hole.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto report = run_migrations(conn);
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().long_form(), c.expected);
      EXPECT_EQ(report.error().kind(), ErrorKind::InvalidData);
    }
    std::vector<std::int64_t> expected_versions;
    for (auto i : c.applied_after) expected_versions.push_back(list[i].version);
    auto recorded = recorded_versions(conn);
    // The invented version comes from the first case's tamper statement and has no index in the
    // list, so it's taken out before the comparison. In the other cases this erases nothing.
    std::erase(recorded, 20991231000000);
    EXPECT_EQ(recorded, expected_versions);
    // Nothing after the refusal ran: meeting notes arrive with the eighth migration.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'meeting_notes'"), 0);
  }
}

TEST(MigrationRunner, AFailingStatementRollsBackItsMigrationAndBookkeepingRow) {
  const Migration first{20300101000000, "first", "CREATE TABLE a (x INTEGER);"};
  // The first two statements succeed before the third fails, so the rollback has both a row in a
  // and a new table b to undo.
  const Migration broken{20300101000001, "broken",
                         "INSERT INTO a VALUES (1);\nCREATE TABLE b (x INTEGER);\nINSERT INTO no_such_table VALUES (1);\n"};
  const Migration after{20300101000002, "after", "CREATE TABLE c (x INTEGER);"};
  MigrationDb db;
  auto conn = db.open();

  // Given out of order on purpose: the runner applies by ascending version.
  const std::vector<Migration> list = {after, broken, first};
  auto report = run_migrations(conn, list);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().long_form(),
            "while executing migration 20300101000001: error returned from database: no such table: no_such_table");
  EXPECT_EQ(report.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(conn.in_transaction());

  EXPECT_EQ(recorded_versions(conn), std::vector<std::int64_t>{20300101000000});
  // Table a exists because the first migration was committed on its own, so a count of 0 shows
  // that the broken one's insert was undone. Table c is absent because the runner stops at the
  // failure and doesn't go on to the later version.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM a"), 0);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('b', 'c')"), 0);

  // Not recorded as failed either: a corrected build goes on from there.
  const Migration fixed{broken.version, broken.description, "INSERT INTO a VALUES (1);\nCREATE TABLE b (x INTEGER);\n"};
  // The repaired entry keeps its version while its SQL differs. That passes without a checksum
  // refusal because no row with the old checksum was recorded.
  const std::vector<Migration> corrected = {first, fixed, after};
  auto retry = run_migrations(conn, corrected);
  ASSERT_TRUE(retry) << retry.error().long_form();
  EXPECT_EQ(retry->applied, (std::vector<std::int64_t>{20300101000001, 20300101000002}));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM a"), 1);
}

TEST(MigrationRunner, AListNamingAVersionTwiceIsRefusedBeforeAnythingRuns) {
  MigrationDb db;
  auto conn = db.open();
  // Both entries carry valid SQL, so the refusal must come from the repeated version. Finding
  // neither table afterwards shows that the check precedes the first statement.
  const std::vector<Migration> list = {{20300101000000, "one", "CREATE TABLE a (x);"},
                                       {20300101000000, "two", "CREATE TABLE b (x);"}};
  auto report = run_migrations(conn, list);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().long_form(), "migration 20300101000000 is listed more than once");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b')"), 0);
}

// Rules that two mining passes stored twice before live signatures were
// unique: one stays live per signature, the user's decision before a proposal,
// then the oldest; the rest are soft-deleted, and the index then holds.
TEST(MigrationRunner, RulesStoredTwiceKeepOneLiveRowPerSignature) {
  MigrationDb db;
  auto conn = db.open();
  const auto list = all_migrations();
  // Finds the migration by its description and stops just before it, so the duplicates can be
  // inserted while nothing forbids them yet. The position found equals the number of migrations
  // ahead of it, which is the count first() takes.
  const auto unique = std::find_if(list.begin(), list.end(), [](const Migration& m) {
    return m.description == "unique live rule signatures";
  });
  ASSERT_NE(unique, list.end());
  ASSERT_TRUE(run_migrations(conn, list.first(static_cast<std::size_t>(unique - list.begin()))));
  // signature and deleted go into the statement as raw SQL, so the caller passes a value with its
  // quotes or a bare NULL; the other arguments get their quotes from the format string. created
  // fills both created_at and updated_at.
  auto rule = [](const char* id, const char* workspace, const char* signature, const char* status, const char* created,
                 const char* deleted) {
    return fmt::format("INSERT INTO learned_rules (id, workspace_id, kind, rule_text, status, origin, signature, "
                       "created_at, updated_at, deleted_at) VALUES ('{}', '{}', 'style', 'r', '{}', 'mined_llm', {}, "
                       "'{}', '{}', {});",
                       id, workspace, status, signature, created, created, deleted);
  };
  std::string rows;
  // In workspace local, s1 has three live rows: d-new wins because it was dismissed, although
  // p-old is older, and p-old and p-new are soft-deleted. For s2 the row named gone is already
  // deleted, so the row s2 stays live. The row other shares s1 but sits in a different workspace,
  // and u1 and u2 have NULL signatures, which don't clash with each other.
  for (const auto& r : {rule("p-old", "local", "'s1'", "proposed", "2026-01-01", "NULL"),
                        rule("d-new", "local", "'s1'", "dismissed", "2026-02-01", "NULL"),
                        rule("p-new", "local", "'s1'", "proposed", "2026-03-01", "NULL"),
                        rule("gone", "local", "'s2'", "active", "2026-01-01", "'2026-01-05'"),
                        rule("s2", "local", "'s2'", "proposed", "2026-02-01", "NULL"),
                        rule("other", "elsewhere", "'s1'", "proposed", "2026-01-01", "NULL"),
                        rule("u1", "local", "NULL", "active", "2026-01-01", "NULL"),
                        rule("u2", "local", "NULL", "active", "2026-01-01", "NULL")}) {
    rows += r;
  }
  exec(conn, rows);

  ASSERT_TRUE(run_migrations(conn));
  EXPECT_EQ(strings(conn, "SELECT id FROM learned_rules WHERE deleted_at IS NULL ORDER BY id"),
            (std::vector<std::string>{"d-new", "other", "s2", "u1", "u2"}));
  // The insert left rev at its default of 1, so 2 shows that the soft delete counted as one
  // revision.
  EXPECT_EQ(scalar(conn, "SELECT rev FROM learned_rules WHERE id = 'p-old'"), 2);
  // d-new still holds s1 in this workspace, so another live row with that signature has to fail,
  // even though d-new is dismissed.
  EXPECT_FALSE(conn.execute("INSERT INTO learned_rules (id, workspace_id, kind, rule_text, status, origin, signature, "
                            "created_at, updated_at) VALUES ('again', 'local', 'style', 'r', 'proposed', 'mined_llm', "
                            "'s1', 'c', 'u')"));
}

// An older database brought forward: existing rows keep their values and get
// the workspace, revision and timestamp back-fills.
TEST(MigrationRunner, OlderDatabaseIsBroughtForwardWithItsRowsBackFilled) {
  MigrationDb db;
  auto conn = db.open();
  const auto list = all_migrations();
  ASSERT_TRUE(run_migrations(conn, list.first(1)));
  exec(conn, R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Planning', '2025-01-02T03:04:05.678Z', '2025-01-02T04:00:00.000Z');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('s1', 'm1', 'İSTANBUL office', '00:01');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'completed', 'c', 'u');
    INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m1', 'text', 'ollama', 'llama', '2025-01-02T05:00:00.000Z');
    INSERT INTO settings (id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey)
      VALUES ('1', 'openai', 'gpt', 'large-v3', 'keychain:v1', NULL, 'keychain:v1', NULL);
    INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'tdt');
    PRAGMA foreign_keys = OFF;
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('orphan', 'gone', 'lost', 'x');
    PRAGMA foreign_keys = ON;
  )sql");

  auto report = run_migrations(conn);
  ASSERT_TRUE(report) << report.error().long_form();
  EXPECT_EQ(report->applied, versions_of(list.subspan(1)));

  const std::regex strict_utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  // An IS NULL term yields 1 for true, so the four trailing 1s say that rev is 1 and that
  // deleted_at, diarized_at and folder_path are NULL.
  EXPECT_EQ(strings(conn, "SELECT id || '|' || workspace_id || '|' || rev || '|' || (deleted_at IS NULL) || '|' || "
                          "(diarized_at IS NULL) || '|' || (folder_path IS NULL) FROM meetings"),
            std::vector<std::string>{"m1|local|1|1|1|1"});
  // s1 was inserted without a creation time, so it takes its meeting's 03:04:05.678 value, and
  // updated_at is set to the same.
  EXPECT_EQ(strings(conn, "SELECT id || '|' || workspace_id || '|' || rev || '|' || created_at || '|' || "
                          "(updated_at = created_at) FROM transcripts WHERE id = 's1'"),
            std::vector<std::string>{"s1|local|1|2025-01-02T03:04:05.678Z|1"});
  // With no meeting to copy from, the orphan's timestamp can't be predicted, so the test checks
  // its form and not its value.
  const auto orphan_created = strings(conn, "SELECT created_at FROM transcripts WHERE id = 'orphan'");
  ASSERT_EQ(orphan_created.size(), 1u);
  EXPECT_TRUE(std::regex_match(orphan_created[0], strict_utc)) << orphan_created[0];
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM transcripts WHERE updated_at = created_at"), 2);

  EXPECT_EQ(strings(conn, "SELECT workspace_id || '|' || rev || '|' || status FROM summary_processes"),
            std::vector<std::string>{"local|1|completed"});
  // The chunk was saved with its own created_at, so updated_at comes from there, 05:00:00, and not
  // from the meeting's 03:04:05 or 04:00:00.
  EXPECT_EQ(strings(conn, "SELECT workspace_id || '|' || rev || '|' || updated_at FROM transcript_chunks"),
            std::vector<std::string>{"local|1|2025-01-02T05:00:00.000Z"});

  // The settings rebuild kept every value and appended the new key columns as NULL.
  EXPECT_EQ(strings(conn, "SELECT provider || '|' || model || '|' || whisperModel || '|' || groqApiKey || '|' || "
                          "COALESCE(openaiApiKey, 'NULL') || '|' || anthropicApiKey || '|' || "
                          "COALESCE(openRouterApiKey, 'NULL') || '|' || workspace_id || '|' || "
                          "(updated_at = created_at) || '|' || "
                          "(redactionConfig IS NULL AND learningConfig IS NULL AND geminiApiKey IS NULL) FROM settings"),
            std::vector<std::string>{"openai|gpt|large-v3|keychain:v1|NULL|keychain:v1|NULL|local|1|1"});
  for (const char* table : {"settings", "transcript_settings"}) {
    const auto created = strings(conn, std::string("SELECT created_at FROM ") + table);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(std::regex_match(created[0], strict_utc)) << table << ": " << created[0];
  }

  // The index picked up the existing active segment, folded; the orphan stays out.
  EXPECT_EQ(strings(conn, "SELECT d.source_chunk_id || '|' || f.transcript FROM transcript_search_documents d "
                          "JOIN transcript_search_fts f ON f.rowid = d.id"),
            std::vector<std::string>{"s1|istanbul office"});
  // The substring index holds every segment's text as saved.
  EXPECT_EQ(strings(conn, "SELECT d.source_chunk_id || '|' || f.transcript FROM transcript_substring_documents d "
                          "JOIN transcript_substring_fts f ON f.rowid = d.id ORDER BY d.id"),
            (std::vector<std::string>{"s1|İSTANBUL office", "orphan|lost"}));
  EXPECT_EQ(strings(conn, "SELECT d.source_chunk_id FROM transcript_substring_fts f "
                          "JOIN transcript_substring_documents d ON d.id = f.rowid WHERE f.transcript LIKE '%office%'"),
            std::vector<std::string>{"s1"});
  EXPECT_EQ(strings(conn, "SELECT singleton || '|' || required || '|' || COALESCE(completed_at, 'NULL') "
                          "FROM local_privacy_maintenance"),
            std::vector<std::string>{"1|1|NULL"});
}

}  // namespace
}  // namespace pelko::database::migrations
