/*
 * Answers the interface's learning requests by turning repository results into JSON replies. A
 * command logs its call, asks one of the two refusal helpers whether the role allows it, and only
 * then reads or writes through the pool, so a refused caller causes no database work. Failures
 * travel back as text in the Result, while a change that did not happen is an ordinary value. The
 * commands hold no state between calls: rules, corrections and the policy are read afresh from the
 * database.
 */
#include "learning/commands.hpp"

#include "database/repositories/correction_event.hpp"
#include "database/repositories/learned_rule.hpp"
#include "database/repositories/settings.hpp"
#include "learning/burden.hpp"
#include "learning/miner.hpp"
#include "platform/base/log.hpp"
#include "records/rule.hpp"
#include "records/save_refusal.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using nlohmann::ordered_json;
using records::RuleStatus;

const log::Logger kLog("app_lib::learning::commands");

// The statistics look at no more than these newest corrections.
constexpr std::int64_t kStatisticsWindow = 2000;

// An engaged optional is the text of the refusal and means stop; nullopt means go on. Callers test
// and move it in a single `if`, ahead of their first use of the pool.
std::optional<std::string> refusal_to_read(const AuthContext& ctx) {
  if (!ctx.may_read()) return std::string(kNotAllowedToRead);
  return std::nullopt;
}
std::optional<std::string> refusal_to_change(const AuthContext& ctx) {
  if (!ctx.may_change()) return std::string(kNotAllowedToChange);
  return std::nullopt;
}

// `what` names the change in the words of a refusal for want of room.
template <class T>
Result<nlohmann::ordered_json> answer(std::string_view what, Result<T> done) {
  // The failure text is the whole reply here, hence the Sentence form; api_set_learning_config
  // puts its text behind a prefix of its own and leaves that argument out.
  if (!done) return fail(records::save_failure_text(what, done.error(), records::Words::Sentence));
  // T is whatever the repository call yields. A bool becomes JSON true or false, so a false stays
  // a successful reply and does not turn into an error.
  return ordered_json(std::move(*done));
}

// One element of the rule list. ordered_json keeps insertion order, so the order of these
// assignments is the key order the interface receives.
ordered_json view_of(const records::LearnedRule& rule) {
  ordered_json out;
  out["id"] = rule.id;
  out["scope"] = rule.scope.to_token();
  out["kind"] = rule.kind.token();
  out["rule_text"] = rule.rule_text;
  out["status"] = rule.status.token();
  out["origin"] = rule.origin.token();
  out["support_count"] = rule.support_count;
  return out;
}

// Shared body of activating and dismissing: they differ only in the target status and in the
// command name written to the log.
Result<nlohmann::ordered_json> set_status(sql::Pool& pool, const AuthContext& ctx, std::string_view command,
                                          std::string_view rule_id, RuleStatus to) {
  kLog.info("{} called for rule_id: {}", command, log::untrusted(rule_id));
  if (auto refused = refusal_to_change(ctx)) return fail(std::move(*refused));
  return answer("the rule's new state", repo::LearnedRuleRepository::set_status(pool, ctx, rule_id, to));
}

}  // namespace

ordered_json to_json(const repo::LearningConfig& config) {
  ordered_json out;
  out["enabled"] = config.enabled;
  out["autoActivate"] = config.autoActivate;
  out["autoActivateMinSupport"] = config.autoActivateMinSupport;
  out["llmMinerEnabled"] = config.llmMinerEnabled;
  return out;
}

Result<nlohmann::ordered_json> api_list_learned_rules(sql::Pool& pool, const AuthContext& ctx) {
  kLog.info("api_list_learned_rules called");
  if (auto refused = refusal_to_read(ctx)) return fail(std::move(*refused));
  auto rules = repo::LearnedRuleRepository::list(pool, ctx);
  if (!rules) return fail(rules.error().message());
  ordered_json out = ordered_json::array();
  for (const auto& rule : *rules) out.push_back(view_of(rule));
  return out;
}

