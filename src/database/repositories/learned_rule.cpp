/*
 * Stores learned rules and moves them through their statuses, with each statement bound to the
 * caller's workspace. Both list methods go through read_rules, which fetches raw rows and then
 * turns their tokens into typed values. The writing methods settle what they can before the
 * statement and leave races to the SQL itself: create relies on a conflict clause and set_status
 * on a status condition, and both read the affected row count to learn the outcome. Database
 * failures and unknown tokens come back as errors, while a missing rule is an ordinary false or
 * empty result.
 */
#include "database/repositories/learned_rule.hpp"

#include "database/repositories/blank.hpp"
#include "database/repositories/conventions.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/row_read.hpp"
#include "platform/base/strict_json.hpp"
#include "records/error.hpp"

namespace pelko::database::repositories {

using records::LearnedRule;
using records::RuleStatus;

namespace {

const log::Logger& logger() {
  static const log::Logger log = repository_logger("learned_rule");
  return log;
}

// Shared by both list statements. map_rule_row looks its columns up by name, so the names it reads
// must stay in this list, though their order is free.
constexpr std::string_view kRuleColumns =
    "id, scope, kind, rule_text, status, origin, support_count, evidence, created_at, activated_at";

// Tokens stay as plain text here. They are parsed in read_rules, outside the row mapper, so that
// an unknown one is reported as unknown_rule_token and not as a database error.
struct RuleRow {
  std::string id, scope, kind, rule_text, status, origin;
  std::int64_t support_count = 0;
};

sql::Result<RuleRow> map_rule_row(const sql::Row& row) {
  RuleRow r;
  // One status is handed through all the reads and tested once after the last, before the row is
  // given out.
  sql::Status ok;
  read_column(row, "id", r.id, ok);
  read_column(row, "scope", r.scope, ok);
  read_column(row, "kind", r.kind, ok);
  read_column(row, "rule_text", r.rule_text, ok);
  read_column(row, "status", r.status, ok);
  read_column(row, "origin", r.origin, ok);
  read_column(row, "support_count", r.support_count, ok);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// Bridges the records parsers to this layer's Result: the offending text from the parse error is
// carried into the message of unknown_rule_token.
template <class T>
Result<T> token(records::TokenResult<T> parsed) {
  if (!parsed) return std::unexpected(unknown_rule_token(std::move(parsed.error().text)));
  return std::move(*parsed);
}

// The statement must have exactly one placeholder, the workspace id, and must select the columns
// that map_rule_row reads.
Result<std::vector<records::LearnedRule>> read_rules(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view statement) {
  auto rows = pool.query_all(statement, map_rule_row, ctx.tenant_id);
  if (!rows) return std::unexpected(records::database_error(rows.error()));
  std::vector<records::LearnedRule> rules;
  rules.reserve(rows->size());
  for (auto& r : *rows) {
    auto scope = token(records::RuleScope::parse(r.scope));
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto kind = token(records::RuleKind::from_token(r.kind));
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto status = token(records::RuleStatus::from_token(r.status));
    if (!status) return std::unexpected(std::move(status.error()));
    auto origin = token(records::RuleOrigin::from_token(r.origin));
    if (!origin) return std::unexpected(std::move(origin.error()));
    // The row's strings are moved out, which is fine because `rows` is not used again after this
    // loop.
    rules.push_back(records::LearnedRule{std::move(r.id), std::move(*scope), *kind, std::move(r.rule_text), *status, *origin,
                                r.support_count});
  }
  return rules;
}

}  // namespace

Error unknown_rule_token(std::string_view text) {
  return Error(fmt::format("unknown learned-rule token in database: {}", text), ErrorKind::InvalidData);
}

Error blank_rule_text() { return Error("rule text must not be blank", ErrorKind::InvalidData); }

Result<std::optional<std::string>> LearnedRuleRepository::create(sql::Pool& pool, const AuthContext& ctx,
                                                             const NewLearnedRule& rule,
                                                             const LearningConfig& config) {
  const std::string_view text = trim_blank(rule.rule_text);
  // The trimmed text is what gets tested and later bound, so the stored rule has no surrounding
  // blanks.
  if (text.empty()) return std::unexpected(blank_rule_text());
  // The status is settled before the insert because the activation columns depend on it.
  const records::RuleStatus status = records::initial_status(
      rule.origin, rule.support_count,
      records::BirthPolicy{config.enabled, config.autoActivate, config.autoActivateMinSupport});

  // Starting from an array value means that a rule without evidence still stores a JSON array, the
  // shape evidence_ids expects to read back.
  strict_json::Value evidence = strict_json::Value::array();
  for (const auto& id : rule.evidence) evidence.push_back(id);
  auto evidence_text = strict_json::dump(evidence);
  // Event ids are ours (UUIDs); an id that is not UTF-8 cannot be evidence.
  if (!evidence_text) return std::unexpected(records::database_error(sql::Error::encode(evidence_text.error().message())));

  const std::string id = new_row_id();
  // One reading of the clock serves creation, update and activation, so a rule born active has the
  // same time in all three columns.
  const std::string now = format_datetime_utc(now_utc());
  const bool active = status == records::RuleStatus::Active;
  // The conflict target repeats the condition of a partial unique index, which SQLite needs in
  // order to match it. Rules without a signature therefore do not collide, so a user may store the
  // same text twice, and the signature of a deleted rule can be stored again. Letting the insert
  // decide avoids the gap that a lookup followed by an insert would leave between two writers.
  auto inserted = pool.execute(
      "INSERT INTO learned_rules (id, workspace_id, scope, kind, rule_text, status, origin, support_count, evidence, "
      "signature, created_at, activated_at, activated_by, updated_at, updated_by, rev) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
      "ON CONFLICT (workspace_id, signature) WHERE signature IS NOT NULL AND deleted_at IS NULL DO NOTHING",
      id, ctx.tenant_id, rule.scope.to_token(), rule.kind.token(), text, status.token(), rule.origin.token(),
      rule.support_count, *evidence_text, rule.signature, now, active ? std::optional<std::string>(now) : std::nullopt,
      active ? std::optional<std::string>(ctx.user_id) : std::nullopt, now, ctx.user_id);
  if (!inserted) return std::unexpected(records::database_error(inserted.error()));
  // No row inserted means the conflict clause skipped it. That is a normal outcome, so the caller
  // gets an empty optional and no error; the id made above is dropped.
  if (*inserted == 0) {
    logger().log(log::Level::Info, "learned rule already stored under its signature",
                 {log::Field("origin", rule.origin.token())});
    return std::optional<std::string>();
  }
  logger().log(log::Level::Info, "learned rule created",
               {log::Field("rule_id", id), log::Field("origin", rule.origin.token()),
                log::Field("status", status.token()), log::Field("support", rule.support_count)});
  return std::optional<std::string>(id);
}

Result<std::vector<records::LearnedRule>> LearnedRuleRepository::list(sql::Pool& pool, const AuthContext& ctx) {
  // The CASE puts statuses in the order a user works through them. ELSE also takes in a status
  // outside the known ones, but such a row then fails the list in read_rules.
  return read_rules(pool, ctx,
                    fmt::format("SELECT {} FROM learned_rules WHERE workspace_id = ? AND deleted_at IS NULL "
                                "ORDER BY CASE status WHEN 'proposed' THEN 0 WHEN 'active' THEN 1 ELSE 2 END, id ASC",
                                kRuleColumns));
}

Result<std::vector<records::LearnedRule>> LearnedRuleRepository::list_active(sql::Pool& pool,
                                                                               const AuthContext& ctx) {
  // The status is filtered in SQL, so a row with an unknown status is left out here, whereas it
  // makes list fail. An unknown scope, kind or origin in an active row still fails this list.
  return read_rules(pool, ctx,
                    fmt::format("SELECT {} FROM learned_rules WHERE workspace_id = ? AND status = 'active' "
                                "AND deleted_at IS NULL ORDER BY id ASC",
                                kRuleColumns));
}

Result<bool> LearnedRuleRepository::set_status(sql::Pool& pool, const AuthContext& ctx,
                                               std::string_view rule_id, records::RuleStatus to) {
  // This read serves two purposes: it lets the transition be judged, and it supplies the old
  // status that the update below is conditioned on.
  auto stored = pool.query_optional(
      "SELECT status FROM learned_rules WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL",
      [](const sql::Row& r) { return r.get<std::string>(0); }, rule_id, ctx.tenant_id);
  if (!stored) return std::unexpected(records::database_error(stored.error()));
  // The result wraps an optional: the check above was for a failed query, this one is for a query
  // that found no live rule.
  if (!*stored) {
    logger().log(log::Level::Info, "set_status refused",
                 {log::Field("rule_id", rule_id), log::Field("reason_code", "rule_not_found")});
    return false;
  }
  // A stored status that is not a known token is an error and not a refusal, because no transition
  // can be judged from it.
  auto from = token(records::RuleStatus::from_token(**stored));
  if (!from) return std::unexpected(std::move(from.error()));
  if (!records::status_change_allowed(*from, to)) {
    logger().log(log::Level::Info, "set_status refused",
                 {log::Field("rule_id", rule_id), log::Field("from", from->token()), log::Field("to", to.token()),
                  log::Field("reason_code", "illegal_transition")});
    return false;
  }

  const std::string now = format_datetime_utc(now_utc());
  // Both activation columns follow from this flag: a change to active fills them, any other change
  // sets them to NULL, so they do not outlive the active status.
  const bool active = to == records::RuleStatus::Active;
  // Gated on the status read: a change that another writer made in between
  // is not overwritten by a decision taken on the old status.
  auto changed = pool.execute(
      "UPDATE learned_rules SET status = ?, activated_at = ?, activated_by = ?, updated_at = ?, updated_by = ?, "
      "rev = rev + 1 WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL AND status = ?",
      to.token(), active ? std::optional<std::string>(now) : std::nullopt,
      active ? std::optional<std::string>(ctx.user_id) : std::nullopt, now, ctx.user_id, rule_id, ctx.tenant_id,
      from->token());
  if (!changed) return std::unexpected(records::database_error(changed.error()));
  // Suppose two callers both read 'proposed' and one of them activates the rule. The other's
  // update still asks for status = 'proposed', matches no row and ends here. A rule deleted
  // between the read and the write ends here too.
  if (*changed == 0) {
    logger().log(log::Level::Warn, "set_status refused at atomic write gate",
                 {log::Field("rule_id", rule_id), log::Field("reason_code", "concurrent_change")});
    return false;
  }
  logger().log(log::Level::Info, "learned rule status changed",
               {log::Field("rule_id", rule_id), log::Field("from", from->token()), log::Field("to", to.token())});
  return true;
}

Result<bool> LearnedRuleRepository::update_text(sql::Pool& pool, const AuthContext& ctx,
                                                std::string_view rule_id, std::string_view text) {
  const std::string_view trimmed = trim_blank(text);
  if (trimmed.empty()) return std::unexpected(blank_rule_text());
  const std::string now = format_datetime_utc(now_utc());
  // No read comes first: a rule that is missing, deleted or in another workspace simply matches no
  // row. Unlike set_status, there is no condition on the old value, so of two concurrent
  // rewordings the later one stands.
  auto changed = pool.execute(
      "UPDATE learned_rules SET rule_text = ?, updated_at = ?, updated_by = ?, rev = rev + 1 "
      "WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL",
      trimmed, now, ctx.user_id, rule_id, ctx.tenant_id);
  if (!changed) return std::unexpected(records::database_error(changed.error()));
  return *changed == 1;
}

Result<bool> LearnedRuleRepository::soft_delete(sql::Pool& pool, const AuthContext& ctx,
                                                std::string_view rule_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(records::database_error(conn.error()));
  // The namespace has to be spelled out, because inside this member the plain name soft_delete
  // finds the member itself and hides the shared function.
  auto deleted = repositories::soft_delete(**conn, ctx, SoftDeletable::LearnedRules, rule_id);
  if (!deleted) return std::unexpected(records::database_error(deleted.error()));
  // Finding nothing is logged but not turned into an error; the false is passed on to the caller.
  if (!*deleted) {
    logger().log(log::Level::Warn, "soft_delete found nothing to delete",
                 {log::Field("rule_id", rule_id), log::Field("reason_code", "rule_not_found")});
  }
  return *deleted;
}

Result<std::vector<std::string>> LearnedRuleRepository::existing_signatures(sql::Pool& pool,
                                                                            const AuthContext& ctx) {
  // Rules without a signature are filtered out in SQL, so the mapper can read a plain string. The
  // list is a snapshot: another writer may add a signature right after it, and the conflict clause
  // in create is what settles that case.
  auto signatures = pool.query_all(
      "SELECT signature FROM learned_rules WHERE workspace_id = ? AND signature IS NOT NULL AND deleted_at IS NULL",
      [](const sql::Row& r) { return r.get<std::string>(0); }, ctx.tenant_id);
  if (!signatures) return std::unexpected(records::database_error(signatures.error()));
  return std::move(*signatures);
}

Result<std::vector<std::string>> LearnedRuleRepository::evidence_ids(sql::Pool& pool,
                                                                               const AuthContext& ctx,
                                                                               std::string_view rule_id) {
  auto stored = pool.query_optional(
      "SELECT evidence FROM learned_rules WHERE id = ? AND workspace_id = ? AND deleted_at IS NULL",
      [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }, rule_id, ctx.tenant_id);
  if (!stored) return std::unexpected(records::database_error(stored.error()));
  // Two cases end here: no live rule with this id, and a rule whose evidence column is NULL. The
  // order matters, since the column value can be looked at only once a row is known to exist.
  if (!*stored || !**stored) return std::vector<std::string>();
  // Evidence that cannot be read is no evidence: the rule itself stays usable.
  auto document = strict_json::parse(***stored);
  if (!document) return std::vector<std::string>();
  // Valid JSON of another shape, such as an object or an array of numbers, fails this typed read
  // and also counts as no evidence.
  auto ids = strict_json::read<std::vector<std::string>>(*document);
  return ids ? std::move(*ids) : std::vector<std::string>();
}

}  // namespace pelko::database::repositories
