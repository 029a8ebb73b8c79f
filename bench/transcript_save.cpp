// Saving a transcript: one meeting of N segments (default 10,000) through
// TranscriptsRepository::save_transcript into the application's own database
// (SQLCipher, keyed, migrated, WAL, secure delete, the search-index triggers),
// against the same inserts on a bare SQLite file in the same run: a plain
// database, no key, a meeting row, and per segment its row, its full-text
// document and its trigram document, in one transaction with prepared
// statements. Usage:
//   bench_transcript_save [--segments N] [--rounds R]
// Each round saves into a fresh database; the best round of each kind is
// kept. Prints segments per second for both, their ratio, and the size of
// the application's database after the save (write-ahead log folded in).
//
// With --grow TOTAL (e.g. 500000) it instead fills one application database
// and two bare ones side by side with meetings of N segments (default 1,000
// with --grow) until each holds TOTAL segments, and prints the cost per
// segment of each tenth of the fill: the application, the bare inserts with
// ids in saving order, and the bare inserts with random ids (a primary key
// whose every insert lands on a random page of an index that outgrows the
// page cache). A cost that stays flat over the fill is the target.
//   bench_transcript_save --grow TOTAL [--segments N]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fstream>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "support/fake_credentials.hpp"
#include "support/temp_dir.hpp"
#include "database/manager.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/base/uuid.hpp"
#include "platform/credentials/backend.hpp"
#include "common/context.hpp"
#include "load_average.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelko::database::repositories::TranscriptSegment;

// Meeting-like sentences of 8 to 23 words, the same in every run.
std::vector<TranscriptSegment> make_segments(int n) {
  // The list mixes in a multi-byte UTF-8 word and one with an apostrophe, so the inserts carry
  // more than plain ASCII letters. Lengths handed to SQLite further down are byte counts from
  // size(), which suits such words.
  static const char* words[] = {"we",      "should",   "ship",     "the",     "release",  "before",  "friday",
                                "budget",  "review",   "customer", "feedback", "is",      "mostly",  "positive",
                                "İstanbul", "office",  "needs",    "two",     "more",     "laptops", "and",
                                "a",       "projector", "let's",   "schedule", "follow",  "up",      "with",
                                "Ana",     "about",    "onboarding", "metrics", "growth",  "quarter", "roadmap"};
  constexpr int kWords = sizeof(words) / sizeof(words[0]);
  // State of a xorshift generator. It must start non-zero, since shifting and xoring zero yields
  // zero forever, and the fixed seed is what makes the text repeat from run to run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<TranscriptSegment> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string text;
    const int count = 8 + static_cast<int>(next() % 16);
    for (int w = 0; w < count; ++w) {
      if (w) text += ' ';
      text += words[next() % kWords];
    }
    // Segments start 2.5 s apart and last 2.4 s, which leaves a gap of 0.1 s between neighbours.
    const double start = i * 2.5;
    // The clock text comes from integer arithmetic on i: 1440 segments fill an hour and 24 fill a
    // minute. For i = 1500 the start is 3750 s, and the three parts give 1, 62 % 60 = 2 and 3750 %
    // 60 = 30, so "01:02:30". Half seconds are dropped: i = 1 starts at 2.5 s and reads
    // "00:00:02".
    out.push_back({fmt::format("seg-{}", i), std::move(text),
                   fmt::format("{:02}:{:02}:{:02}", i / 1440, (i / 24) % 60, (i * 5 / 2) % 60), start, start + 2.4,
                   2.4});
  }
  return out;
}


// Uses the overload of file_size that reports through an error code instead of throwing, so a file
// that does not exist counts as 0 bytes and can simply be added to a sum.
std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Result of one timed save. database_bytes is filled in only by run_application; run_bare leaves
// it at 0 because only the application's size is printed.
struct Run {
  double seconds = 0;
  std::uintmax_t database_bytes = 0;
};

