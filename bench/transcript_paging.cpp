// Reading a long meeting's transcript in pages: meetings of 5,000, 20,000 and
// 50,000 segments (default; --sizes a,b,c) saved through
// TranscriptsRepository::save_transcript into the application's own database
// (SQLCipher, keyed, migrated, the search-index triggers), beside 200 other
// meetings of 500 segments so the meeting is not alone in its tables. For each
// size, R rounds (default 5) of:
//   - the jump to the last segment as the meeting page does it: the first page
//     of 100 with the count (get_meeting_transcripts_page), then pages read on
//     from the last segment held, doubling from 200 up to 12,800;
//   - the same walk in pages of 100 (every page a call: 1 + N/100 calls);
//   - the walk in pages of 100 by offset, each page counting the meeting again;
//   - the bare equivalent of the 100-page walk: the same statements prepared
//     once on one connection of the same pool and stepped through SQLite's C
//     interface, without the repository's row decoding and error handling;
//   - the cost of one page of 100 at the start, the middle and the end of the
//     meeting (median of 50 reads each).
// Prints the median of the rounds for each, the ratio of the repository's
// 100-page walk to the bare one, and the load average at the end. Last, once
// per size, the offset walk with the live-order index dropped: the statement
// plan as it was before the index (a sort of the meeting for every page).
// Usage: bench_transcript_paging [--sizes a,b,c] [--rounds R]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "support/fake_credentials.hpp"
#include "support/temp_dir.hpp"
#include "database/manager.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "common/context.hpp"
#include "load_average.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace repos = pelko::database::repositories;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<repos::TranscriptSegment> segments(int n) {
  std::vector<repos::TranscriptSegment> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int s = 0; s < n; ++s) {
    const double start = s * 3.0;
    out.push_back({"s", fmt::format("segment {} of the meeting, with about as many words as one sentence has", s),
                   fmt::format("{:02}:{:02}", s / 20, (s * 3) % 60), start, start + 2.9, 2.9});
  }
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Walk {
  int calls = 0;
  std::size_t rows = 0;
  std::string last;
};

// The first page with its count, then pages read on from the last segment,
// `next(size)` giving each next page's size.
template <class Next>
Walk walk_after(pelko::sql::Pool& pool, const pelko::AuthContext& ctx, const std::string& id, Next next) {
  Walk w;
  auto first = repos::MeetingsRepository::get_meeting_transcripts_page(pool, ctx, id, 100, 0);
  if (!first) fail(first.error().text());
  ++w.calls;
  w.rows = first->transcripts.size();
  bool more = first->total_count > static_cast<std::int64_t>(w.rows);
  w.last = first->transcripts.back().id;
  std::int64_t size = 100;
  while (more) {
    size = next(size);
    auto page = repos::MeetingsRepository::get_meeting_transcripts_after(pool, ctx, id, w.last, size);
    if (!page) fail(page.error().text());
    ++w.calls;
    w.rows += page->transcripts.size();
    if (page->transcripts.empty()) break;
    w.last = page->transcripts.back().id;
    more = page->has_more;
  }
  return w;
}

Walk walk_offset(pelko::sql::Pool& pool, const pelko::AuthContext& ctx, const std::string& id) {
  Walk w;
  for (std::int64_t offset = 0;; offset += 100) {
    auto page = repos::MeetingsRepository::get_meeting_transcripts_page(pool, ctx, id, 100, offset);
    if (!page) fail(page.error().text());
    ++w.calls;
    w.rows += page->transcripts.size();
    if (!page->transcripts.empty()) w.last = page->transcripts.back().id;
    if (offset + 100 >= page->total_count) break;
  }
  return w;
}

