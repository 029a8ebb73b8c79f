// Search latency at scale: M meetings of S segments (default 1,000 x 500,
// half a million segments) saved through TranscriptsRepository::save_transcript
// into the application's own database (SQLCipher, search-index triggers), then
//   - Q evidence searches (default 1,000) of one to three words through
//     TranscriptsRepository::search_evidence (limit 50, snippets included),
//     each also run as the bare statement through SQLite's C interface on
//     a connection of the same pool (the naive query: rank every match, keep each
//     meeting's best with a window function), stepping all rows;
//   - C evidence searches (default 50) of one of the 100 most common words
//     (the most common one among them), the same way beside the same bare
//     statement, whose cost grows with the segments that hold the word;
//   - a few one-word substring searches (default 10) through
//     TranscriptsRepository::search_transcripts (the trigram index), each
//     also run as the previous statement that scans every segment
//     (search_transcripts_by_scan), with the same hits; then as many of the
//     common words, beside the scan of the same word;
//   - the process's resident size after filling and after the searches.
// Usage: bench_transcript_search [--meetings M] [--segments S] [--queries Q]
//                                [--common-queries C] [--substring-queries N]
// Segment text is drawn from a vocabulary of 5,000 words with Zipf-like
// frequencies, so a few words are in most segments and most are rare. Query
// words are drawn uniformly from the 4,900 less common words, the way a
// person searches for a name or a topic rather than "the"; the common-word
// queries are what a person types on the way to a longer word. Prints median,
// p99 and maximum latencies and the ratio of the repository to the bare
// statement for each kind, and to one bare pass over the index's matches (the
// document ids alone, newest first), the least any search of the index does;
// and how many meetings each lists (the naive statement's count is exact).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "support/fake_credentials.hpp"
#include "support/temp_dir.hpp"
#include "database/manager.hpp"
#include "database/repositories/search_text.hpp"
#include "database/repositories/transcript.hpp"
#include "platform/credentials/backend.hpp"
#include "common/context.hpp"
#include "load_average.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace repos = pelko::database::repositories;

constexpr int kVocabulary = 5'000;
constexpr int kCommonWords = 100;

// Pronounceable, distinct words: syllables from the rank's digits.
std::vector<std::string> make_vocabulary() {
  static const char* syllables[] = {"ka", "lo", "mi", "ner", "so", "ta", "vu", "ri", "pe", "don",
                                    "ga", "hu", "zel", "fi", "bo", "sta", "qu", "we", "ly", "cor"};
  std::vector<std::string> words;
  for (int r = 0; r < kVocabulary; ++r) {
    std::string w;
    int x = r + 20;
    while (x > 0) {
      w += syllables[x % 20];
      x /= 20;
    }
    words.push_back(std::move(w));
  }
  return words;
}

struct Generator {
  std::mt19937_64 rng{20261216};
  std::vector<double> cumulative;
  std::vector<std::string> words = make_vocabulary();

  Generator() {
    double total = 0;
    for (int r = 1; r <= kVocabulary; ++r) {
      total += 1.0 / r;
      cumulative.push_back(total);
    }
  }
  const std::string& zipf_word() {
    std::uniform_real_distribution<double> u(0, cumulative.back());
    const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u(rng));
    return words[static_cast<std::size_t>(it - cumulative.begin())];
  }
  const std::string& content_word() {
    std::uniform_int_distribution<int> u(kCommonWords, kVocabulary - 1);
    return words[static_cast<std::size_t>(u(rng))];
  }
  std::string sentence() {
    std::uniform_int_distribution<int> n(8, 20);
    std::string s;
    for (int i = n(rng); i > 0; --i) {
      if (!s.empty()) s += ' ';
      s += zipf_word();
    }
    return s;
  }
};


struct Stats {
  double median = 0, p99 = 0, max = 0;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), ms.back()};
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

