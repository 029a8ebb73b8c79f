// Verified meeting deletion on a real keyed database and real recording
// folders: what goes, what stays, what is refused, and that the deleted text is
// gone from the decrypted pages of the file and its log.

#include "database/deletion.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/context.hpp"
#include "database/manager.hpp"
#include "database_test_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "recording/files/managed_folders.hpp"

namespace pelko::database {
namespace {

using dbtest::OpenDatabaseFixture;
namespace fs = std::filesystem;

// The eight tables beside `meetings` that hold a meeting's rows.
constexpr const char* kMeetingChildTables[] = {"action_items",      "summaries",         "meeting_notes",
                                               "transcript_chunks", "summary_processes", "transcripts",
                                               "correction_events", "speaker_turns"};

void write_file(const fs::path& path, const std::string& content) { dbtest::write_bytes(path, content); }

// Adds a recordings root to the open database and offers three kinds of helper: seed_meeting and
// recording_folder build the state, rows_of, search_hits and marker_required measure it, and
// remove runs the deletion under test. Tests usually measure before and after remove and compare.
class DeletionTest : public OpenDatabaseFixture {
 protected:
  void SetUp() override {
    // The base class must run first, because it creates dir_ and opens the database there.
    OpenDatabaseFixture::SetUp();
    root_ = dir_ / "pelko-recordings";
    fs::create_directories(root_);
  }

