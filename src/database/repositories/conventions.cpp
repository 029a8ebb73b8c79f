#include "database/repositories/conventions.hpp"

#include <fmt/format.h>

#include "database/repositories/datetime.hpp"
#include "platform/base/uuid.hpp"

namespace pelko::database::repositories {

log::Logger repository_logger(std::string_view module) {
  return log::Logger(fmt::format("app_lib::database::repositories::{}", module));
}

std::string new_meeting_id() { return "meeting-" + uuid::v4(); }
// Time-ordered: a meeting's segments are saved in one go, and ids in drawing
// order put every new key of the transcripts' primary key and of the two
// search-document maps at the end of their indexes. Random ids landed each
// insert on a random page of indexes that outgrow the page cache, and a save
// cost twice as much per segment at half a million segments as at the start.
std::string new_transcript_id() { return "transcript-" + uuid::v7(); }
std::string new_row_id() { return uuid::v4(); }

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

sql::Result<bool> meeting_is_active(sql::Connection& conn, const AuthContext& ctx, std::string_view meeting_id) {
  auto row = conn.query_optional("SELECT 1 FROM meetings WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL",
                                 [](const sql::Row&) { return true; }, meeting_id, ctx.tenant_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

namespace {
constexpr std::string_view kResolvesSql =
    "SELECT 1 FROM transcripts t INNER JOIN meetings m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id "
    "WHERE t.id = ? AND t.meeting_id = ? AND t.workspace_id = ? AND m.workspace_id = ? "
    "AND t.deleted_at IS NULL AND m.deleted_at IS NULL";
}  // namespace

sql::Result<bool> source_chunk_resolves(sql::Connection& conn, const AuthContext& ctx, std::string_view meeting_id,
                                        std::string_view source_chunk_id) {
  auto row = conn.query_optional(kResolvesSql, [](const sql::Row&) { return true; }, source_chunk_id, meeting_id,
                                 ctx.tenant_id, ctx.tenant_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

sql::Result<std::size_t> count_unresolved_sources(sql::Connection& conn, const AuthContext& ctx,
                                                  std::string_view meeting_id,
                                                  std::span<const std::string> source_chunk_ids) {
  auto stmt = conn.prepare(kResolvesSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::size_t unresolved = 0;
  for (const auto& id : source_chunk_ids) {
    if (auto bound = stmt->bind_all(id, meeting_id, ctx.tenant_id, ctx.tenant_id); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    auto found = stmt->optional([](const sql::Row&) { return true; });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) ++unresolved;
  }
  return unresolved;
}

sql::Result<bool> soft_delete(sql::Connection& conn, const AuthContext& ctx, SoftDeletable table,
                              std::string_view id) {
  std::string_view name;
  switch (table) {
    case SoftDeletable::Summaries: name = "summaries"; break;
    case SoftDeletable::ActionItems: name = "action_items"; break;
    case SoftDeletable::LearnedRules: name = "learned_rules"; break;
  }
  const std::string now = format_datetime_utc(now_utc());
  auto changed = conn.execute(
      fmt::format("UPDATE {} SET deleted_at = ?, updated_at = ?, updated_by = ?, rev = rev + 1 "
                  "WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL",
                  name),
      now, now, ctx.user_id, id, ctx.tenant_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

}  // namespace pelko::database::repositories