constexpr const char* kNaive =
    "WITH matching_segments AS MATERIALIZED (SELECT m.id AS result_id, m.title, t.id AS source_chunk_id, "
    "t.timestamp, t.audio_start_time, t.transcript, bm25(transcript_search_fts) AS rank FROM transcript_search_fts "
    "CROSS JOIN transcript_search_documents AS d ON d.id = transcript_search_fts.rowid JOIN transcripts AS t ON t.id = "
    "d.source_chunk_id AND t.meeting_id = d.meeting_id AND t.workspace_id = d.workspace_id JOIN meetings AS m ON "
    "m.id = t.meeting_id AND m.workspace_id = t.workspace_id WHERE transcript_search_fts MATCH ? AND "
    "d.workspace_id = ? AND t.workspace_id = ? AND m.workspace_id = ? AND t.deleted_at IS NULL AND m.deleted_at IS "
    "NULL), ranked_meetings AS (SELECT result_id, title, source_chunk_id, timestamp, audio_start_time, transcript, "
    "rank, ROW_NUMBER() OVER (PARTITION BY result_id ORDER BY rank ASC, COALESCE(audio_start_time, 1.0e30) ASC, "
    "source_chunk_id ASC) AS meeting_row FROM matching_segments) SELECT result_id, title, source_chunk_id, "
    "timestamp, audio_start_time, transcript, rank FROM ranked_meetings WHERE meeting_row = 1 ORDER BY rank ASC, "
    "COALESCE(audio_start_time, 1.0e30) ASC, source_chunk_id ASC LIMIT ?";

// The least any search of the index does: one pass over every match, newest
// first, reading nothing but the document id.
constexpr const char* kPass =
    "SELECT rowid FROM transcript_search_fts WHERE transcript_search_fts MATCH ? ORDER BY rowid DESC";

}  // namespace