// Opens a new application database in its own temporary directory and times a single
// save_transcript call. A failure is printed to stderr and returned as nullopt, which makes main
// stop.
std::optional<Run> run_application(const std::vector<TranscriptSegment>& segments) {
  const pelko::testing::TempDir temp("pelko-bench-save");
  const fs::path dir = temp.path();
  pelko::testing::FakeCredentialBackend store;  // the keyring is not what is measured
  pelko::database::ManagerOptions options;
  // The options keep a pointer to store, so store is declared before manager and is destroyed
  // after it.
  options.credentials = &store;
  auto manager = pelko::database::DatabaseManager::open_with_recovery(dir, options);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().long_form().c_str());
    return std::nullopt;
  }
  const auto ctx = pelko::resolve_auth_context();
  // The clock starts only now, so opening the database is not part of the measured time; t1 is
  // taken before the result is checked or anything is cleaned up.
  const auto t0 = Clock::now();
  auto id = pelko::database::repositories::TranscriptsRepository::save_transcript(*(*manager)->pool(), ctx,
                                                                                  "Benchmark", segments, std::nullopt);
  const auto t1 = Clock::now();
  if (!id) {
    std::fprintf(stderr, "save failed: %s\n", id.error().text().c_str());
    return std::nullopt;
  }
  (*manager)->cleanup();  // folds the write-ahead log into the file
  // Sizes are read after cleanup(). Whatever is still in a "-wal" file is added, and a log that no
  // longer exists adds 0.
  Run run{std::chrono::duration<double>(t1 - t0).count(),
          file_size_or_zero((*manager)->database_path()) +
              file_size_or_zero((*manager)->database_path().string() + "-wal")};
  // Lets go of the manager before the directory is removed. On the early returns the order of
  // destruction does the same, since manager was declared after temp.
  manager->reset();
  return run;
}