// The bare walk: the count and first page, then the key of the last segment
// and the page after it, statement by statement, every column read once.
class BareWalk {
 public:
  explicit BareWalk(sqlite3* db) : db_(db) {
    prepare(count_, "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL");
    prepare(first_,
            "SELECT * FROM transcripts WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL "
            "ORDER BY audio_start_time ASC, rowid ASC LIMIT ? OFFSET 0");
    prepare(key_,
            "SELECT audio_start_time, rowid FROM transcripts WHERE id = ? AND meeting_id = ? AND workspace_id = ? "
            "AND deleted_at IS NULL");
    prepare(after_,
            "SELECT * FROM transcripts WHERE meeting_id = ? AND workspace_id = ? AND deleted_at IS NULL "
            "AND audio_start_time >= ? AND (audio_start_time > ? OR rowid > ?) "
            "ORDER BY audio_start_time ASC, rowid ASC LIMIT ?");
  }
  ~BareWalk() {
    for (auto* s : {count_, first_, key_, after_}) sqlite3_finalize(s);
  }
  BareWalk(const BareWalk&) = delete;
  BareWalk& operator=(const BareWalk&) = delete;

  Walk run(const std::string& meeting, const std::string& workspace) {
    Walk w;
    bind_meeting(count_, 1, meeting, workspace);
    sqlite3_step(count_);
    const auto total = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    bind_meeting(first_, 1, meeting, workspace);
    sqlite3_bind_int64(first_, 3, 100);
    step_rows(first_, w);
    ++w.calls;
    while (static_cast<std::int64_t>(w.rows) < total) {
      sqlite3_bind_text(key_, 1, w.last.c_str(), -1, SQLITE_TRANSIENT);
      bind_meeting(key_, 2, meeting, workspace);
      if (sqlite3_step(key_) != SQLITE_ROW) fail("bare key not found");
      const double start = sqlite3_column_double(key_, 0);
      const auto row = sqlite3_column_int64(key_, 1);
      sqlite3_reset(key_);
      bind_meeting(after_, 1, meeting, workspace);
      sqlite3_bind_double(after_, 3, start);
      sqlite3_bind_double(after_, 4, start);
      sqlite3_bind_int64(after_, 5, row);
      sqlite3_bind_int64(after_, 6, 101);
      const std::size_t before = w.rows;
      step_rows(after_, w, 100);
      ++w.calls;
      if (w.rows == before) break;
    }
    return w;
  }