  // A meeting with one row in each of its nine tables; `text` is written into
  // every free-text column.
  void seed_meeting(const std::string& id, const std::string& text, const std::optional<fs::path>& folder = {},
                    const std::string& workspace = "local") {
    // The values are placed between single quotes in the statements below, so ids, texts,
    // workspaces and folder paths given to this helper must not contain a single quote.
    const std::string w = "'" + workspace + "'";
    const std::string m = "'" + id + "'";
    const std::string t = "'" + text + "'";
    const std::string now = "'2026-07-02T10:15:30+00:00'";
    // Without a folder the column gets an SQL NULL, not an empty path.
    const std::string f = folder ? "'" + folder->string() + "'" : "NULL";
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, workspace_id) VALUES (" + m +
         ", 'Title " + text + "', " + now + ", " + now + ", " + f + ", " + w + ")");
    // Two segments, so this table holds two rows while the other child tables hold one. With the
    // meeting row that makes 10. The tests expect 12 from rows_of, because two search documents
    // appear for the segments although nothing here inserts them.
    for (int i = 1; i <= 2; ++i) {
      exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, workspace_id) VALUES ('" + id + "-seg" +
           std::to_string(i) + "', " + m + ", 'segment " + std::to_string(i) + " about " + text + "', '00:0" +
           std::to_string(i) + "', " + w + ")");
    }
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, workspace_id) VALUES (" +
         m + ", 'completed', " + now + ", " + now + ", " + t + ", " + w + ")");
    exec(
        "INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at, "
        "workspace_id) VALUES (" +
        m + ", 'name', " + t + ", 'm', 'mn', " + now + ", " + w + ")");
    exec("INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at, workspace_id) VALUES (" + m +
         ", " + t + ", " + now + ", " + now + ", " + w + ")");
    exec("INSERT INTO summaries (id, meeting_id, workspace_id, sections, created_at, updated_at) VALUES ('" + id +
         "-sum', " + m + ", " + w + ", " + t + ", " + now + ", " + now + ")");
    // The item names the first segment as its source, so the segments have to be inserted before
    // it.
    exec(
        "INSERT INTO action_items (id, meeting_id, workspace_id, text, source_chunk_id, created_at, updated_at) "
        "VALUES ('" +
        id + "-ai', " + m + ", " + w + ", " + t + ", '" + id + "-seg1', " + now + ", " + now + ")");
    exec(
        "INSERT INTO correction_events (id, workspace_id, meeting_id, subject_kind, subject_id, action, "
        "original_text, created_at, updated_at) VALUES ('" +
        id + "-ce', " + w + ", " + m +
        ", 'block', 'b1', "
        "'edit', " +
        t + ", " + now + ", " + now + ")");
    exec(
        "INSERT INTO speaker_turns (id, meeting_id, workspace_id, speaker_label, start_ms, end_ms, created_at, "
        "updated_at) VALUES ('" +
        id + "-st', " + m + ", " + w + ", 'S1', 0, 1000, " + now + ", " + now + ")");
  }

  // Rows that name the meeting, in each of the nine tables and the search map.
  std::map<std::string, std::int64_t> rows_of(const std::string& id) {
    std::map<std::string, std::int64_t> out;
    // A table name cannot be a bound parameter, so it is joined into the text from the fixed list;
    // the id is bound. A failed query counts as -1, which keeps it from passing for an empty
    // table.
    for (const char* table : kMeetingChildTables) {
      out[table] =
          pool()
              .query_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = ?", id)
              .value_or(-1);
    }
    out["meetings"] = pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE id = ?", id).value_or(-1);
    out["transcript_search_documents"] =
        pool()
            .query_scalar<std::int64_t>("SELECT COUNT(*) FROM transcript_search_documents WHERE meeting_id = ?", id)
            .value_or(-1);
    return out;
  }
  std::int64_t total(const std::map<std::string, std::int64_t>& rows) {
    // Adds the counts of all tables in the map. For a freshly seeded meeting: 2 transcripts, 7
    // other child rows, 1 meeting and 2 search documents, 12 in all.
    std::int64_t n = 0;
    for (const auto& [_, v] : rows) n += v;
    return n;
  }
  std::int64_t search_hits(const std::string& term) {
    // Counts matching index rows, not occurrences. A seeded word stands in both segments of its
    // meeting and so gives 2. The term is read as a full-text query, so tests use plain single
    // words.
    return pool()
        .query_scalar<std::int64_t>("SELECT COUNT(*) FROM transcript_search_fts WHERE transcript_search_fts MATCH ?",
                                    term)
        .value_or(-1);
  }
  std::int64_t marker_required() {
    // Gives 1 while a maintenance cycle is owed, 0 once it has completed, and -1 when the marker
    // cannot be read.
    return pool()
        .query_scalar<std::int64_t>("SELECT required FROM local_privacy_maintenance WHERE singleton = 1")
        .value_or(-1);
  }

  // A recording folder inside the root with the files a recording leaves.
  fs::path recording_folder(const std::string& name) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    // These three files and the folder itself make up the report {3, 1, 0}: three files and one
    // directory removed, no user entry kept.
    write_file(folder / "metadata.json", R"({"workspace_id":"local"})");
    write_file(folder / "audio.wav", std::string(4096, 'a'));
    write_file(folder / "transcripts.json", "[]");
    return folder;
  }

  Result<MeetingDeletionOutcome> remove(const std::string& id, const AuthContext& ctx = resolve_auth_context(),
                                        const DeletionOptions& options = {}) {
    // The real confined clean-up of the recordings root, as the application wires it.
    RecordingFolderRemover remover = [root = root_](const fs::path& folder,
                                                     const AuthContext& c) -> Result<RecordingFolderReport> {
      // The root is the only folder under which removal is allowed. A failure is passed on
      // unchanged, so tests can match its text, and the three counts are copied into the report
      // type that the deletion code uses.
      auto report = recording::remove_managed_recording_artifacts(folder, {root}, c);
      if (!report) return std::unexpected(report.error());
      return RecordingFolderReport{report->managed_files_removed, report->managed_directories_removed,
                                   report->retained_user_entries};
    };
    // Takes the manager by reference at the time of the call, so a test may reopen the database
    // between two deletions.
    return delete_meeting_data(remover, *manager_, ctx, id, options);
  }

  fs::path root_;
};