// Accepts the three success codes of SQLite, so one helper serves exec and prepare (OK) as well as
// step (DONE or ROW). Anything else is printed with the connection's latest message, so it has to
// be called before another call on db replaces that message.
bool check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "bare SQLite: %s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// Once the database is open, errors are carried in ok instead of returning early: each later step
// is skipped when ok is false, and control still reaches the finalize and close calls at the end.
std::optional<Run> run_bare(const std::vector<TranscriptSegment>& segments) {
  const pelko::testing::TempDir temp("pelko-bench-save");
  const fs::path dir = temp.path();
  const fs::path file = dir / "bare.sqlite";
  sqlite3* db = nullptr;
  if (!check(db, sqlite3_open(file.c_str(), &db), "open")) return std::nullopt;
  bool ok = check(db,
                  sqlite3_exec(db,
                               "PRAGMA journal_mode = WAL;"
                               "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT "
                               "NOT NULL, updated_at TEXT NOT NULL);"
                               "CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, transcript "
                               "TEXT NOT NULL, timestamp TEXT NOT NULL, audio_start_time REAL, audio_end_time REAL, "
                               "duration REAL, created_at TEXT, updated_at TEXT);"
                               "CREATE VIRTUAL TABLE transcript_fts USING fts5(transcript, tokenize = 'unicode61 "
                               "remove_diacritics 2');"
                               "CREATE VIRTUAL TABLE transcript_trigrams USING fts5(transcript, tokenize = 'trigram');",
                               nullptr, nullptr, nullptr),
                  "schema");
  // The statements start as null because a failed step may leave some of them unprepared, and
  // sqlite3_finalize does nothing when given null.
  sqlite3_stmt* seg = nullptr;
  sqlite3_stmt* doc = nullptr;
  sqlite3_stmt* trigrams = nullptr;
  const std::string now = "2026-12-16T10:00:00+00:00";
  // The schema is already in place here. The measured time covers BEGIN, preparing the three
  // statements, the inserts and COMMIT.
  const auto t0 = Clock::now();
  // One explicit transaction spans all the inserts; without it SQLite would commit after each
  // statement, and the time would mostly be that of commits. The && chain stops at the first
  // failure, so nothing is prepared after an error.
  ok = ok && check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin") &&
       check(db,
             sqlite3_exec(db,
                          "INSERT INTO meetings VALUES ('meeting-1', 'Benchmark', '2026-12-16T10:00:00+00:00', "
                          "'2026-12-16T10:00:00+00:00')",
                          nullptr, nullptr, nullptr),
             "meeting") &&
       check(db,
             sqlite3_prepare_v2(db, "INSERT INTO transcripts VALUES (?, 'meeting-1', ?, ?, ?, ?, ?, ?, ?)", -1, &seg,
                                nullptr),
             "prepare") &&
       check(db, sqlite3_prepare_v2(db, "INSERT INTO transcript_fts (rowid, transcript) VALUES (?, lower(?))", -1,
                                    &doc, nullptr),
             "prepare") &&
       check(db, sqlite3_prepare_v2(db, "INSERT INTO transcript_trigrams (rowid, transcript) VALUES (?, ?)", -1,
                                    &trigrams, nullptr),
             "prepare");
  for (std::size_t i = 0; ok && i < segments.size(); ++i) {
    const auto& s = segments[i];
    // Zero padding to 36 digits makes text order equal to saving order, so each new key goes to
    // the right-hand end of the primary key index. With i = 7 the id is "transcript-", 35 zeros
    // and a 7.
    const std::string id = fmt::format("transcript-{:036}", i);
    sqlite3_bind_text(seg, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(seg, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(seg, 3, s.timestamp.data(), static_cast<int>(s.timestamp.size()), SQLITE_TRANSIENT);
    // The three times are optionals dereferenced without a check, which relies on make_segments
    // setting them in each segment.
    sqlite3_bind_double(seg, 4, *s.audio_start_time);
    sqlite3_bind_double(seg, 5, *s.audio_end_time);
    sqlite3_bind_double(seg, 6, *s.duration);
    sqlite3_bind_text(seg, 7, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(seg, 8, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    ok = check(db, sqlite3_step(seg), "segment");
    // A statement that has been stepped must be reset before it can take new bindings, or the
    // binds of the next iteration would be refused. Resetting keeps the old values, but each
    // parameter is bound again anyway.
    sqlite3_reset(seg);
    // Row ids start at 1, as SQLite numbers the rows of the empty transcripts table, so segment i,
    // its full-text document and its trigram document all share the row id i + 1.
    sqlite3_bind_int64(doc, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(doc, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
    ok = ok && check(db, sqlite3_step(doc), "document");
    sqlite3_reset(doc);
    sqlite3_bind_int64(trigrams, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(trigrams, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
    ok = ok && check(db, sqlite3_step(trigrams), "substring document");
    sqlite3_reset(trigrams);
  }
  // Runs on failure too. The statements have to be gone before sqlite3_close, which refuses to
  // close a connection that still has unfinalized ones.
  sqlite3_finalize(seg);
  sqlite3_finalize(doc);
  sqlite3_finalize(trigrams);
  // Skipped after an error; closing the connection then rolls the open transaction back.
  ok = ok && check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  // Taken after COMMIT, so writing the transaction counts, but before the close, which may fold
  // the write-ahead log into the file.
  const auto t1 = Clock::now();
  sqlite3_close(db);
  if (!ok) return std::nullopt;
  return Run{std::chrono::duration<double>(t1 - t0).count(), 0};
}

// A bare database kept open over the growing fill: the same tables and
// inserts as run_bare, the ids in saving order or random.
class GrowingBare {
 public:
  // Prepares the statements once for the life of the object, so unlike in run_bare their
  // preparation falls outside the timed saves. A failure does not throw: it leaves ok_ false, and
  // the first save() reports it.
  GrowingBare(const fs::path& file, bool random_ids) : random_ids_(random_ids) {
    ok_ = check(db_, sqlite3_open(file.c_str(), &db_), "open") &&
          check(db_,
                sqlite3_exec(db_,
                             "PRAGMA journal_mode = WAL;"
                             "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL);"
                             "CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, transcript "
                             "TEXT NOT NULL, timestamp TEXT NOT NULL, audio_start_time REAL, audio_end_time REAL, "
                             "duration REAL, created_at TEXT, updated_at TEXT);"
                             "CREATE VIRTUAL TABLE transcript_fts USING fts5(transcript, tokenize = 'unicode61 "
                             "remove_diacritics 2');"
                             "CREATE VIRTUAL TABLE transcript_trigrams USING fts5(transcript, tokenize = 'trigram');",
                             nullptr, nullptr, nullptr),
                "schema") &&
          check(db_, sqlite3_prepare_v2(db_, "INSERT INTO transcripts VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &seg_,
                                        nullptr),
                "prepare") &&
          check(db_, sqlite3_prepare_v2(db_, "INSERT INTO transcript_fts (rowid, transcript) VALUES (?, lower(?))", -1,
                                        &doc_, nullptr),
                "prepare") &&
          check(db_, sqlite3_prepare_v2(db_, "INSERT INTO transcript_trigrams (rowid, transcript) VALUES (?, ?)", -1,
                                        &trigrams_, nullptr),
                "prepare");
  }
  // Statements go before the connection, as sqlite3_close requires. Those never prepared are still
  // null and are skipped by SQLite.
  ~GrowingBare() {
    for (auto* stmt : {seg_, doc_, trigrams_}) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  // A copy would hold the same raw handles, and both destructors would finalize and close them.
  GrowingBare(const GrowingBare&) = delete;
  GrowingBare& operator=(const GrowingBare&) = delete;

  // Saves one meeting in one transaction and returns whether all has gone well so far. ok_ is
  // never set back to true after a failure, so later calls run no SQL and return false; a
  // transaction left open is rolled back when the destructor closes the connection.
  bool save(const std::vector<TranscriptSegment>& segments) {
    const std::string meeting = fmt::format("meeting-{}", ++meetings_);
    const std::string now = "2026-12-16T10:00:00+00:00";
    ok_ = ok_ && check(db_, sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin") &&
          check(db_,
                sqlite3_exec(db_, fmt::format("INSERT INTO meetings VALUES ('{}', 'Benchmark')", meeting).c_str(),
                             nullptr, nullptr, nullptr),
                "meeting");
    for (std::size_t i = 0; ok_ && i < segments.size(); ++i) {
      const auto& s = segments[i];
      // Counts across meetings, unlike i, which restarts at 0 in each call. With 1,000 segments
      // per meeting the second one begins at row 1001, so neither row ids nor ordered ids repeat.
      ++rows_;
      // Both forms are "transcript-" and 36 characters, so the two databases differ in the order
      // of their keys and not in key length.
      const std::string id = random_ids_ ? "transcript-" + pelko::uuid::v4() : fmt::format("transcript-{:036}", rows_);
      sqlite3_bind_text(seg_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(seg_, 2, meeting.data(), static_cast<int>(meeting.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(seg_, 3, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(seg_, 4, s.timestamp.data(), static_cast<int>(s.timestamp.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(seg_, 5, *s.audio_start_time);
      sqlite3_bind_double(seg_, 6, *s.audio_end_time);
      sqlite3_bind_double(seg_, 7, *s.duration);
      sqlite3_bind_text(seg_, 8, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(seg_, 9, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
      ok_ = check(db_, sqlite3_step(seg_), "segment");
      sqlite3_reset(seg_);
      sqlite3_bind_int64(doc_, 1, rows_);
      sqlite3_bind_text(doc_, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
      ok_ = ok_ && check(db_, sqlite3_step(doc_), "document");
      sqlite3_reset(doc_);
      sqlite3_bind_int64(trigrams_, 1, rows_);
      sqlite3_bind_text(trigrams_, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
      ok_ = ok_ && check(db_, sqlite3_step(trigrams_), "substring document");
      sqlite3_reset(trigrams_);
    }
    ok_ = ok_ && check(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
    return ok_;
  }

 private:
  bool random_ids_;
  // Stays false until the constructor has opened the file, created the schema and prepared all
  // three statements.
  bool ok_ = false;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* seg_ = nullptr;
  sqlite3_stmt* doc_ = nullptr;
  sqlite3_stmt* trigrams_ = nullptr;
  // Number of the latest segment over all meetings, used as the row id of its two search
  // documents.
  std::int64_t rows_ = 0;
  int meetings_ = 0;
};

// Adds the same meeting to the three databases in turn and prints one line per tenth of the fill.
// Returns the exit code for main: 1 as soon as any save fails.
int grow(std::int64_t total, int per_meeting) {
  const pelko::testing::TempDir temp("pelko-bench-save-grow");
  pelko::testing::FakeCredentialBackend store;
  pelko::database::ManagerOptions options;
  options.credentials = &store;
  auto manager = pelko::database::DatabaseManager::open_with_recovery(temp.path() / "app", options);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().long_form().c_str());
    return 1;
  }
  // Both are declared after temp, so their files are closed before the directory is deleted.
  GrowingBare ordered(temp.path() / "ordered.sqlite", false);
  GrowingBare random(temp.path() / "random.sqlite", true);
  const auto ctx = pelko::resolve_auth_context();
  const auto segments = make_segments(per_meeting);
  // A line covers at least one whole meeting. With 500,000 segments in meetings of 1,000 it covers
  // 50,000; with a total of 5,000 the tenth of 500 is raised to 1,000, giving five lines instead
  // of ten.
  const std::int64_t tenth = std::max<std::int64_t>(total / 10, per_meeting);
  std::printf("meetings of %d segments up to %lld segments; microseconds per segment over each tenth of the fill\n",
              per_meeting, static_cast<long long>(total));
  std::printf("%12s | %12s | %18s | %18s | %s\n", "filled", "application", "bare, ordered ids", "bare, random ids",
              "application / bare ordered");
  double app_s = 0, ordered_s = 0, random_s = 0;
  std::int64_t in_tenth = 0;
  // Only whole meetings are saved, so the fill can pass the total: 2,500 in meetings of 1,000 ends
  // at 3,000. Taking turns meeting by meeting keeps the three databases equally full and exposes
  // them to the same changes in machine load.
  for (std::int64_t saved = 0; saved < total;) {
    auto t0 = Clock::now();
    auto id = pelko::database::repositories::TranscriptsRepository::save_transcript(
        *(*manager)->pool(), ctx, "Benchmark", segments, std::nullopt);
    app_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!id) {
      std::fprintf(stderr, "save failed: %s\n", id.error().text().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (!ordered.save(segments)) return 1;
    ordered_s += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    if (!random.save(segments)) return 1;
    random_s += std::chrono::duration<double>(Clock::now() - t0).count();
    saved += per_meeting;
    in_tenth += per_meeting;
    // The second condition prints the remainder when the fill ends inside a stretch. For a total
    // of 25,000 in meetings of 1,000, lines come every 3,000 segments up to 24,000, and the last
    // covers 1,000; dividing by in_tenth keeps its average right.
    if (in_tenth >= tenth || saved >= total) {
      const double n = static_cast<double>(in_tenth);
      std::printf("%12lld | %9.1f us | %15.1f us | %15.1f us | %.2f\n", static_cast<long long>(saved),
                  app_s / n * 1e6, ordered_s / n * 1e6, random_s / n * 1e6, app_s / ordered_s);
      // Makes each line appear at once during a long fill, even when the output goes to a pipe or
      // a file.
      std::fflush(stdout);
      // Starting again from zero makes each line the cost of its own stretch; a running average
      // would hide a slowdown late in the fill.
      app_s = ordered_s = random_s = 0;
      in_tenth = 0;
    }
  }
  pelko::bench::print_load_average();
  (*manager)->cleanup();
  manager->reset();
  return 0;
}

}  // namespace

// Exits with 2 for bad arguments and 1 for a failed run. Missing the speed target is only printed
// and still exits with 0.
int main(int argc, char** argv) {
  int n = 10'000;
  int rounds = 5;
  std::int64_t growth = 0;
  bool segments_given = false;
  // Arguments are read as pairs of flag and value. An unknown flag is skipped with its value, and
  // a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    // The comma joins both assignments into one statement, which the following else needs.
    // segments_given lets --grow tell an explicit count from the default of 10,000.
    if (std::strcmp(argv[i], "--segments") == 0) n = std::atoi(argv[i + 1]), segments_given = true;
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--grow") == 0) growth = std::atoll(argv[i + 1]);
  }
  if (growth > 0) return grow(growth, segments_given ? n : 1'000);
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [--segments N] [--rounds R]\n", argv[0]);
    return 2;
  }
  // Built once, so all rounds of both kinds insert identical text and its generation is not timed.
  const auto segments = make_segments(n);
  std::optional<Run> best_app, best_bare;
  // The two kinds alternate within each round, so a slow spell of the machine tends to touch both.
  // At least one round runs, and a failed one returns, so both best values are set after the loop.
  for (int r = 0; r < rounds; ++r) {
    auto app = run_application(segments);
    auto bare = run_bare(segments);
    if (!app || !bare) return 1;
    if (!best_app || app->seconds < best_app->seconds) best_app = app;
    if (!best_bare || bare->seconds < best_bare->seconds) best_bare = bare;
  }
  const double app_rate = n / best_app->seconds;
  const double bare_rate = n / best_bare->seconds;
  std::printf("segments: %d, rounds: %d (best of each)\n", n, rounds);
  std::printf("save_transcript (SQLCipher, search triggers): %.0f segments/s (%.1f ms)\n", app_rate,
              best_app->seconds * 1e3);
  std::printf("bare SQLite, same inserts:                     %.0f segments/s (%.1f ms)\n", bare_rate,
              best_bare->seconds * 1e3);
  // A ratio of rates, so below 1 means the application is slower: 40,000 against 80,000 segments/s
  // prints 0.50. The last column of grow() divides times instead, and there a slower application
  // gives a value above 1.
  std::printf("ratio application / bare: %.2f\n", app_rate / bare_rate);
  // The size comes from the fastest application round, not from the last one.
  std::printf("database size after the save: %.2f MiB (%ju bytes)\n", best_app->database_bytes / 1048576.0,
              best_app->database_bytes);
  std::printf("target: >= 30000 segments/s: %s\n", app_rate >= 30'000 ? "met" : "NOT met");
  return 0;
}