Result<nlohmann::ordered_json> api_create_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view rule_text,
                                                       const std::optional<std::string>& scope) {
  // The scope is the user's own text: escaped, so that it cannot forge a log line.
  kLog.info("api_create_learned_rule called (scope: {})", log::untrusted(scope ? *scope : "global"));
  // Stays default-constructed when no scope is given; the log line above calls that case global.
  records::RuleScope parsed;
  if (scope) {
    auto read = records::RuleScope::parse(*scope);
    if (!read) return fail(repo::unknown_rule_token(read.error().text).message());
    parsed = std::move(*read);
  }
  if (auto refused = refusal_to_change(ctx)) return fail(std::move(*refused));
  // create() takes the policy as an argument, so a policy that cannot be read ends the command
  // before anything is written.
  auto config = repo::SettingsRepository::get_learning_config(pool, ctx);
  if (!config) {
    kLog.error("Failed to read learning config: {}", config.error().message());
    return fail("Failed to read the learning configuration: " + config.error().message());
  }
  // The support count is 0 because no mined corrections stand behind a rule the user writes.
  // `parsed` is moved from here and must not be read afterwards.
  repo::NewLearnedRule rule{std::move(parsed), records::RuleKind::Freeform, std::string(rule_text),
                            records::RuleOrigin::UserAuthored, 0, {}, std::nullopt};
  // The result has two layers: the outer one fails when the save fails, the inner one is empty
  // when nothing was stored. Both must be checked before the double dereference below.
  auto id = repo::LearnedRuleRepository::create(pool, ctx, rule, *config);
  if (!id) return fail(records::save_failure_text("the rule", id.error(), records::Words::Sentence));
  // Only a rule with a signature can meet an equal live one; the user's has none.
  if (!*id) return fail(std::string("the rule was not stored"));
  return ordered_json(**id);
}

Result<nlohmann::ordered_json> api_edit_learned_rule(sql::Pool& pool, const AuthContext& ctx, std::string_view rule_id,
                                                     std::string_view rule_text) {
  kLog.info("api_edit_learned_rule called for rule_id: {}", log::untrusted(rule_id));
  if (auto refused = refusal_to_change(ctx)) return fail(std::move(*refused));
  return answer("the edited rule", repo::LearnedRuleRepository::update_text(pool, ctx, rule_id, rule_text));
}

Result<nlohmann::ordered_json> api_activate_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                         std::string_view rule_id) {
  return set_status(pool, ctx, "api_activate_learned_rule", rule_id, RuleStatus::Active);
}

Result<nlohmann::ordered_json> api_dismiss_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view rule_id) {
  return set_status(pool, ctx, "api_dismiss_learned_rule", rule_id, RuleStatus::Dismissed);
}

Result<nlohmann::ordered_json> api_delete_learned_rule(sql::Pool& pool, const AuthContext& ctx,
                                                       std::string_view rule_id) {
  kLog.info("api_delete_learned_rule called for rule_id: {}", log::untrusted(rule_id));
  if (auto refused = refusal_to_change(ctx)) return fail(std::move(*refused));
  return answer("the rule's deletion", repo::LearnedRuleRepository::soft_delete(pool, ctx, rule_id));
}

Result<nlohmann::ordered_json> api_mine_learned_rules(sql::Pool& pool, const AuthContext& ctx) {
  kLog.info("api_mine_learned_rules called");
  if (auto refused = refusal_to_change(ctx)) return fail(std::move(*refused));
  // The miner's error is already a plain string, unlike the repositories' errors with their
  // message(). It is logged before it is moved into the reply, since a moved-from string no longer
  // has a dependable content.
  auto created = mine_learned_rules(pool, ctx);
  if (!created) {
    kLog.error("Mining failed: {}", created.error());
    return fail(std::move(created.error()));
  }
  return ordered_json(*created);
}