TEST_F(DeletionTest, EveryRowSearchDocumentAndManagedFileOfTheMeetingGoesAndNothingElse) {
  const fs::path folder = recording_folder("Weekly_sync");
  seed_meeting("meeting-a", "quokkafjord", folder);
  // The control meeting: its rows and search hits must be the same after the other one is deleted.
  seed_meeting("meeting-b", "pelicanridge");
  // The rule cites the correction event of meeting-a as evidence. It belongs to the workspace and
  // has no meeting_id, so it must outlive that event.
  exec(
      "INSERT INTO learned_rules (id, workspace_id, kind, rule_text, origin, evidence, created_at, updated_at) "
      "VALUES ('rule-1', 'local', 'style', 'Prefer short bullets', 'mined', '[\"meeting-a-ce\"]', 'x', 'x')");
  // Joins four columns into one string, so a change to the text, the evidence or even the revision
  // shows in a single comparison.
  auto rule_row = [&] {
    return pool()
        .query_one("SELECT id || '|' || rule_text || '|' || evidence || '|' || rev FROM learned_rules",
                   [](const sql::Row& r) { return r.get<std::string>(0); })
        .value_or("");
  };
  const std::string rule_before = rule_row();
  const auto b_before = rows_of("meeting-b");
  ASSERT_EQ(total(rows_of("meeting-a")), 12);  // 8 tables, 2 segments, the meeting, 2 search documents
  ASSERT_EQ(search_hits("quokkafjord"), 2);

  auto outcome = remove("meeting-a");
  ASSERT_TRUE(outcome) << outcome.error().long_form();
  EXPECT_EQ(outcome->kind, MeetingDeletionOutcome::Kind::Deleted);
  EXPECT_EQ(outcome->report, (RecordingFolderReport{3, 1, 0}));
  EXPECT_FALSE(fs::exists(folder));

  for (const auto& [table, n] : rows_of("meeting-a")) EXPECT_EQ(n, 0) << table;
  EXPECT_EQ(search_hits("quokkafjord"), 0);
  EXPECT_EQ(rows_of("meeting-b"), b_before);
  EXPECT_EQ(search_hits("pelicanridge"), 2);
  EXPECT_EQ(rule_row(), rule_before);

  // The cycle that followed cleared the marker it set.
  EXPECT_EQ(marker_required(), 0);
  // An empty free list means that no released page stays in the file with old content.
  EXPECT_EQ(pool().query_scalar<std::int64_t>("PRAGMA freelist_count").value_or(-1), 0);

  // The connection whose cascades were switched off never came back: every
  // connection the pool hands out still enforces foreign keys.
  std::vector<sql::PooledConnection> held;
  // The connections are held together, so the pool cannot satisfy two rounds with the same one.
  // Releasing each at once could check a single connection ten times.
  for (int i = 0; i < 10; ++i) {
    auto c = pool().acquire();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->query_scalar<int>("PRAGMA foreign_keys").value_or(-1), 1) << "connection " << i;
    held.push_back(std::move(*c));
  }
  held.clear();

  // The JSON type keeps its keys sorted, so the whole reply can be compared as one exact string
  // whatever the order in which it was filled.
  const nlohmann::json reply = meeting_deletion_reply(*outcome);
  EXPECT_EQ(
      reply.dump(),
      R"({"already_absent":false,"managed_files_removed":3,"message":"Pelko-managed local meeting data deleted )"
      R"(successfully","retained_user_entries":0,"scope":"sqlite_fts_wal_and_pelko_managed_recording_artifacts",)"
      R"("status":"success","storage_limitations":"SSD wear-leveling, copy-on-write snapshots, backups, exports, )"
      R"(and other external copies are outside application-controlled deletion."})");
  EXPECT_EQ(meeting_deletion_completed_log(*outcome),
            "Verified local meeting deletion completed (already_absent=false, managed_files_removed=3, "
            "retained_user_entries=0)");
}

