/*
 * Runs one pass that asks a language model for editing preferences and turns its answer into
 * proposed rules. The pass reads recent corrections, redacts their original and final texts in
 * place when redaction is active, reduces them to one item per subject and builds a numbered
 * prompt from these. The reply is parsed leniently as to surrounding text but strictly as to
 * shape, and rules whose signature is already known are dropped before storing. The state shared
 * between passes is a mutex-guarded set of workspace ids, in which a guard object holds the
 * workspace until the pass returns.
 */
#include "learning/llm_miner.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "database/repositories/learned_rule.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "common/text.hpp"
#include "summary/redaction/redaction.hpp"
#include "summary/structured/reply_format.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using repo::CorrectionAction;
using repo::CorrectionEvent;

const log::Logger kLog("app_lib::learning::llm_miner");

// The member names asked for here are the ones read_reply looks up, and the kind names go through
// RuleKind::from_token. Change them together: a kind that is not recognized is stored as freeform.
constexpr std::string_view kSystemPrompt =
    "You study how a user edits AI-written meeting summaries and name the PREFERENCES behind their edits, so a "
    "future summary can match their style without them having to fix it again.\n"
    "\n"
    "Return ONLY a JSON object of this shape \u2014 no prose, no markdown:\n"
    "{\"rules\": [{\"kind\": \"...\", \"scope\": \"...\", \"from\": \"...\", \"to\": \"...\", \"rule\": \"...\"}]}\n"
    "\n"
    "Rules for your rules:\n"
    "- Propose a rule ONLY for a pattern you can see across SEVERAL corrections. One edit is not a preference.\n"
    "- `kind` is one of: \"term_substitution\" (they consistently replace one word/phrase with another), \"style\" "
    "(tone, length, formatting), \"section_preference\" (something about a whole named section), \"freeform\" "
    "(anything else).\n"
    "- For \"term_substitution\", set `from` (what the model wrote) and `to` (what they prefer); you may omit "
    "`rule`.\n"
    "- For every other kind, set `rule` to a single imperative sentence, and omit `from`/`to`.\n"
    "- `scope` is \"global\", or \"section:<Exact Section Name>\" for a section-specific habit.\n"
    "- Do NOT invent preferences. If you see no repeated pattern, return {\"rules\": []}.\n"
    "- Never restate the meeting content; describe only the editing preference.";

// One rule of the reply; every member an optional text.
struct LlmRule {
  std::optional<std::string> kind, scope, from, to, rule;
};

