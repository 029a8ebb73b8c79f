/*
 * Checks the schema that results from the full list of migrations, through queries on SQLite's own
 * catalog and through statements that must be accepted or refused. MigratedSchema inherits a
 * freshly migrated database with one connection, built anew for each test, so rows inserted by one
 * test aren't seen by another. The first two tests compare columns, indexes and triggers as text;
 * the last two insert rows and observe cascades, defaults and constraint errors. A migration that
 * changes the schema needs the expected lists here changed with it.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/migrations/runner.hpp"
#include "migration_db.hpp"

namespace pelko::database::migrations {
namespace {

using testing::exec;
using testing::MigrationDb;
using testing::scalar;
using testing::strings;

class MigratedSchema : public testing::MigratedDatabase {
 protected:
  // Rejected statements leave nothing behind; the text of the rejection names the constraint.
  std::string rejection(const std::string& statement) {
    // Success comes back as the word accepted, so a statement that should have failed shows up in
    // EXPECT_EQ as a readable mismatch next to the expected SQLite message.
    auto r = conn_.execute_batch(statement);
    return r ? std::string("accepted") : r.error().detail();
  }

};

// The final shape of every table: "name type notnull default pk" per column, in order.
TEST_F(MigratedSchema, EveryTableHasItsColumnsInOrder) {
  // Defaults appear as SQL text, so 'local' keeps its quotes, and a dash means none. For example,
  // rev INTEGER 1 1 0 is NOT NULL, defaults to 1 and is outside the primary key, while id TEXT 0 -
  // 1 is a primary key without a declared NOT NULL, which SQLite doesn't imply for a TEXT key.
  // FTS5 columns have no declared type, hence the two spaces in their entries. ALTER TABLE ADD
  // COLUMN appends, so a column added that way goes at the end of its list.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"_schema_migrations",
       {"version BIGINT 0 - 1", "description TEXT 1 - 0", "installed_on TIMESTAMP 1 CURRENT_TIMESTAMP 0",
        "success BOOLEAN 1 - 0", "checksum BLOB 1 - 0", "execution_time BIGINT 1 - 0"}},
      {"meetings",
       {"id TEXT 0 - 1", "title TEXT 1 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0", "folder_path TEXT 0 - 0",
        "workspace_id TEXT 1 'local' 0", "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0", "deleted_at TEXT 0 - 0",
        "diarized_at TEXT 0 - 0"}},
      {"transcripts",
       {"id TEXT 0 - 1", "meeting_id TEXT 1 - 0", "transcript TEXT 1 - 0", "timestamp TEXT 1 - 0",
        "summary TEXT 0 - 0", "action_items TEXT 0 - 0", "key_points TEXT 0 - 0", "audio_start_time REAL 0 - 0",
        "audio_end_time REAL 0 - 0", "duration REAL 0 - 0", "speaker TEXT 0 - 0", "workspace_id TEXT 1 'local' 0",
        "created_at TEXT 0 - 0", "updated_at TEXT 0 - 0", "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0",
        "deleted_at TEXT 0 - 0"}},
      {"summary_processes",
       {"meeting_id TEXT 0 - 1", "status TEXT 1 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0",
        "error TEXT 0 - 0", "result TEXT 0 - 0", "start_time TEXT 0 - 0", "end_time TEXT 0 - 0",
        "chunk_count INTEGER 0 0 0", "processing_time REAL 0 0.0 0", "metadata TEXT 0 - 0",
        "result_backup TEXT 0 - 0", "result_backup_timestamp TEXT 0 - 0", "workspace_id TEXT 1 'local' 0",
        "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0", "deleted_at TEXT 0 - 0", "run_id TEXT 0 - 0"}},
      {"transcript_chunks",
       {"meeting_id TEXT 0 - 1", "meeting_name TEXT 0 - 0", "transcript_text TEXT 1 - 0", "model TEXT 1 - 0",
        "model_name TEXT 1 - 0", "chunk_size INTEGER 0 - 0", "overlap INTEGER 0 - 0", "created_at TEXT 1 - 0",
        "workspace_id TEXT 1 'local' 0", "updated_at TEXT 0 - 0", "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0",
        "deleted_at TEXT 0 - 0"}},
      {"meeting_notes",
       {"meeting_id TEXT 1 - 1", "notes_markdown TEXT 0 - 0", "notes_json TEXT 0 - 0", "created_at TEXT 1 - 0",
        "updated_at TEXT 1 - 0", "workspace_id TEXT 1 'local' 0", "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0",
        "deleted_at TEXT 0 - 0"}},
      {"settings",
       {"id TEXT 0 - 1", "provider TEXT 1 - 0", "model TEXT 1 - 0", "whisperModel TEXT 1 - 0",
        "groqApiKey TEXT 0 - 0", "openaiApiKey TEXT 0 - 0", "anthropicApiKey TEXT 0 - 0", "ollamaApiKey TEXT 0 - 0",
        "openRouterApiKey TEXT 0 - 0", "ollamaEndpoint TEXT 0 - 0", "customOpenAIConfig TEXT 0 - 0",
        "geminiApiKey TEXT 0 - 0", "workspace_id TEXT 1 'local' 0", "created_at TEXT 0 - 0", "updated_at TEXT 0 - 0",
        "redactionConfig TEXT 0 - 0", "learningConfig TEXT 0 - 0"}},
      {"transcript_settings",
       {"id TEXT 0 - 1", "provider TEXT 1 - 0", "model TEXT 1 - 0", "whisperApiKey TEXT 0 - 0",
        "deepgramApiKey TEXT 0 - 0", "elevenLabsApiKey TEXT 0 - 0", "groqApiKey TEXT 0 - 0", "openaiApiKey TEXT 0 - 0",
        "workspace_id TEXT 1 'local' 0", "created_at TEXT 0 - 0", "updated_at TEXT 0 - 0"}},
      {"summaries",
       {"id TEXT 0 - 1", "meeting_id TEXT 1 - 0", "workspace_id TEXT 1 'local' 0", "status TEXT 1 'draft' 0",
        "model TEXT 0 - 0", "template_id TEXT 0 - 0", "sections TEXT 1 - 0", "generated_at TEXT 0 - 0",
        "approved_at TEXT 0 - 0", "approved_by TEXT 0 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0",
        "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0", "deleted_at TEXT 0 - 0", "applied_rules TEXT 0 - 0"}},
      {"action_items",
       {"id TEXT 0 - 1", "meeting_id TEXT 1 - 0", "workspace_id TEXT 1 'local' 0", "text TEXT 1 - 0",
        "assignee TEXT 0 - 0", "due TEXT 0 - 0", "status TEXT 1 'draft' 0", "source_chunk_id TEXT 1 - 0",
        "position INTEGER 1 0 0", "original_text TEXT 0 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0",
        "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0", "deleted_at TEXT 0 - 0"}},
      {"correction_events",
       {"id TEXT 0 - 1", "workspace_id TEXT 1 'local' 0", "meeting_id TEXT 1 - 0", "subject_kind TEXT 1 - 0",
        "subject_id TEXT 1 - 0", "action TEXT 1 - 0", "original_text TEXT 0 - 0", "final_text TEXT 0 - 0",
        "reason TEXT 0 - 0", "block_type TEXT 0 - 0", "section_title TEXT 0 - 0", "template_id TEXT 0 - 0",
        "model TEXT 0 - 0", "source_chunk_id TEXT 0 - 0", "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0",
        "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0", "deleted_at TEXT 0 - 0"}},
      {"learned_rules",
       {"id TEXT 0 - 1", "workspace_id TEXT 1 'local' 0", "scope TEXT 1 'global' 0", "kind TEXT 1 - 0",
        "rule_text TEXT 1 - 0", "status TEXT 1 'proposed' 0", "origin TEXT 1 - 0", "support_count INTEGER 1 0 0",
        "evidence TEXT 0 - 0", "signature TEXT 0 - 0", "created_at TEXT 1 - 0", "activated_at TEXT 0 - 0",
        "activated_by TEXT 0 - 0", "updated_at TEXT 1 - 0", "updated_by TEXT 0 - 0", "rev INTEGER 1 1 0",
        "deleted_at TEXT 0 - 0"}},
      {"transcript_search_documents",
       {"id INTEGER 0 - 1", "workspace_id TEXT 1 - 0", "meeting_id TEXT 1 - 0", "source_chunk_id TEXT 1 - 0"}},
      {"transcript_search_fts", {"transcript  0 - 0"}},
      {"transcript_substring_documents", {"id INTEGER 0 - 1", "source_chunk_id TEXT 1 - 0"}},
      {"transcript_substring_fts", {"transcript  0 - 0"}},
      {"local_privacy_maintenance",
       {"singleton INTEGER 0 - 1", "required INTEGER 1 - 0", "completed_at TEXT 0 - 0"}},
      {"speaker_turns",
       {"id TEXT 0 - 1", "meeting_id TEXT 1 - 0", "workspace_id TEXT 1 'local' 0", "speaker_label TEXT 1 - 0",
        "start_ms INTEGER 1 - 0", "end_ms INTEGER 1 - 0", "confidence REAL 0 - 0", "created_at TEXT 1 - 0",
        "updated_at TEXT 1 - 0"}},
  };

  // Every table of the schema is listed above (FTS5 keeps its shadow tables apart).
  std::vector<std::string> expected_tables;
  // std::map iterates in byte order of the names, which matches SQLite's default ORDER BY for
  // text, so the two lists can be compared without sorting. _schema_migrations comes first because
  // the underscore sorts before lower-case letters.
  for (const auto& [table, columns] : expected) expected_tables.push_back(table);
  // An underscore is a wildcard in LIKE, so it's escaped to stand for itself. The FTS patterns
  // require an underscore after fts, which drops shadow tables such as
  // transcript_search_fts_config but keeps transcript_search_fts itself in the result.
  EXPECT_EQ(strings(conn_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                           "AND name NOT LIKE 'transcript\\_search\\_fts\\_%' ESCAPE '\\' "
                           "AND name NOT LIKE 'transcript\\_substring\\_fts\\_%' ESCAPE '\\' ORDER BY name"),
            expected_tables);
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM sqlite_master WHERE type = 'view'"), 0);

  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table);
    // notnull is quoted because it's also an SQLite operator. An absent default is NULL and would
    // blank the whole line, hence the COALESCE to a dash. cid is the column's position in the
    // table, so ordering by it makes the comparison sensitive to order.
    EXPECT_EQ(strings(conn_, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, '-') || "
                             "' ' || pk FROM pragma_table_info('" + table + "') ORDER BY cid"),
              columns);
  }
}

TEST_F(MigratedSchema, IndexesAndTriggersAreThoseOfTheHotPaths) {
  // Produces lines such as meetings(workspace_id, created_at) idx_meetings_workspace_created,
  // sorted by the index name at the end and not by table. The sql IS NOT NULL filter leaves out
  // the indexes SQLite makes itself for PRIMARY KEY and UNIQUE. Uniqueness and WHERE clauses don't
  // show in this form, so the two learned_rules indexes on (workspace_id, signature) differ here
  // by name alone; the runner test on rules stored twice checks that a second live signature is
  // refused.
  EXPECT_EQ(strings(conn_, "SELECT tbl_name || '(' || (SELECT group_concat(name, ', ') FROM pragma_index_info(m.name)) "
                           "|| ') ' || m.name FROM sqlite_master m WHERE type = 'index' AND sql IS NOT NULL ORDER BY m.name"),
            (std::vector<std::string>{
                "action_items(workspace_id, meeting_id) idx_action_items_workspace_meeting",
                "action_items(workspace_id, status) idx_action_items_workspace_status",
                "correction_events(workspace_id, action) idx_correction_events_workspace_action",
                "correction_events(workspace_id, created_at) idx_correction_events_workspace_created",
                "correction_events(workspace_id, meeting_id) idx_correction_events_workspace_meeting",
                "learned_rules(workspace_id, signature) idx_learned_rules_live_signature",
                "learned_rules(workspace_id, scope) idx_learned_rules_workspace_scope",
                "learned_rules(workspace_id, signature) idx_learned_rules_workspace_signature",
                "learned_rules(workspace_id, status) idx_learned_rules_workspace_status",
                "meeting_notes(meeting_id) idx_meeting_notes_meeting_id",
                "meetings(workspace_id, created_at) idx_meetings_workspace_created",
                "speaker_turns(workspace_id, meeting_id, start_ms) idx_speaker_turns_workspace_meeting",
                "summaries(workspace_id, meeting_id) idx_summaries_workspace_meeting",
                "transcript_search_documents(workspace_id, meeting_id) idx_transcript_search_documents_workspace_meeting",
                "transcripts(meeting_id, workspace_id, audio_start_time) idx_transcripts_meeting_live_order",
                "transcripts(workspace_id, meeting_id) idx_transcripts_workspace_meeting",
            }));
  // Compares table and name, not the trigger bodies. Part of what the triggers do on a delete
  // shows in the cascade test that follows.
  EXPECT_EQ(strings(conn_, "SELECT tbl_name || ' ' || name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"meetings meetings_search_fts_ad", "meetings meetings_search_fts_au",
                                      "transcripts transcripts_search_fts_ad", "transcripts transcripts_search_fts_ai",
                                      "transcripts transcripts_search_fts_au",
                                      "transcripts transcripts_substring_fts_ad",
                                      "transcripts transcripts_substring_fts_ai",
                                      "transcripts transcripts_substring_fts_au"}));
}

TEST_F(MigratedSchema, DeletingAMeetingRemovesItsRowsFromEveryOwnedTable) {
  // The owned tables are exactly those that reference meetings, all with ON DELETE CASCADE.
  const std::vector<std::string> owned = {"action_items", "correction_events", "meeting_notes", "speaker_turns",
                                          "summaries",    "summary_processes", "transcript_chunks", "transcripts"};
  EXPECT_EQ(strings(conn_, "SELECT m.name FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                           "WHERE m.type = 'table' AND f.\"table\" = 'meetings' AND f.\"from\" = 'meeting_id' "
                           "AND f.\"to\" = 'id' AND f.on_delete = 'CASCADE' ORDER BY m.name"),
            owned);
  // Counts the foreign keys with no condition on target or action. Equality with the 8 owned
  // tables means the schema holds no other reference, so a new foreign key to a different table,
  // or one without a cascade, makes this fail.
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                          "WHERE m.type = 'table'"),
            static_cast<std::int64_t>(owned.size()));

  // Two meetings get the same set of rows, with ids built from the meeting's own, such as gone-s
  // and kept-s. The second is there to show that the delete doesn't reach too far.
  for (const char* id : {"gone", "kept"}) {
    const std::string m = id;
    exec(conn_, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('" + m + "', 't', 'c', 'u');"
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('" + m + "-s', '" + m + "', 'words', '0');"
                "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('" + m + "', 'completed', 'c', 'u');"
                "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('" + m + "', 't', 'p', 'm', 'c');"
                "INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES ('" + m + "', 'c', 'u');"
                "INSERT INTO summaries (id, meeting_id, sections, created_at, updated_at) VALUES ('" + m + "-sum', '" + m + "', '[]', 'c', 'u');"
                "INSERT INTO action_items (id, meeting_id, text, source_chunk_id, created_at, updated_at) VALUES ('" + m + "-a', '" + m + "', 'do', '" + m + "-s', 'c', 'u');"
                "INSERT INTO correction_events (id, meeting_id, subject_kind, subject_id, action, created_at, updated_at) VALUES ('" + m + "-e', '" + m + "', 'action_item', '" + m + "-a', 'edit', 'c', 'u');"
                "INSERT INTO speaker_turns (id, meeting_id, speaker_label, start_ms, end_ms, created_at, updated_at) VALUES ('" + m + "-t', '" + m + "', 'Speaker 1', 0, 10, 'c', 'u');");
  }
  // The rule mentions gone-e in its evidence, but that's plain text and no foreign key, so the
  // rule has to outlive the event it cites.
  exec(conn_, "INSERT INTO learned_rules (id, kind, rule_text, origin, evidence, created_at, updated_at) "
              "VALUES ('r1', 'style', 'Be brief', 'mined_deterministic', '[\"gone-e\"]', 'c', 'u')");
  // Nothing above writes to the search table directly, so these two rows come from the triggers on
  // transcripts.
  ASSERT_EQ(scalar(conn_, "SELECT count(*) FROM transcript_search_documents"), 2);

  // Relies on foreign_keys being ON, which MigrationDb::open() sets; with it off, SQLite would
  // delete the meeting and leave its dependent rows behind.
  exec(conn_, "DELETE FROM meetings WHERE id = 'gone'");
  for (const auto& table : owned) {
    SCOPED_TRACE(table);
    // Exactly one row, kept, proves two things at once: the deleted meeting's row is gone and the
    // other meeting's is still there.
    EXPECT_EQ(strings(conn_, "SELECT meeting_id FROM " + table), std::vector<std::string>{"kept"});
  }
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM learned_rules"), 1);
  // The search table has no foreign key, as the count above shows, so the cascade can't clear it
  // directly; its row is removed by the triggers.
  EXPECT_EQ(strings(conn_, "SELECT source_chunk_id FROM transcript_search_documents"), std::vector<std::string>{"kept-s"});
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM transcript_search_fts"), 1);
}

TEST_F(MigratedSchema, ConstraintsAndDefaultsHoldAsDeclared) {
  // Columns with defaults are left out so that the schema fills them. The action item names a
  // segment that doesn't exist and must still be accepted, since source_chunk_id carries no
  // foreign key.
  exec(conn_, "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'c', 'u');"
              "INSERT INTO summaries (id, meeting_id, sections, created_at, updated_at) VALUES ('s', 'm', '[]', 'c', 'u');"
              "INSERT INTO action_items (id, meeting_id, text, source_chunk_id, created_at, updated_at) VALUES ('a', 'm', 'x', 'no-such-segment', 'c', 'u');"
              "INSERT INTO learned_rules (id, kind, rule_text, origin, created_at, updated_at) VALUES ('r', 'style', 'x', 'user_authored', 'c', 'u');");
  EXPECT_EQ(strings(conn_, "SELECT status || '|' || workspace_id || '|' || rev || '|' || COALESCE(applied_rules, 'NULL') FROM summaries"),
            std::vector<std::string>{"draft|local|1|NULL"});
  EXPECT_EQ(strings(conn_, "SELECT status || '|' || position FROM action_items"), std::vector<std::string>{"draft|0"});
  EXPECT_EQ(strings(conn_, "SELECT status || '|' || scope || '|' || support_count FROM learned_rules"),
            std::vector<std::string>{"proposed|global|0"});

  // Meeting m already has summary s, so a fresh id doesn't help: meeting_id is unique by itself,
  // and a meeting holds at most one summary row.
  EXPECT_EQ(rejection("INSERT INTO summaries (id, meeting_id, sections, created_at, updated_at) VALUES ('s2', 'm', '[]', 'c', 'u')"),
            "UNIQUE constraint failed: summaries.meeting_id");
  EXPECT_EQ(rejection("INSERT INTO summaries (id, meeting_id, sections, created_at, updated_at) VALUES ('s3', 'nope', '[]', 'c', 'u')"),
            "FOREIGN KEY constraint failed");
  // The two rows differ in workspace_id yet collide, because the primary key is id alone.
  EXPECT_EQ(rejection("INSERT INTO settings (id, provider, model, whisperModel, workspace_id) VALUES ('1', 'p', 'm', 'w', 'a');"
                      "INSERT INTO settings (id, provider, model, whisperModel, workspace_id) VALUES ('1', 'p', 'm', 'w', 'b')"),
            "UNIQUE constraint failed: settings.id");

  // Privacy maintenance starts owed; the marker table holds one well-formed row at most.
  EXPECT_EQ(strings(conn_, "SELECT singleton || '|' || required || '|' || COALESCE(completed_at, 'NULL') FROM local_privacy_maintenance"),
            std::vector<std::string>{"1|1|NULL"});
  // The CHECK and the primary key together cap the table at one row: singleton 2 fails the CHECK,
  // and singleton 1 collides with the row the migrations inserted.
  EXPECT_EQ(rejection("INSERT INTO local_privacy_maintenance (singleton, required) VALUES (2, 0)"),
            "CHECK constraint failed: singleton = 1");
  EXPECT_EQ(rejection("INSERT INTO local_privacy_maintenance (singleton, required) VALUES (1, 0)"),
            "UNIQUE constraint failed: local_privacy_maintenance.singleton");
  // Needs the existing row: on an empty table the UPDATE would touch nothing, the CHECK wouldn't
  // run and the statement would be accepted.
  EXPECT_EQ(rejection("UPDATE local_privacy_maintenance SET required = 2"),
            "CHECK constraint failed: required IN (0, 1)");
  // The indexes' persistent secure-delete option, where privacy maintenance reads it.
  EXPECT_EQ(scalar(conn_, "SELECT v FROM transcript_search_fts_config WHERE k = 'secure-delete'"), 1);
  // Each FTS5 table keeps its options in its own _config shadow table, so the setting is checked
  // separately for the two indexes.
  EXPECT_EQ(scalar(conn_, "SELECT v FROM transcript_substring_fts_config WHERE k = 'secure-delete'"), 1);
}

}  // namespace
}  // namespace pelko::database::migrations
