// A deterministic mining pass over a full window: E correction events
// (default 2,000, the pass's window) of about W words each (default 200),
// stored through CorrectionEventRepository::append in the application's own
// database (SQLCipher). Each event is the edit of its own block: one word of a
// generated text replaced by another, drawn from P substitution pairs (default
// 40), so that every pair becomes one rule. Each round
//   - runs learning::mine_learned_rules, which reads the policy, the window of
//     events and the existing signatures, finds the candidates and stores
//     each rule (every round starts without rules, so every round stores P);
//   - runs the same statements bare through SQLite's C interface on a
//     connection of the same pool: the policy read, the window read (every
//     column of every row read out), the signature read and one insert per
//     rule with the values the pass stored.
// Usage: bench_rule_mining [--events E] [--words W] [--pairs P] [--rounds R]
// Prints the median and maximum time per pass, the same for the bare
// statements, and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "common/context.hpp"
#include "database/manager.hpp"
#include "database/repositories/correction_event.hpp"
#include "database/repositories/transcript.hpp"
#include "learning/miner.hpp"
#include "support/fake_credentials.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace repos = pelko::database::repositories;

constexpr const char* kPolicy = "SELECT learningConfig FROM settings WHERE id = '1' AND workspace_id = ? LIMIT 1";
constexpr const char* kWindow =
    "SELECT id, meeting_id, subject_kind, subject_id, action, original_text, final_text, reason, block_type, "
    "section_title, template_id, model, created_at FROM correction_events WHERE workspace_id = ? "
    "ORDER BY created_at DESC, id DESC LIMIT ?";
constexpr const char* kSignatures =
    "SELECT signature FROM learned_rules WHERE workspace_id = ? AND signature IS NOT NULL AND deleted_at IS NULL";
constexpr const char* kInsert =
    "INSERT INTO learned_rules (id, workspace_id, scope, kind, rule_text, status, origin, support_count, evidence, "
    "signature, created_at, activated_at, activated_by, updated_at, updated_by, rev) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
    "ON CONFLICT (workspace_id, signature) WHERE signature IS NOT NULL AND deleted_at IS NULL DO NOTHING";
constexpr const char* kStored =
    "SELECT id, workspace_id, scope, kind, rule_text, status, origin, support_count, evidence, signature, created_at, "
    "activated_at, activated_by, updated_at, updated_by FROM learned_rules";

std::string word(std::mt19937_64& rng) {
  static const char* syllables[] = {"ka", "lo", "mi", "ner", "so", "ta", "vu", "ri", "pe", "don",
                                    "ga", "hu", "zel", "fi", "bo", "sta", "qu", "we", "ly", "cor"};
  std::uniform_int_distribution<int> n(2, 4), s(0, 19);
  std::string w;
  for (int i = n(rng); i > 0; --i) w += syllables[s(rng)];
  return w;
}

