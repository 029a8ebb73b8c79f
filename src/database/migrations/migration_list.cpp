/*
 * Joins the SQL texts of three headers into one compile-time table that fixes the order in which
 * they are applied. A static_assert runs the constexpr checks over the table, so a malformed list
 * stops the build instead of reaching a database. all_migrations() then hands out a view of the
 * checked table.
 */
#include <array>

#include "database/migrations/migration.hpp"
#include "database/migrations/sql_meetings.hpp"
#include "database/migrations/sql_search.hpp"
#include "database/migrations/sql_summaries.hpp"

namespace pelko::database::migrations {

namespace {

namespace s = sql_text;

// A new migration goes at the end, and the array size grows with it. Too small a size does not
// compile; too large a size leaves a default Migration at the end, whose version 0 fails the check
// below.
constexpr std::array<Migration, 20> kMigrations{{
    {20250916100000, "initial schema", s::k20250916100000_initial_schema},
    {20250920155811, "add openrouter api key", s::k20250920155811_add_openrouter_api_key},
    {20251006000000, "add audio sync fields", s::k20251006000000_add_audio_sync_fields},
    {20251010153942, "add ollama endpoint", s::k20251010153942_add_ollama_endpoint},
    {20251101000000, "add summary backup", s::k20251101000000_add_summary_backup},
    {20251105120000, "add custom openai config", s::k20251105120000_add_custom_openai_config},
    {20251110000001, "add speaker field", s::k20251110000001_add_speaker_field},
    {20251223000000, "add meeting notes", s::k20251223000000_add_meeting_notes},
    {20251229000000, "add gemini api key", s::k20251229000000_add_gemini_api_key},
    {20260702000000, "add workspace and sync columns", s::k20260702000000_add_workspace_and_sync_columns},
    {20260704000000, "add redaction config", s::k20260704000000_add_redaction_config},
    {20260706000000, "add summaries and action items", s::k20260706000000_add_summaries_and_action_items},
    {20260714000000, "add transcript evidence search fts", s::k20260714000000_add_transcript_evidence_search_fts},
    {20260714010000, "enable verifiable local deletion", s::k20260714010000_enable_verifiable_local_deletion},
    {20260716000000, "add learning system", s::k20260716000000_add_learning_system},
    {20260808000000, "add speaker and diarization state", s::k20260808000000_add_speaker_and_diarization_state},
    {20260812000000, "unique live rule signatures", s::k20260812000000_unique_live_rule_signatures},
    {20261217000000, "summary run identity", s::k20261217000000_summary_run_identity},
    {20261217010000, "add transcript substring index", s::k20261217010000_add_transcript_substring_index},
    {20261219000000, "index live transcript order", s::k20261219000000_index_live_transcript_order},
}};

// A version is a date and time written as the 14 digits YYYYMMDDhhmmss.
constexpr bool well_formed_version(std::int64_t v) {
  if (v < 10000101000000 || v > 99991231235959) return false;
  // Two digits are peeled off at a time: 20250920155811 gives second 11, minute 58 and hour 15,
  // then day 20 and month 9.
  const auto sec = v % 100, min = v / 100 % 100, hour = v / 10000 % 100;
  const auto day = v / 1000000 % 100, month = v / 100000000 % 100;
  return sec < 60 && min < 60 && hour < 24 && day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

constexpr bool well_formed_list() {
  for (std::size_t i = 0; i < kMigrations.size(); ++i) {
    if (!well_formed_version(kMigrations[i].version)) return false;
    if (kMigrations[i].description.empty() || kMigrations[i].sql.empty()) return false;
    // The strict comparison rejects a repeated version as well as a misplaced one. The i > 0 test
    // keeps the first entry from indexing before the array.
    if (i > 0 && kMigrations[i - 1].version >= kMigrations[i].version) return false;
  }
  return true;
}

static_assert(well_formed_list(), "migrations must have 14-digit versions in strictly ascending order");

}  // namespace

// The span points into static storage, so it and the addresses of its elements stay valid for the
// life of the program.
std::span<const Migration> all_migrations() { return kMigrations; }

}  // namespace pelko::database::migrations
