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

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "support/fake_credentials.hpp"
#include "support/temp_dir.hpp"
#include "database/manager.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/credentials/backend.hpp"
#include "common/context.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelko::database::repositories::TranscriptSegment;

// Meeting-like sentences of 8 to 23 words, the same in every run.
std::vector<TranscriptSegment> make_segments(int n) {
  static const char* words[] = {"we",      "should",   "ship",     "the",     "release",  "before",  "friday",
                                "budget",  "review",   "customer", "feedback", "is",      "mostly",  "positive",
                                "İstanbul", "office",  "needs",    "two",     "more",     "laptops", "and",
                                "a",       "projector", "let's",   "schedule", "follow",  "up",      "with",
                                "Ana",     "about",    "onboarding", "metrics", "growth",  "quarter", "roadmap"};
  constexpr int kWords = sizeof(words) / sizeof(words[0]);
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
    const double start = i * 2.5;
    out.push_back({fmt::format("seg-{}", i), std::move(text),
                   fmt::format("{:02}:{:02}:{:02}", i / 1440, (i / 24) % 60, (i * 5 / 2) % 60), start, start + 2.4,
                   2.4});
  }
  return out;
}


std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct Run {
  double seconds = 0;
  std::uintmax_t database_bytes = 0;
};

std::optional<Run> run_application(const std::vector<TranscriptSegment>& segments) {
  const pelko::testing::TempDir temp("pelko-bench-save");
  const fs::path dir = temp.path();
  pelko::testing::FakeCredentialBackend store;  // the keyring is not what is measured
  pelko::database::ManagerOptions options;
  options.credentials = &store;
  auto manager = pelko::database::DatabaseManager::open_with_recovery(dir, options);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().long_form().c_str());
    return std::nullopt;
  }
  const auto ctx = pelko::resolve_auth_context();
  const auto t0 = Clock::now();
  auto id = pelko::database::repositories::TranscriptsRepository::save_transcript(*(*manager)->pool(), ctx,
                                                                                  "Benchmark", segments, std::nullopt);
  const auto t1 = Clock::now();
  if (!id) {
    std::fprintf(stderr, "save failed: %s\n", id.error().text().c_str());
    return std::nullopt;
  }
  (*manager)->cleanup();  // folds the write-ahead log into the file
  Run run{std::chrono::duration<double>(t1 - t0).count(),
          file_size_or_zero((*manager)->database_path()) +
              file_size_or_zero((*manager)->database_path().string() + "-wal")};
  manager->reset();
  return run;
}

bool check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "bare SQLite: %s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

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
  sqlite3_stmt* seg = nullptr;
  sqlite3_stmt* doc = nullptr;
  sqlite3_stmt* trigrams = nullptr;
  const std::string now = "2026-12-16T10:00:00+00:00";
  const auto t0 = Clock::now();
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
    const std::string id = fmt::format("transcript-{:036}", i);
    sqlite3_bind_text(seg, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(seg, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(seg, 3, s.timestamp.data(), static_cast<int>(s.timestamp.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(seg, 4, *s.audio_start_time);
    sqlite3_bind_double(seg, 5, *s.audio_end_time);
    sqlite3_bind_double(seg, 6, *s.duration);
    sqlite3_bind_text(seg, 7, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(seg, 8, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    ok = check(db, sqlite3_step(seg), "segment");
    sqlite3_reset(seg);
    sqlite3_bind_int64(doc, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(doc, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
    ok = ok && check(db, sqlite3_step(doc), "document");
    sqlite3_reset(doc);
    sqlite3_bind_int64(trigrams, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(trigrams, 2, s.text.data(), static_cast<int>(s.text.size()), SQLITE_TRANSIENT);
    ok = ok && check(db, sqlite3_step(trigrams), "substring document");
    sqlite3_reset(trigrams);
  }
  sqlite3_finalize(seg);
  sqlite3_finalize(doc);
  sqlite3_finalize(trigrams);
  ok = ok && check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  const auto t1 = Clock::now();
  sqlite3_close(db);
  if (!ok) return std::nullopt;
  return Run{std::chrono::duration<double>(t1 - t0).count(), 0};
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10'000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--segments") == 0) n = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [--segments N] [--rounds R]\n", argv[0]);
    return 2;
  }
  const auto segments = make_segments(n);
  std::optional<Run> best_app, best_bare;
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
  std::printf("ratio application / bare: %.2f\n", app_rate / bare_rate);
  std::printf("database size after the save: %.2f MiB (%ju bytes)\n", best_app->database_bytes / 1048576.0,
              best_app->database_bytes);
  std::printf("target: >= 30000 segments/s: %s\n", app_rate >= 30'000 ? "met" : "NOT met");
  return 0;
}