struct Stats {
  double median = 0, max = 0;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

bool step_all(sqlite3* db, sqlite3_stmt* stmt, int columns) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_text(stmt, c) == nullptr && sqlite3_column_type(stmt, c) != SQLITE_NULL) return false;
    }
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) std::fprintf(stderr, "step failed: %s\n", sqlite3_errmsg(db));
  return rc == SQLITE_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 2'000, words = 200, pairs = 40, rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--events") == 0) events = v;
    else if (std::strcmp(argv[i], "--words") == 0) words = v;
    else if (std::strcmp(argv[i], "--pairs") == 0) pairs = v;
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = v;
  }
  if (events <= 0 || words < 2 || pairs <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [--events E] [--words W] [--pairs P] [--rounds R]\n", argv[0]);
    return 2;
  }

  const pelko::testing::TempDir temp("pelko-bench-rule-mining");
  pelko::testing::FakeCredentialBackend store;  // the keyring is not what is measured
  pelko::database::ManagerOptions options;
  options.credentials = &store;
  auto manager = pelko::database::DatabaseManager::open_with_recovery(temp.path(), options);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().long_form().c_str());
    return 1;
  }
  auto& pool = *(*manager)->pool();
  const auto ctx = pelko::resolve_auth_context();
  const auto meeting = repos::TranscriptsRepository::save_transcript(
      pool, ctx, "Bench", {{"s0", "segment", "00:00", 0.0, 1.0, 1.0}}, std::nullopt);
  if (!meeting) return 1;

  std::mt19937_64 rng(20261217);
  std::vector<std::pair<std::string, std::string>> substitutions;
  for (int p = 0; p < pairs; ++p) substitutions.emplace_back(fmt::format("from{}", p), fmt::format("to{}", p));
  {
    auto tx = pool.begin();
    if (!tx) return 1;
    std::uniform_int_distribution<int> at(1, words - 2);
    for (int e = 0; e < events; ++e) {
      std::vector<std::string> text;
      for (int w = 0; w < words; ++w) text.push_back(word(rng));
      const auto& [from, to] = substitutions[static_cast<std::size_t>(e % pairs)];
      const int changed = at(rng);
      std::string original, final_text;
      for (int w = 0; w < words; ++w) {
        const std::string& o = w == changed ? from : text[static_cast<std::size_t>(w)];
        const std::string& f = w == changed ? to : text[static_cast<std::size_t>(w)];
        original += (w ? " " : "") + o;
        final_text += (w ? " " : "") + f;
      }
      const std::string subject = fmt::format("block-{}", e);
      repos::NewCorrectionEvent event;
      event.meeting_id = *meeting;
      event.subject_id = subject;
      event.action = repos::CorrectionAction::Edit;
      event.original_text = original;
      event.final_text = final_text;
      event.section_title = "Summary";
      if (!repos::CorrectionEventRepository::append(**tx, ctx, event)) return 1;
    }
    if (!tx->commit()) return 1;
  }

  // The rows the pass stores, to be inserted bare in the same form.
  std::vector<std::vector<std::string>> stored;
  std::vector<double> pass_ms, bare_ms;
  std::size_t created = 0;
  for (int r = 0; r < rounds; ++r) {
    if (!pool.execute("DELETE FROM learned_rules")) return 1;
    auto t0 = Clock::now();
    auto mined = pelko::learning::mine_learned_rules(pool, ctx);
    pass_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!mined) {
      std::fprintf(stderr, "mining failed: %s\n", mined.error().c_str());
      return 1;
    }
    created = *mined;

    auto conn = pool.acquire();
    if (!conn) return 1;
    sqlite3* db = (*conn)->raw();
    if (stored.empty()) {
      sqlite3_stmt* read = nullptr;
      sqlite3_prepare_v2(db, kStored, -1, &read, nullptr);
      while (sqlite3_step(read) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < 15; ++c) {
          const auto* text = sqlite3_column_text(read, c);
          row.push_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        stored.push_back(std::move(row));
      }
      sqlite3_finalize(read);
    }
    if (sqlite3_exec(db, "DELETE FROM learned_rules", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;

    sqlite3_stmt *policy = nullptr, *window = nullptr, *signatures = nullptr, *insert = nullptr;
    t0 = Clock::now();
    sqlite3_prepare_v2(db, kPolicy, -1, &policy, nullptr);
    sqlite3_prepare_v2(db, kWindow, -1, &window, nullptr);
    sqlite3_prepare_v2(db, kSignatures, -1, &signatures, nullptr);
    sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
    sqlite3_bind_text(policy, 1, ctx.tenant_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(window, 1, ctx.tenant_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(window, 2, pelko::learning::kMiningWindow);
    sqlite3_bind_text(signatures, 1, ctx.tenant_id.c_str(), -1, SQLITE_TRANSIENT);
    bool ok = step_all(db, policy, 1) && step_all(db, window, 13) && step_all(db, signatures, 1);
    for (const auto& row : stored) {
      for (int c = 0; c < 15; ++c) {
        const std::string& v = row[static_cast<std::size_t>(c)];
        if (c == 7) {
          sqlite3_bind_int64(insert, c + 1, std::atoll(v.c_str()));
        } else if (v.empty() && (c == 11 || c == 12)) {
          sqlite3_bind_null(insert, c + 1);
        } else {
          sqlite3_bind_text(insert, c + 1, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
      }
      ok = ok && sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    for (auto* stmt : {policy, window, signatures, insert}) sqlite3_finalize(stmt);
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) {
      std::fprintf(stderr, "bare statements failed: %s\n", sqlite3_errmsg(db));
      return 1;
    }
  }

  const auto pass = stats(pass_ms), bare = stats(bare_ms);
  std::printf("%d correction events of %d words, %d substitution pairs; %zu rules per pass, %d rounds\n", events,
              words, pairs, created, rounds);
  std::printf("  mining pass:     median %.2f ms, max %.2f ms\n", pass.median, pass.max);
  std::printf("  bare statements: median %.2f ms, max %.2f ms\n", bare.median, bare.max);
  std::printf("  ratio pass / bare: median %.2f\n", pass.median / bare.median);
  (*manager)->cleanup();
  manager->reset();
  return 0;
}