TEST_F(DeletionTest, AnUnknownIdOrAnotherWorkspacesMeetingIsAlreadyAbsent) {
  // The meeting exists, but under a workspace other than the one the default context resolves to.
  seed_meeting("meeting-other", "otterglade", std::nullopt, "other");
  const auto other_before = rows_of("meeting-other");
  // The completion time serves as evidence of a maintenance cycle: if one ran, it would be
  // expected to move.
  const auto completed = [&] {
    return pool()
        .query_scalar<std::string>("SELECT completed_at FROM local_privacy_maintenance WHERE singleton = 1")
        .value_or("");
  };
  const std::string completed_before = completed();

  for (const char* id : {"meeting-unknown", "meeting-other"}) {
    SCOPED_TRACE(id);
    auto outcome = remove(id);
    ASSERT_TRUE(outcome) << outcome.error().long_form();
    EXPECT_TRUE(outcome->already_absent());
    // A default report has zero for each count, so nothing on disk was touched for these ids.
    EXPECT_EQ(outcome->report, RecordingFolderReport{});
    const auto reply = meeting_deletion_reply(*outcome);
    EXPECT_EQ(reply["already_absent"], true);
    EXPECT_EQ(reply["status"], "success");
    EXPECT_EQ(reply["managed_files_removed"], 0);
    // The same seven keys as in the reply to a real deletion, so a client can read both alike.
    EXPECT_EQ(reply.size(), 7u);
  }
  EXPECT_EQ(rows_of("meeting-other"), other_before);
  EXPECT_EQ(completed(), completed_before) << "no maintenance cycle runs when nothing was owed";

  // White space alone counts as empty. It is an error, unlike an unknown id, which succeeds as
  // already absent.
  auto blank = remove(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().long_form(), "encountered unexpected or invalid data: meeting_id cannot be empty");
}