Result<nlohmann::ordered_json> api_get_learning_stats(sql::Pool& pool, const AuthContext& ctx) {
  kLog.info("api_get_learning_stats called");
  if (auto refused = refusal_to_read(ctx)) return fail(std::move(*refused));
  // Counts without the window used for the burden below: with 5000 corrections this reports 5000,
  // while the burden is worked out from the newest 2000.
  auto recorded = repo::CorrectionEventRepository::count(pool, ctx);
  if (!recorded) return fail(recorded.error().message());
  auto rules = repo::LearnedRuleRepository::list(pool, ctx);
  if (!rules) return fail(rules.error().message());
  // The list also holds dismissed rules, which go into neither count: 2 active, 1 proposed and 3
  // dismissed rules give 2 and 1.
  std::size_t active = 0, proposed = 0;
  for (const auto& rule : *rules) {
    if (rule.status == RuleStatus::Active) ++active;
    if (rule.status == RuleStatus::Proposed) ++proposed;
  }
  auto recent = repo::CorrectionEventRepository::list_recent(pool, ctx, kStatisticsWindow);
  if (!recent) return fail(recent.error().message());

  ordered_json out;
  out["corrections_recorded"] = *recorded;
  out["rules_active"] = active;
  out["rules_proposed"] = proposed;
  out["burden"] = to_json(compute_burden_stats(*recent));
  return out;
}

Result<nlohmann::ordered_json> api_get_rule_evidence(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view rule_id) {
  kLog.info("api_get_rule_evidence called for rule_id: {}", log::untrusted(rule_id));
  if (auto refused = refusal_to_read(ctx)) return fail(std::move(*refused));
  auto ids = repo::LearnedRuleRepository::evidence_ids(pool, ctx, rule_id);
  if (!ids) return fail(ids.error().message());
  ordered_json out;
  out["events"] = ordered_json::array();
  // Both keys are set before the lookup, so the early return below already has the full shape.
  // Assigning missing_count again later keeps its place in the key order.
  out["missing_count"] = 0;
  // Without ids there is nothing to look up, and the reply stays at no events and none missing.
  if (ids->empty()) return out;
  auto events = repo::CorrectionEventRepository::list_by_ids(pool, ctx, *ids);
  if (!events) return fail(events.error().message());
  for (const auto& e : *events) out["events"].push_back(repo::to_json(repo::CorrectionEvidenceItem::from_event(e)));
  // The sizes are unsigned, so the comparison keeps the subtraction from wrapping to a huge
  // number. With 5 ids and 3 events found it gives 2; with as many events as ids, 0.
  out["missing_count"] = ids->size() > events->size() ? ids->size() - events->size() : 0;
  return out;
}

Result<nlohmann::ordered_json> api_get_learning_config(sql::Pool& pool, const AuthContext& ctx) {
  kLog.info("api_get_learning_config called");
  if (auto refused = refusal_to_read(ctx)) return fail(std::move(*refused));
  auto config = repo::SettingsRepository::get_learning_config(pool, ctx);
  if (!config) {
    kLog.error("Failed to get learning config: {}", config.error().message());
    return fail("Failed to get the learning configuration: " + config.error().message());
  }
  // Picks the LearningConfig overload above, not the burden ones from burden.hpp.
  return to_json(*config);
}

Result<nlohmann::ordered_json> api_set_learning_config(sql::Pool& pool, const AuthContext& ctx,
                                                       const repo::LearningConfig& config) {
  kLog.info("api_set_learning_config called: enabled={}, auto_activate={}, min_support={}, llm_miner={}",
            config.enabled, config.autoActivate, config.autoActivateMinSupport, config.llmMinerEnabled);
  if (auto refused = refusal_to_change(ctx)) return fail(std::move(*refused));
  // The policy is passed on as received, with no range check here; the header tells how a low
  // least support is treated.
  if (auto saved = repo::SettingsRepository::save_learning_config(pool, ctx, config); !saved) {
    kLog.error("Failed to save learning config: {}", saved.error().message());
    return fail("Failed to save the learning configuration: " +
                records::save_failure_text("the learning settings", saved.error()));
  }
  // A JSON null is a value, so the caller can tell this success from a failed Result.
  return ordered_json(nullptr);
}

}  // namespace pelko::learning