 private:
  void prepare(sqlite3_stmt*& stmt, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db_));
  }
  static void bind_meeting(sqlite3_stmt* stmt, int first, const std::string& meeting, const std::string& workspace) {
    sqlite3_bind_text(stmt, first, meeting.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, first + 1, workspace.c_str(), -1, SQLITE_TRANSIENT);
  }
  // Reads up to `keep` rows' columns (the 101st row only tells that more follow).
  static void step_rows(sqlite3_stmt* stmt, Walk& w, std::size_t keep = 100) {
    std::size_t n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (n++ == keep) continue;
      const int columns = sqlite3_column_count(stmt);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) (void)sqlite3_column_text(stmt, c);
      }
      w.last = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      ++w.rows;
    }
    sqlite3_reset(stmt);
  }

  sqlite3* db_;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* first_ = nullptr;
  sqlite3_stmt* key_ = nullptr;
  sqlite3_stmt* after_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{5'000, 20'000, 50'000};
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    }
  }
  if (rounds <= 0 || sizes.empty() || std::any_of(sizes.begin(), sizes.end(), [](int s) { return s < 200; })) {
    std::fprintf(stderr, "usage: %s [--sizes a,b,c (each >= 200)] [--rounds R]\n", argv[0]);
    return 2;
  }

  const pelko::testing::TempDir temp("pelko-bench-paging");
  pelko::testing::FakeCredentialBackend store;  // the keyring is not what is measured
  pelko::database::ManagerOptions options;
  options.credentials = &store;
  auto manager = pelko::database::DatabaseManager::open_with_recovery(temp.path(), options);
  if (!manager) fail("open failed: " + manager.error().long_form());
  auto& pool = *(*manager)->pool();
  const auto ctx = pelko::resolve_auth_context();

  const auto others = segments(500);
  for (int m = 0; m < 200; ++m) {
    if (auto id = repos::TranscriptsRepository::save_transcript(pool, ctx, fmt::format("Other {}", m), others,
                                                                std::nullopt);
        !id)
      fail(id.error().text());
  }
  std::vector<std::string> ids;
  for (const int size : sizes) {
    auto id = repos::TranscriptsRepository::save_transcript(pool, ctx, fmt::format("Long {}", size), segments(size),
                                                            std::nullopt);
    if (!id) fail(id.error().text());
    ids.push_back(*id);
  }

  auto held = pool.acquire();
  if (!held) fail(held.error().text());
  std::optional<pelko::sql::PooledConnection> conn(std::move(*held));
  std::optional<BareWalk> bare_walker;
  bare_walker.emplace((*conn)->raw());
  BareWalk& bare = *bare_walker;

  std::printf("rounds: %d; 200 other meetings of 500 segments beside; median of the rounds\n", rounds);
  std::printf("%8s | %-26s | %-26s | %-26s | %-14s | %-8s | %s\n", "segments", "jump (doubling pages)",
              "walk in pages of 100", "walk by offset (previous)", "bare 100-walk", "repo/bare",
              "one page of 100 at start / middle / end");
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const int size = sizes[k];
    const std::string& id = ids[k];
    std::vector<double> jump_ms, walk_ms, offset_ms, bare_ms;
    Walk jump, walk, offset, bare_walk;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      jump = walk_after(pool, ctx, id, [](std::int64_t s) { return std::min<std::int64_t>(s * 2, 12'800); });
      jump_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      walk = walk_after(pool, ctx, id, [](std::int64_t) { return std::int64_t{100}; });
      walk_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      bare_walk = bare.run(id, ctx.tenant_id);
      bare_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      offset = walk_offset(pool, ctx, id);
      offset_ms.push_back(ms_since(t0));
    }
    for (const Walk* w : {&jump, &walk, &offset, &bare_walk}) {
      if (w->rows != static_cast<std::size_t>(size) || w->last != walk.last)
        fail(fmt::format("a walk of {} read {} rows", size, w->rows));
    }

    // One page at three places: read on from the segment before it.
    auto all = repos::MeetingsRepository::get_meeting_transcripts_page(pool, ctx, id, -1, 0);
    if (!all) fail(all.error().text());
    std::vector<double> at;
    for (const std::size_t place : {std::size_t{0}, all->transcripts.size() / 2, all->transcripts.size() - 101}) {
      std::vector<double> reads;
      for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        auto page =
            repos::MeetingsRepository::get_meeting_transcripts_after(pool, ctx, id, all->transcripts[place].id, 100);
        reads.push_back(ms_since(t0));
        if (!page || page->transcripts.size() != 100) fail("a page of 100 was not read");
      }
      at.push_back(median(reads));
    }
    const double walk_median = median(walk_ms), bare_median = median(bare_ms);
    std::printf("%8d | %8.1f ms in %3d calls     | %8.1f ms in %3d calls     | %8.1f ms in %3d calls     | %8.1f ms    "
                "| %8.2f | %.3f / %.3f / %.3f ms\n",
                size, median(jump_ms), jump.calls, walk_median, walk.calls, median(offset_ms), offset.calls,
                bare_median, walk_median / bare_median, at[0], at[1], at[2]);
  }
  bare_walker.reset();
  conn.reset();
  // Without the index every page sorts the meeting: once per size is enough.
  if (auto dropped = pool.execute("DROP INDEX idx_transcripts_meeting_live_order"); !dropped)
    fail(dropped.error().text());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const auto t0 = Clock::now();
    const Walk w = walk_offset(pool, ctx, ids[k]);
    std::printf("without the live-order index, by offset: %d segments in %.1f ms (%d calls)\n", sizes[k], ms_since(t0),
                w.calls);
  }
  std::printf("target: the jump to the last of 50,000 segments under 200 ms; a page's cost the same at any size\n");
  pelko::bench::print_load_average();
  (*manager)->cleanup();
  manager->reset();
  return 0;
}