int main(int argc, char** argv) {
  int meetings = 1'000, per_meeting = 500, queries = 1'000, common_queries = 50, substring_queries = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--meetings") == 0) meetings = v;
    else if (std::strcmp(argv[i], "--segments") == 0) per_meeting = v;
    else if (std::strcmp(argv[i], "--queries") == 0) queries = v;
    else if (std::strcmp(argv[i], "--substring-queries") == 0) substring_queries = v;
    else if (std::strcmp(argv[i], "--common-queries") == 0) common_queries = v;
  }
  if (meetings <= 0 || per_meeting <= 0 || queries <= 0 || common_queries <= 0 || substring_queries < 0) {
    std::fprintf(stderr,
                 "usage: %s [--meetings M] [--segments S] [--queries Q] [--common-queries C] [--substring-queries N]\n",
                 argv[0]);
    return 2;
  }

  const pelko::testing::TempDir temp("pelko-bench-search");
  const fs::path dir = temp.path();
  pelko::testing::FakeCredentialBackend store;  // the keyring is not what is measured
  pelko::database::ManagerOptions options;
  options.credentials = &store;
  auto manager = pelko::database::DatabaseManager::open_with_recovery(dir, options);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().long_form().c_str());
    return 1;
  }
  auto& pool = *(*manager)->pool();
  const auto ctx = pelko::resolve_auth_context();
  Generator gen;

  const auto fill_start = Clock::now();
  for (int m = 0; m < meetings; ++m) {
    std::vector<repos::TranscriptSegment> segments;
    segments.reserve(per_meeting);
    for (int s = 0; s < per_meeting; ++s) {
      const double start = s * 3.0;
      segments.push_back({"s", gen.sentence(), fmt::format("{:02}:{:02}", s / 20, (s * 3) % 60), start, start + 2.9,
                          2.9});
    }
    if (auto id = repos::TranscriptsRepository::save_transcript(pool, ctx, fmt::format("Meeting {}", m), segments,
                                                                std::nullopt);
        !id) {
      std::fprintf(stderr, "save failed: %s\n", id.error().text().c_str());
      return 1;
    }
    if ((m + 1) % 1000 == 0) std::fprintf(stderr, "saved %d meetings\n", m + 1);
  }
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
  const double total_segments = static_cast<double>(meetings) * per_meeting;

  const double rss_filled = resident_mb();
  std::vector<std::string> query_texts;
  std::uniform_int_distribution<int> words(1, 3);
  for (int q = 0; q < queries; ++q) {
    std::string text;
    for (int w = words(gen.rng); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += gen.content_word();
    }
    query_texts.push_back(std::move(text));
  }

  std::vector<std::string> common_texts;
  for (int q = 0; q < common_queries; ++q)
    common_texts.push_back(q == 0 ? gen.words[0] : gen.words[static_cast<std::size_t>(q % kCommonWords)]);

  struct Timed {
    std::vector<double> repo_ms, bare_ms, pass_ms;
    std::size_t hits = 0, bare_hits = 0;  // meetings listed
  };
  // Each query bare first, then through the repository, as a command would.
  auto time_evidence = [&](const std::vector<std::string>& texts) -> Timed {
    Timed out;
    auto conn = pool.acquire();
    if (!conn) std::exit(1);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2((*conn)->raw(), kNaive, -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg((*conn)->raw()));
      std::exit(1);
    }
    sqlite3_stmt* pass = nullptr;
    if (sqlite3_prepare_v2((*conn)->raw(), kPass, -1, &pass, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg((*conn)->raw()));
      std::exit(1);
    }
    for (const auto& q : texts) {
      const auto expression = repos::build_fts_and_query(q).value();
      auto t0 = Clock::now();
      sqlite3_bind_text(pass, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(pass) == SQLITE_ROW) {
      }
      sqlite3_reset(pass);
      out.pass_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      t0 = Clock::now();
      sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
      for (int i = 2; i <= 4; ++i) sqlite3_bind_text(stmt, i, ctx.tenant_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 5, 50);
      while (sqlite3_step(stmt) == SQLITE_ROW) ++out.bare_hits;
      sqlite3_reset(stmt);
      out.bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      t0 = Clock::now();
      auto found = repos::TranscriptsRepository::search_evidence(pool, ctx, q, 50);
      out.repo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!found) {
        std::fprintf(stderr, "search failed: %s\n", found.error().text().c_str());
        std::exit(1);
      }
      out.hits += found->size();
    }
    sqlite3_finalize(stmt);
    sqlite3_finalize(pass);
    return out;
  };
  const Timed rare_timed = time_evidence(query_texts);
  const Timed common_timed = time_evidence(common_texts);
  const auto& repo_ms = rare_timed.repo_ms;
  const auto& bare_ms = rare_timed.bare_ms;
  const std::size_t hits = rare_timed.hits;

  std::vector<double> substring_ms, scan_ms;
  int substring_bounded = 0;
  for (int q = 0; q < substring_queries; ++q) {
    const std::string word = gen.content_word();
    auto t0 = Clock::now();
    auto found = repos::TranscriptsRepository::search_transcripts(pool, ctx, word);
    substring_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    auto scanned = repos::TranscriptsRepository::search_transcripts_by_scan(pool, ctx, word);
    scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!found || !scanned) return 1;
    // Fewer meetings only where the word is in more segments than the index reads.
    if (found->size() > scanned->size()) {
      std::fprintf(stderr, "substring search lists more than the scan for '%s'\n", word.c_str());
      return 1;
    }
    if (found->size() < scanned->size()) ++substring_bounded;
  }
  std::vector<double> common_substring_ms, common_scan_ms;
  std::size_t common_substring_hits = 0, common_scan_hits = 0;
  for (int q = 0; q < substring_queries; ++q) {
    const std::string& word = gen.words[static_cast<std::size_t>(q % kCommonWords)];
    auto t0 = Clock::now();
    auto found = repos::TranscriptsRepository::search_transcripts(pool, ctx, word);
    common_substring_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    auto scanned = repos::TranscriptsRepository::search_transcripts_by_scan(pool, ctx, word);
    common_scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!found || !scanned) return 1;
    common_substring_hits += found->size();
    common_scan_hits += scanned->size();
  }
  const double rss_after = resident_mb();

  const auto repo = stats(repo_ms), bare = stats(bare_ms);
  std::printf("meetings: %d, segments: %.0f, filled in %.1f s (%.0f segments/s)\n", meetings, total_segments, fill_s,
              total_segments / fill_s);
  std::printf("evidence search, %d queries of 1-3 words, %.1f hits each on average (naive: %.1f):\n", queries,
              static_cast<double>(hits) / queries, static_cast<double>(rare_timed.bare_hits) / queries);
  std::printf("  repository: median %.3f ms, p99 %.3f ms, max %.3f ms\n", repo.median, repo.p99, repo.max);
  std::printf("  bare naive statement: median %.3f ms, p99 %.3f ms, max %.3f ms\n", bare.median, bare.p99, bare.max);
  std::printf("  ratio repository / bare: median %.2f, p99 %.2f\n", repo.median / bare.median, repo.p99 / bare.p99);
  {
    const auto pass = stats(rare_timed.pass_ms);
    std::printf("  one bare pass over the index's matches: median %.3f ms, p99 %.3f ms; repository / pass: median "
                "%.2f, p99 %.2f\n",
                pass.median, pass.p99, repo.median / pass.median, repo.p99 / pass.p99);
  }
  std::printf("  target p99 < 50 ms: %s\n", repo.p99 < 50.0 ? "met" : "NOT met");
  {
    const auto crepo = stats(common_timed.repo_ms), cbare = stats(common_timed.bare_ms);
    std::printf("evidence search, %d queries of one of the 100 most common words (first: the most common), %.1f hits "
                "each on average (naive: %.1f):\n",
                common_queries, static_cast<double>(common_timed.hits) / common_queries,
                static_cast<double>(common_timed.bare_hits) / common_queries);
    std::printf("  repository: median %.3f ms, p99 %.3f ms, max %.3f ms\n", crepo.median, crepo.p99, crepo.max);
    std::printf("  bare naive statement: median %.3f ms, p99 %.3f ms, max %.3f ms\n", cbare.median, cbare.p99,
                cbare.max);
    std::printf("  ratio repository / bare: median %.3f, p99 %.3f\n", crepo.median / cbare.median,
                crepo.p99 / cbare.p99);
    const auto cpass = stats(common_timed.pass_ms);
    std::printf("  one bare pass over the index's matches: median %.3f ms, p99 %.3f ms; repository / pass: median "
                "%.2f, p99 %.2f\n",
                cpass.median, cpass.p99, crepo.median / cpass.median, crepo.p99 / cpass.p99);
    std::printf("  target p99 < 50 ms: %s\n", crepo.p99 < 50.0 ? "met" : "NOT met");
  }
  if (!substring_ms.empty()) {
    const auto sub = stats(substring_ms), scan = stats(scan_ms);
    std::printf("substring search, %d one-word queries, the same hits both ways but for %d bounded ones:\n",
                substring_queries, substring_bounded);
    std::printf("  trigram index: median %.2f ms, max %.2f ms\n", sub.median, sub.max);
    std::printf("  previous statement (scan of every segment): median %.1f ms, max %.1f ms\n", scan.median,
                scan.max);
    std::printf("  ratio index / scan: median %.4f\n", sub.median / scan.median);
    const auto csub = stats(common_substring_ms), cscan = stats(common_scan_ms);
    std::printf("substring search, %d of the most common words (the index reads at most %zu matching segments):\n",
                substring_queries, repos::TranscriptsRepository::kSubstringMatchedSegments);
    std::printf("  trigram index: median %.2f ms, p99 %.2f ms, max %.2f ms, %.1f meetings each\n", csub.median,
                csub.p99, csub.max, static_cast<double>(common_substring_hits) / substring_queries);
    std::printf("  previous statement (scan of every segment): median %.1f ms, max %.1f ms, %.1f meetings each\n",
                cscan.median, cscan.max, static_cast<double>(common_scan_hits) / substring_queries);
    std::printf("  ratio index / scan: median %.4f\n", csub.median / cscan.median);
  }
  std::printf("resident size: %.0f MB after filling, %.0f MB after the searches (page cache %s)\n", rss_filled,
              rss_after, "32 MiB per pooled connection");
  pelko::bench::print_load_average();
  (*manager)->cleanup();
  manager->reset();
  return 0;
}
