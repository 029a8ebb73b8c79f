/*
 * Stores and reads back the speaker turns of one meeting. A replacement checks the whole list in
 * memory, then runs one transaction that confirms the meeting, deletes its old rows, inserts the
 * new ones and stamps diarized_at. The two readers are single statements run straight on the pool.
 * SQL errors become the application's Error through failed(), while rejected input goes through
 * refuse().
 */
#include "database/repositories/speaker_turn.hpp"

#include <fmt/format.h>

#include "platform/base/json_optional.hpp"
#include "database/repositories/blank.hpp"
#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"

namespace pelko::database::repositories {

namespace {

// The default kind suits bad arguments; the missing meeting passes NotFound instead. Returning
// std::unexpected lets one return statement serve functions with different Result types.
std::unexpected<Error> refuse(std::string message, ErrorKind kind = ErrorKind::InvalidData) {
  return std::unexpected(Error(std::move(message), kind));
}

std::unexpected<Error> failed(sql::Error error) { return std::unexpected(error.to_error()); }

// Stops at the first column that cannot be read. Only confidence is read as an optional, so a NULL
// there is a value and not an error.
sql::Result<SpeakerTurn> map_turn(const sql::Row& row) {
  auto label = row.get<std::string>("speaker_label");
  if (!label) return std::unexpected(std::move(label.error()));
  auto start = row.get<std::int64_t>("start_ms");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = row.get<std::int64_t>("end_ms");
  if (!end) return std::unexpected(std::move(end.error()));
  auto confidence = row.get<std::optional<double>>("confidence");
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  // Positional, so it follows the member order of SpeakerTurn and not the order of the SELECT.
  // Start and end share a type, so swapping them would still compile.
  return SpeakerTurn{*start, *end, std::move(*label), *confidence};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const SpeakerTurn& turn) {
  nlohmann::ordered_json j;
  j["start_ms"] = turn.start_ms;
  j["end_ms"] = turn.end_ms;
  j["speaker_label"] = turn.speaker_label;
  j["confidence"] = turn.confidence;
  return j;
}

// An empty list is valid: the old turns go, diarized_at is still set and 0 is returned, which
// keeps a pass that found nobody distinct from a meeting never diarized.
Result<std::size_t> SpeakerTurnRepository::replace_for_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                               std::string_view meeting_id,
                                                               const std::vector<SpeakerTurn>& turns) {
  if (is_blank(meeting_id)) return refuse("meeting_id cannot be empty");
  // Every turn is checked before the database is touched, so a bad turn late
  // in the list leaves the stored turns as they were.
  for (const auto& turn : turns) {
    // Equal times are refused too: 1200 -> 1200 fails, 1200 -> 1201 passes. Turns are not compared
    // with each other, so overlapping ones are accepted.
    if (turn.end_ms <= turn.start_ms) {
      return refuse(fmt::format("refusing to store a turn that ends before it starts ({} -> {})", turn.start_ms,
                                turn.end_ms));
    }
    if (is_blank(turn.speaker_label)) return refuse("refusing to store a turn with no speaker label");
  }
  const std::string now = format_datetime_utc(now_utc());

  auto tx = pool.begin();
  if (!tx) return failed(std::move(tx.error()));
  // Only the existence of the row matters, so the mapper ignores its columns. The check runs
  // inside the transaction that does the writes.
  auto meeting = (*tx)->query_optional("SELECT id FROM meetings WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL",
                                       [](const sql::Row&) { return true; }, meeting_id, ctx.tenant_id);
  if (!meeting) return failed(std::move(meeting.error()));
  if (!*meeting) {
    if (auto rolled_back = tx->rollback(); !rolled_back) return failed(std::move(rolled_back.error()));
    return refuse(fmt::format("meeting {} is not in this workspace", meeting_id), ErrorKind::NotFound);
  }

  // Must come before the inserts, or it would remove the new rows as well. Deleting no rows is
  // normal on a first pass.
  auto deleted =
      (*tx)->execute("DELETE FROM speaker_turns WHERE meeting_id = ? AND workspace_id = ?", meeting_id, ctx.tenant_id);
  if (!deleted) return failed(std::move(deleted.error()));

  // Prepared once and bound again for each turn.
  auto insert = (*tx)->prepare(
      "INSERT INTO speaker_turns (id, meeting_id, workspace_id, speaker_label, start_ms, end_ms, confidence, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return failed(std::move(insert.error()));
  for (const auto& turn : turns) {
    // Values follow the column list above, where the label precedes the times; the repeated time
    // fills created_at and updated_at.
    auto bound = insert->bind_all(new_row_id(), meeting_id, ctx.tenant_id, turn.speaker_label, turn.start_ms,
                                  turn.end_ms, turn.confidence, now, now);
    if (!bound) return failed(std::move(bound.error()));
    if (auto done = insert->execute(); !done) return failed(std::move(done.error()));
  }

  auto marked = (*tx)->execute("UPDATE meetings SET diarized_at = ? WHERE id = ? AND workspace_id = ?", now,
                               meeting_id, ctx.tenant_id);
  if (!marked) return failed(std::move(marked.error()));
  if (auto committed = tx->commit(); !committed) return failed(std::move(committed.error()));
  return turns.size();
}

Result<std::vector<SpeakerTurn>> SpeakerTurnRepository::list_for_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                                         std::string_view meeting_id) {
  auto turns = pool.query_all(
      "SELECT speaker_label, start_ms, end_ms, confidence FROM speaker_turns WHERE meeting_id = ? AND workspace_id = ? "
      "ORDER BY start_ms, end_ms",
      map_turn, meeting_id, ctx.tenant_id);
  if (!turns) return failed(std::move(turns.error()));
  return std::move(*turns);
}

Result<std::optional<std::string>> SpeakerTurnRepository::get_diarized_at(sql::Pool& pool, const AuthContext& ctx,
                                                                          std::string_view meeting_id) {
  auto value = pool.query_optional("SELECT diarized_at FROM meetings WHERE id = ? AND workspace_id = ?",
                                   [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); },
                                   meeting_id, ctx.tenant_id);
  if (!value) return failed(std::move(value.error()));
  // The outer optional says whether the meeting was found, the inner whether the column is NULL;
  // both cases collapse to none. The query does not look at deleted_at, so a meeting marked
  // deleted still reports its time.
  return *value ? **value : std::nullopt;
}

}  // namespace pelko::database::repositories
