#pragma once
// What every repository shares: the log target, generated identifiers, the
// active-meeting and evidence checks, the optimistic write gate and soft
// deletion.
//
// A repository is a group of stateless operations. Each takes the pool, the
// caller's AuthContext and its own arguments, in this order, and keeps nothing
// between calls. Every statement on meeting data is scoped to the context's
// workspace: the id conditions come first in the WHERE clause, the workspace
// condition after them (`WHERE id = ? AND workspace_id = ?`), every joined
// table is matched to the workspace of a restricted one, and an INSERT gives
// `workspace_id` the context's tenant. A row of another workspace is never
// read, changed or counted. An INSERT writes `rev` 1 and `updated_at` equal to
// `created_at`; every UPDATE of a row with `rev` also sets `rev = rev + 1`,
// `updated_at` and `updated_by` in the same statement.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/log.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

// "app_lib::database::repositories::" followed by the repository's module
// ("meeting", "transcript", "summary_draft", ...).
log::Logger repository_logger(std::string_view module);

// "meeting-" and a random UUID (44 characters).
std::string new_meeting_id();
// "transcript-" and a time-ordered UUID (version 7, 47 characters): ids
// drawn later sort after those drawn before.
std::string new_transcript_id();
// A bare random UUID: summaries, action items, correction events, learned
// rules, speaker turns.
std::string new_row_id();

// "?, ?, ?": `n` placeholders for an `IN (...)` list.
std::string placeholders(std::size_t n);

// Whether the meeting exists in the caller's workspace and is not
// soft-deleted. Run it on the connection of the write transaction that relies
// on it, so that the answer holds until that transaction ends.
sql::Result<bool> meeting_is_active(sql::Connection& conn, const AuthContext& ctx, std::string_view meeting_id);

// Whether a transcript segment cited as evidence resolves: it belongs to the
// meeting in the caller's workspace, is not soft-deleted, and the meeting is
// active in the same workspace.
sql::Result<bool> source_chunk_resolves(sql::Connection& conn, const AuthContext& ctx, std::string_view meeting_id,
                                        std::string_view source_chunk_id);
// How many of the cited ids do not resolve (a repeated id counts each time).
sql::Result<std::size_t> count_unresolved_sources(sql::Connection& conn, const AuthContext& ctx,
                                                  std::string_view meeting_id,
                                                  std::span<const std::string> source_chunk_ids);

// The optimistic write gate. The caller read the row's `rev` (and status)
// outside any transaction and decided; the UPDATE carries those values as
// conditions (`... AND rev = ?`). Exactly one changed row means it applied;
// none means the row changed, vanished or lost its evidence since the read:
// the write is refused, not an error, and nothing retries on its own.
enum class GateOutcome { Applied, Refused };

template <class... P>
sql::Result<GateOutcome> gated_update(sql::Connection& conn, std::string_view statement, const P&... params) {
  auto changed = conn.execute(statement, params...);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1 ? GateOutcome::Applied : GateOutcome::Refused;
}

// Logs a refusal with its identifying fields (identifiers, counts, tokens;
// never titles or text) followed by its snake_case `reason_code`
// (`illegal_transition`, `item_not_found`, ...).
template <class... F>
void log_refusal(const log::Logger& logger, log::Level level, std::string_view message, std::string_view reason_code,
                 const F&... fields) {
  logger.log(level, message, {log::Field(fields)..., log::Field("reason_code", reason_code)});
}

// The tables whose rows are soft-deleted (all six common columns).
enum class SoftDeletable { Summaries, ActionItems, LearnedRules };

// Sets `deleted_at` and `updated_at` to now, `updated_by` to the caller and
// raises `rev`, on an active row of the caller's workspace. False when there
// was no such row (missing, of another workspace, already deleted).
sql::Result<bool> soft_delete(sql::Connection& conn, const AuthContext& ctx, SoftDeletable table,
                              std::string_view id);

}  // namespace pelko::database::repositories