// The reply read as {"rules": [...]}; none when it is not that shape.
std::optional<std::vector<LlmRule>> read_reply(std::string_view text) {
  // An empty optional means the wrong shape and lets parse_llm_reply try again on an extracted
  // object. An empty vector means a readable reply without rules, which is final.
  auto parsed = strict_json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::vector<LlmRule> rules;
  auto it = parsed->find("rules");
  if (it == parsed->end() || it->is_null()) return rules;
  if (!it->is_array()) return std::nullopt;
  for (const auto& element : *it) {
    if (!element.is_object()) return std::nullopt;
    LlmRule rule;
    // Pairs each JSON key with the member it fills. An absent or null value leaves the member
    // empty, but a value of another type, such as a number for "from", rejects the whole reply and
    // not just this rule.
    for (auto [key, field] : {std::pair<const char*, std::optional<std::string>*>{"kind", &rule.kind},
                              {"scope", &rule.scope},
                              {"from", &rule.from},
                              {"to", &rule.to},
                              {"rule", &rule.rule}}) {
      auto member = element.find(key);
      if (member == element.end() || member->is_null()) continue;
      if (!member->is_string()) return std::nullopt;
      *field = member->get<std::string>();
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// Owned jointly by LlmMiningRuns and its guards, so a guard can still release its workspace after
// the LlmMiningRuns object is gone. `mu` must be held for every access to `ids`.
struct RunningWorkspaces {
  std::mutex mu;
  std::set<std::string> ids;
};

LlmMiningGuard::~LlmMiningGuard() {
  std::lock_guard lock(running_->mu);
  running_->ids.erase(workspace_);
}

LlmMiningRuns::LlmMiningRuns() : running_(std::make_shared<RunningWorkspaces>()) {}

std::unique_ptr<LlmMiningGuard> LlmMiningRuns::try_begin(const std::string& workspace_id) {
  std::lock_guard lock(running_->mu);
  // The insertion is both the test and the claim, made under one lock, so two simultaneous callers
  // cannot both get a guard for the same workspace.
  if (!running_->ids.insert(workspace_id).second) return nullptr;
  return std::make_unique<LlmMiningGuard>(running_, workspace_id);
}

std::vector<LlmMiningItem> collect_llm_mining_items(const std::vector<CorrectionEvent>& events) {
  // The views point into `events`, which must stay unchanged while this set is in use.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<LlmMiningItem> items;
  for (const auto& e : events) {
    // The subject is marked as seen before its event is judged, so its newest event decides alone.
    // If that is an approval, an older edit of the same subject yields no item either.
    if (!seen.insert({e.meeting_id, e.subject_id}).second) continue;
    if (!e.original_text) continue;
    if (e.action == CorrectionAction::Edit) {
      items.push_back({*e.original_text, e.final_text.value_or(""), e.section_title, "edit"});
    } else if (e.action == CorrectionAction::Reject) {
      items.push_back({*e.original_text, "", e.section_title, "reject"});
    }
  }
  return items;
}

LlmMiningPrompt build_llm_mining_prompt(const std::vector<LlmMiningItem>& items) {
  std::string user = "Here are recent corrections (what the model wrote \u2192 what the user kept):\n\n";
  const std::size_t shown = std::min<std::size_t>(items.size(), kLlmMiningWindow);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& item = items[i];
    // Carries its own leading space, so the line reads well with or without a section: a second
    // item that was rejected starts "2. [in section: Decisions] REJECTED:" or "2. REJECTED:".
    const std::string section = item.section ? fmt::format(" [in section: {}]", *item.section) : "";
    if (item.action == "reject") {
      user += fmt::format("{}.{} REJECTED: \"{}\"\n", i + 1, section, item.old_text);
    } else {
      user += fmt::format("{}.{} \"{}\" -> \"{}\"\n", i + 1, section, item.old_text, item.new_text);
    }
  }
  user += "\nName the editing preferences you can justify from repeated patterns above.";
  return {std::string(kSystemPrompt), std::move(user)};
}

std::vector<MinedRule> parse_llm_reply(std::string_view reply, const std::vector<std::string>& existing) {
  auto rules = read_reply(reply);
  // Only a reply that fails as a whole is searched for an embedded object, for instance when the
  // model put prose around its JSON.
  if (!rules) {
    auto span = summary::extract_json_object(reply);
    if (span) rules = read_reply(*span);
  }
  if (!rules) return {};

  // Starts with the stored signatures and grows with each accepted rule, so one insertion below
  // catches repeats of either sort.
  std::set<std::string, std::less<>> taken(existing.begin(), existing.end());
  std::vector<MinedRule> out;
  for (const auto& r : *rules) {
    records::RuleScope scope;
    if (r.scope) {
      auto parsed = records::RuleScope::parse(*r.scope);
      // An unreadable scope drops this rule alone; falling back to the default scope would apply
      // it more widely than the model said.
      if (!parsed) continue;
      scope = std::move(*parsed);
    }
    auto kind = records::RuleKind::from_token(r.kind.value_or(""));
    const records::RuleKind k = kind ? *kind : records::RuleKind(records::RuleKind::Freeform);
    MinedRule mined{scope, {}, {}, {}, 0, k};
    if (k == records::RuleKind::TermSubstitution) {
      if (!r.from || !r.to) continue;
      const std::string from = common::normalize_text_for_matching(*r.from);
      const std::string to = common::normalize_text_for_matching(*r.to);
      // Compared after normalization, so a pair whose difference normalization removes is no
      // substitution.
      if (from.empty() || to.empty() || from == to) continue;
      // A global rule with the normalized texts client and customer gets
      // "term_substitution|global|client=>customer". The fallback sentence below uses the texts as
      // the model wrote them.
      mined.signature = fmt::format("term_substitution|{}|{}=>{}", scope.to_token(), from, to);
      const std::string_view given = r.rule ? common::trim_white_space(*r.rule) : std::string_view();
      mined.rule_text = !given.empty() ? std::string(given) : fmt::format("Say \"{}\" rather than \"{}\".", *r.to, *r.from);
    } else {
      const std::string_view text = r.rule ? common::trim_white_space(*r.rule) : std::string_view();
      if (text.empty()) continue;
      // The kind is not part of this signature: the same sentence in the same scope counts as one
      // rule, whether the model called it style or freeform.
      mined.signature = fmt::format("llm|{}|{}", scope.to_token(), common::normalize_text_for_matching(text));
      mined.rule_text = std::string(text);
    }
    // Comes after the checks above, so a malformed rule cannot claim a signature and shut out a
    // valid one later in the reply.
    if (!taken.insert(mined.signature).second) continue;
    out.push_back(std::move(mined));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MinedRule& a, const MinedRule& b) { return a.signature < b.signature; });
  return out;
}

Result<std::size_t> mine_rules_with_llm(sql::Pool& pool, const AuthContext& ctx, const LlmMiningServices& services) {
  auto config = repo::SettingsRepository::get_learning_config(pool, ctx);
  if (!config) return fail("Failed to read the learning configuration: " + config.error().message());
  if (!config->enabled || !config->llmMinerEnabled) return 0;
  // The guard lives to the end of the function, so error returns release the workspace too. `runs`
  // must not be null, and passes exclude each other only if their services share the same set.
  auto guard = services.runs->try_begin(ctx.tenant_id);
  if (!guard) {
    kLog.info("LLM mining already in flight for this workspace; skipping");
    return 0;
  }

  auto events = repo::CorrectionEventRepository::list_recent(pool, ctx, kLlmMiningWindow);
  if (!events) return fail(events.error().message());
  auto redaction = repo::SettingsRepository::get_redaction_config(pool, ctx);
  if (!redaction) return fail("Failed to load redaction configuration: " + redaction.error().message());
  // Must come before the items are collected, since those copy the texts that go into the prompt.
  if (summary::redaction_active(*redaction)) {
    for (auto& e : *events) {
      for (auto* text : {&e.original_text, &e.final_text}) {
        if (!*text) continue;
        // A text that cannot be redacted is never sent as it is.
        auto redacted = summary::redact_text(**text, *redaction);
        if (!redacted) return fail("Failed to redact a correction: " + redacted.error().message());
        **text = std::move(*redacted);
      }
    }
  }
  const auto items = collect_llm_mining_items(*events);
  // Counts items, not events: ten corrections spread over two subjects give at most two items, and
  // the model is not asked.
  if (items.size() < kLlmMiningMinItems) return 0;
  const auto prompt = build_llm_mining_prompt(items);

  auto settings = repo::SettingsRepository::get_settings(pool, ctx);
  if (!settings) return fail("Failed to read the model configuration: " + settings.error().message());
  if (!*settings) {
    kLog.info("No model configured; skipping LLM mining");
    return 0;
  }
  // Calling an empty std::function would throw. The check follows the settings lookup, so a
  // workspace without a model is skipped with 0 and does not get this error.
  if (!services.resolve_provider || !services.complete) return fail(std::string("No language model client"));
  auto provider = services.resolve_provider(ctx, (*settings)->provider, (*settings)->model);
  if (!provider) return fail(std::move(provider.error()));
  auto reply = services.complete(*provider, prompt.system, prompt.user);
  if (!reply) return fail(std::move(reply.error()));

  // Read after the model has answered, so rules stored in the meantime are taken into account as
  // well.
  auto existing = repo::LearnedRuleRepository::existing_signatures(pool, ctx);
  if (!existing) return fail(existing.error().message());
  // Model-mined rules are always born proposed: the user decides.
  const std::size_t created = persist_mined_rules(pool, ctx, parse_llm_reply(*reply, *existing), records::RuleOrigin::MinedLlm,
                                                  *config, "Failed to persist an LLM-mined rule: ");
  kLog.info("LLM mining pass created {} rule(s)", created);
  return created;
}

}  // namespace pelko::learning