TEST_F(DeletionTest, UnsafeRecordingFoldersAreRefusedAndEveryRowStays) {
  struct Case {
    const char* name;
    // Runs only when its case is reached, so the folders and links are made one case at a time.
    std::function<fs::path()> arrange;  // the folder stored with the meeting
    const char* error;
  };
  const fs::path outside = dir_ / "outside";
  const std::vector<Case> cases = {
      {"folder outside the recordings root",
       [&] {
         // A real folder with a real recording, wrong only in its place: it lies beside the root,
         // not under it.
         fs::create_directories(outside / "Meeting");
         write_file(outside / "Meeting" / "audio.wav", "keep");
         return outside / "Meeting";
       },
       "recording folder is outside the managed Pelko recording root or contains a link"},
      {"symlinked folder",
       [&] {
         // Both the link and its target lie under the root, so only the link itself can be the
         // reason for the refusal.
         const fs::path real = recording_folder("Real_folder");
         fs::create_directory_symlink(real, root_ / "Linked_folder");
         return root_ / "Linked_folder";
       },
       "recording folder must be a real directory, not a link or file"},
      {"hard-linked recording",
       [&] {
         const fs::path folder = root_ / "Hard_linked";
         fs::create_directories(folder);
         write_file(folder / "audio.wav", "original audio");
         // The second name lies outside the root and shares the data. The link count is then 2,
         // the number that the expected message carries.
         fs::create_hard_link(folder / "audio.wav", dir_ / "elsewhere.wav");
         return folder;
       },
       "managed artifact has 2 hard links; refusing overwrite: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new id, since the meetings of refused deletions stay in the database.
    const std::string id = "meeting-" + std::to_string(++n);
    seed_meeting(id, "walrusmeadow", c.arrange());
    const auto before = rows_of(id);

    auto outcome = remove(id);
    ASSERT_FALSE(outcome);
    // Searches for a part of the text, because the full message may continue, as after the colon
    // in the hard-link case.
    EXPECT_NE(outcome.error().long_form().find(c.error), std::string::npos) << outcome.error().long_form();
    EXPECT_EQ(rows_of(id), before);
  }
  // The files reached through the refused folders must keep their content, not merely exist.
  EXPECT_EQ(dbtest::read_bytes(outside / "Meeting" / "audio.wav"), "keep");
  EXPECT_EQ(dbtest::read_bytes(dir_ / "elsewhere.wav"), "original audio");
  EXPECT_TRUE(fs::exists(root_ / "Real_folder" / "audio.wav"));
}

TEST_F(DeletionTest, TheUsersOwnFilesAreKeptAndCounted) {
  const fs::path folder = root_ / "Planning";
  // The empty subfolder counts as a user entry of its own.
  fs::create_directories(folder / "photos");
  write_file(folder / "metadata.json", "{}");
  write_file(folder / "recording_20240501_100000.wav", "pcm");
  write_file(folder / "my-notes.txt", "mine");
  seed_meeting("meeting-a", "ibexcanyon", folder);

  auto outcome = remove("meeting-a");
  ASSERT_TRUE(outcome) << outcome.error().long_form();
  // metadata.json and the recording are removed; my-notes.txt and photos are kept, which makes 2
  // and 2. The folder still holds them, so it stays and no directory is counted.
  EXPECT_EQ(outcome->report, (RecordingFolderReport{2, 0, 2}));
  EXPECT_EQ(dbtest::read_bytes(folder / "my-notes.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(folder / "photos"));
  EXPECT_FALSE(fs::exists(folder / "metadata.json"));
  const auto reply = meeting_deletion_reply(*outcome);
  EXPECT_EQ(reply["managed_files_removed"], 2);
  EXPECT_EQ(reply["retained_user_entries"], 2);
}

TEST_F(DeletionTest, AFolderSharedWithAnotherActiveMeetingIsLeftAlone) {
  const fs::path folder = recording_folder("Shared");
  seed_meeting("meeting-a", "lynxharbor", folder);
  seed_meeting("meeting-b", "lynxharbor", folder);

  // The refusal must come before anything is removed, so both the rows and the audio are checked
  // afterwards.
  auto refused = remove("meeting-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().long_form(),
            "recording folder is referenced by another meeting; managed artifacts were not deleted");
  EXPECT_EQ(total(rows_of("meeting-a")), 12);
  EXPECT_TRUE(fs::exists(folder / "audio.wav"));

  // A soft-deleted meeting no longer holds the folder.
  exec("UPDATE meetings SET deleted_at = 'x' WHERE id = 'meeting-b'");
  auto outcome = remove("meeting-a");
  ASSERT_TRUE(outcome) << outcome.error().long_form();
  EXPECT_EQ(outcome->report.managed_files_removed, 3u);
  EXPECT_EQ(total(rows_of("meeting-a")), 0);
}

// Reads every page of a copy of the database (and its log) through the
// sqlcipher tool, decrypted with `key`; the bytes of all pages together.
std::string decrypted_pages(const fs::path& db, const std::string& key) {
  const fs::path work = dbtest::make_temp_dir("pelko-decrypt-");
  // Works on a copy, so the tool cannot take locks on the live database or move its log into the
  // file.
  fs::copy_file(db, work / "copy.sqlite");
  // SQLite finds a log by the name of its database, so the copy has to be renamed to match.
  // Without it, text not yet moved into the main file would be missed.
  if (fs::exists(dbtest::wal_of(db))) fs::copy_file(dbtest::wal_of(db), dbtest::wal_of(work / "copy.sqlite"));
  // The x'...' form passes the 64 hex digits as the raw 32-byte key, with no passphrase
  // derivation. The query then prints one line of hex for each page.
  dbtest::write_bytes(work / "read.sql", "PRAGMA key = \"x'" + key + "'\";\nSELECT hex(data) FROM sqlite_dbpage;\n");
  // Error output joins the normal output, so a message from the tool fails the hex check below and
  // does not vanish.
  const std::string command =
      "sqlcipher -batch '" + (work / "copy.sqlite").string() + "' < '" + (work / "read.sql").string() + "' 2>&1";
  std::string out;
  // If the pipe cannot be opened, the result is empty. The test that uses this first asserts that
  // it finds text known to be there, so an empty dump cannot pass as a clean one.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove_all(work);

  std::string pages;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // The last line may lack a newline; it then ends at the end of the output.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // "ok" is the reply to the key statement, not page data.
    if (line == "ok" || line.empty()) continue;
    if (line.size() % 2 != 0 || line.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
      ADD_FAILURE() << "unexpected sqlcipher output: " << line.substr(0, 200);
      return {};
    }
    // Two digits make one byte, so "7A" becomes 'z'. Searching for plain text works only after
    // this step.
    for (std::size_t i = 0; i < line.size(); i += 2)
      pages += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
  }
  return pages;
}

TEST_F(DeletionTest, TheDeletedTextIsGoneFromTheDecryptedFileItsLogAndTheSearchIndex) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The fixture has already opened a database with a key of its own. Decrypting the file outside
  // the application needs a known key, so the first database is closed and deleted, the key is
  // stored, and only then is a new one opened. Storing it later would leave the file under another
  // key.
  manager_->cleanup();
  manager_.reset();
  fs::remove_all(dir_ / "data");
  store_.put(secrets::service(), secrets::DB_KEY_ACCOUNT, key);
  open_manager();
  ASSERT_TRUE(manager_->encrypted());
  const fs::path db = dir_ / "data" / "pelko.sqlite";

  const std::string marker = "zanzibarquetzal";
  seed_meeting("meeting-secret", marker, recording_folder("Secret"));
  seed_meeting("meeting-kept", "harmlesswords");
  // The method finds the text while it is there, in the file or in its log.
  ASSERT_NE(decrypted_pages(db, key).find(marker), std::string::npos);

  auto outcome = remove("meeting-secret");
  ASSERT_TRUE(outcome) << outcome.error().long_form();

  const std::string pages = decrypted_pages(db, key);
  // At least 16384 bytes must come back. Together with the kept meeting's words, this shows that
  // the dump is real, so the missing marker means something.
  ASSERT_GT(pages.size(), 4096u * 4);
  EXPECT_NE(pages.find("harmlesswords"), std::string::npos);
  EXPECT_EQ(pages.find(marker), std::string::npos);
  const fs::path wal = dbtest::wal_of(db);
  // The log may be gone or have length zero; either way it holds no frames.
  if (fs::exists(wal)) {
    EXPECT_EQ(fs::file_size(wal), 0u);
    EXPECT_EQ(dbtest::read_bytes(wal).find(marker), std::string::npos);
  }

  // The search index's own tables: no term, no document, no block holding it.
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  // Lists each term of the index as one row. It is created in the temp schema, so the database
  // file gets no new table.
  ASSERT_TRUE((*conn)->execute_batch(
      "CREATE VIRTUAL TABLE temp.search_terms USING fts5vocab(main, transcript_search_fts, row)"));
  EXPECT_EQ(
      (*conn)->query_scalar<std::int64_t>("SELECT COUNT(*) FROM temp.search_terms WHERE term = ?", marker).value_or(-1),
      0);
  // Shows that the term list does work, so the zero for the deleted word is not just an empty
  // table.
  EXPECT_GT((*conn)
                ->query_scalar<std::int64_t>("SELECT COUNT(*) FROM temp.search_terms WHERE term = 'harmlesswords'")
                .value_or(-1),
            0);
  // Searches the raw index blocks as well, where an entry could remain although no query returns
  // it.
  EXPECT_EQ((*conn)
                ->query_scalar<std::int64_t>(
                    "SELECT COUNT(*) FROM transcript_search_fts_data WHERE instr(block, ?) > 0", marker)
                .value_or(-1),
            0);
  EXPECT_EQ((*conn)
                ->query_scalar<std::int64_t>(
                    "SELECT COUNT(*) FROM transcript_search_documents WHERE meeting_id = 'meeting-secret'")
                .value_or(-1),
            0);
  // Temp tables live as long as their connection, and this one goes back to the pool.
  ASSERT_TRUE((*conn)->execute_batch("DROP TABLE temp.search_terms"));
}

TEST_F(DeletionTest, AReaderHoldingASnapshotLeavesMaintenancePendingUntilTheNextDeletion) {
  ManagerOptions options;
  // Keeps the test short: the log truncation blocked by the reader gives up after about 200 ms.
  options.busy_timeout = std::chrono::milliseconds(200);
  open_manager(options);
  seed_meeting("meeting-a", "heronmarsh");
  seed_meeting("meeting-b", "egretlagoon");

  auto reader = pool().acquire();
  ASSERT_TRUE(reader);
  auto snapshot = (*reader)->begin();
  ASSERT_TRUE(snapshot);
  // SQLite fixes a snapshot at the first read, not at a plain BEGIN, so this query makes sure that
  // the reader holds one before the deletion starts.
  ASSERT_EQ((*reader)->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(-1), 2);

  auto blocked = remove("meeting-a");
  ASSERT_FALSE(blocked);
  // Compares only the start of the message, because the frame counts after it vary.
  EXPECT_EQ(blocked.error().long_form().rfind("WAL truncate was incomplete (busy=1, log=", 0), 0u)
      << blocked.error().long_form();
  // The rows went with the commit; the cycle is still owed.
  EXPECT_EQ(total(rows_of("meeting-a")), 0);
  EXPECT_EQ(marker_required(), 1);
  // The reader still sees its snapshot.
  EXPECT_EQ((*reader)->query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(-1), 2);

  // Ends the snapshot that kept the log from being truncated.
  ASSERT_TRUE(snapshot->rollback());
  reader = pool().acquire();  // gives the reader's connection back first

  // The meeting's rows are already gone, so this call has none to delete, yet it must still run
  // the cycle left over from the failed one.
  auto again = remove("meeting-a");
  ASSERT_TRUE(again) << again.error().long_form();
  EXPECT_TRUE(again->already_absent());
  EXPECT_EQ(marker_required(), 0) << "the next deletion completes the owed cycle first";

  auto next = remove("meeting-b");
  ASSERT_TRUE(next) << next.error().long_form();
  EXPECT_FALSE(next->already_absent());
  EXPECT_EQ(marker_required(), 0);
}

TEST_F(DeletionTest, TwoDeletionsStartedTogetherRunOneAfterTheOther) {
  seed_meeting("meeting-a", "marmotpass", recording_folder("A"));
  seed_meeting("meeting-b", "chamoispeak", recording_folder("B"));
  auto runtime = runtime::Runtime::create();
  DeletionOptions options;
  options.runtime = runtime.get();

  // Has to exist before the threads start, or the first start line could be missed.
  log::Capture capture;
  // Both begin as failures, so a thread that never stored its result cannot look like a success.
  Result<MeetingDeletionOutcome> a = fail("not run"), b = fail("not run");
  {
    // Each thread writes only its own result, and both are joined at the closing brace, so the
    // reads after it need no lock.
    std::jthread ta([&] { a = remove("meeting-a", resolve_auth_context(), options); });
    std::jthread tb([&] { b = remove("meeting-b", resolve_auth_context(), options); });
  }
  runtime->shutdown();
  ASSERT_TRUE(a) << a.error().long_form();
  ASSERT_TRUE(b) << b.error().long_form();
  EXPECT_EQ(a->report.managed_files_removed, 3u);
  EXPECT_EQ(b->report.managed_files_removed, 3u);

  std::vector<std::string> phases;
  for (const auto& line : capture.lines()) {
    if (line.find("verified meeting deletion started") != std::string::npos) phases.push_back("start");
    if (line.find("verified meeting deletion finished") != std::string::npos) phases.push_back("end");
  }
  // Either deletion may go first, as the lines are not told apart. Overlapping runs would give
  // "start", "start" at the front.
  EXPECT_EQ(phases, (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST_F(DeletionTest, AFailedCleanupTaskLeavesTheRows) {
  seed_meeting("meeting-a", "bisonplain", recording_folder("A"));
  auto runtime = runtime::Runtime::create();
  // Shut down before the deletion, so the recording cleanup handed to this runtime cannot run.
  runtime->shutdown();
  DeletionOptions options;
  options.runtime = runtime.get();
  auto outcome = remove("meeting-a", resolve_auth_context(), options);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().long_form(), "recording cleanup task failed: runtime is shut down");
  // All 12 rows remain, so the folder cleanup must succeed before any row is deleted. The meeting
  // still names its folder, and the deletion can be tried again.
  EXPECT_EQ(total(rows_of("meeting-a")), 12);
}

}  // namespace
}  // namespace pelko::database
