/*
 * Turns repeated user corrections into rules and stores them. mine_learned_rules drives a pass: it
 * reads the configuration, the recent events and the known signatures, and gives up at the first
 * read that fails. mine_rule_candidates then works in memory: it cuts the events down to the
 * latest one per subject, groups them by word substitution and by section title, and makes a rule
 * of each group with enough support and an unknown signature. persist_mined_rules stores the
 * results one by one.
 */
#include "learning/miner.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "database/repositories/learned_rule.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/log.hpp"
#include "common/text.hpp"

namespace pelko::learning {
namespace {

namespace repo = database::repositories;
using repo::CorrectionAction;
using repo::CorrectionEvent;

const log::Logger kLog("app_lib::learning::miner");

// The latest event of each subject, oldest first (by creation, then id).
std::vector<const CorrectionEvent*> latest_per_subject(const std::vector<CorrectionEvent>& events) {
  auto later = [](const CorrectionEvent* a, const CorrectionEvent* b) {
    return std::tie(a->created_at, a->id) < std::tie(b->created_at, b->id);
  };
  // The keys are views into `events` and the values point at its elements, so `events` must
  // outlive both this map and the returned list.
  std::map<std::pair<std::string_view, std::string_view>, const CorrectionEvent*> latest;
  for (const auto& e : events) {
    auto [it, inserted] = latest.try_emplace({e.meeting_id, e.subject_id}, &e);
    // Replacing only when the new event is later makes the result independent of the input order.
    if (!inserted && later(it->second, &e)) it->second = &e;
  }
  std::vector<const CorrectionEvent*> out;
  out.reserve(latest.size());
  for (const auto& [subject, e] : latest) out.push_back(e);
  // The map yields subjects in key order, so the events are sorted back into time order here; the
  // evidence lists inherit that order.
  std::stable_sort(out.begin(), out.end(), later);
  return out;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The changed runs of an edit, old side then new side, when the edit is a
// short substitution inside mostly unchanged text.
std::optional<std::pair<std::string, std::string>> substitution(const std::string& original,
                                                                const std::string& final_text) {
  // Both sides are normalized first, so an edit that differs only in what normalization removes
  // ends as equal word lists and gives no rule. The word lists hold views into these two strings,
  // which therefore have to stay alive until the join.
  const std::string old_norm = common::normalize_text_for_matching(original);
  const std::string new_norm = common::normalize_text_for_matching(final_text);
  const auto old_words = common::split_white_space(old_norm);
  const auto new_words = common::split_white_space(new_norm);
  const std::size_t d = old_words.size();
  const std::size_t f = new_words.size();
  if (d == 0 || f == 0 || old_words == new_words) return std::nullopt;
  std::size_t p = 0;
  while (p < std::min(d, f) && old_words[p] == new_words[p]) ++p;
  // The common tail may not reach into the common head. For "a a" changed to "a", p is 1 and s
  // stays 0; without the bounds the same word would count twice and the unsigned subtractions
  // below would wrap.
  std::size_t s = 0;
  while (s < d - p && s < f - p && old_words[d - 1 - s] == new_words[f - 1 - s]) ++s;
  const std::size_t changed_old = d - p - s;
  const std::size_t changed_new = f - p - s;
  // A pure insertion or deletion leaves one side with no changed words and is dropped here.
  if (changed_old < 1 || changed_old > 3 || changed_new < 1 || changed_new > 3) return std::nullopt;
  // At least half of the old words must survive. "we met jon smith today" to "we met john smith
  // today" has p = 2 and s = 2, and 4 of 5 passes, giving "jon" and "john". A text of one word
  // replaced by another has 0 of 1 and fails.
  if (static_cast<double>(p + s) < 0.5 * static_cast<double>(d)) return std::nullopt;
  return std::pair{join(old_words, p, d - s), join(new_words, p, f - s)};
}

bool enough(std::size_t support, std::int64_t min_support) {
  return static_cast<std::int64_t>(support) >= records::least_support(min_support);
}

std::vector<std::string> ids_of(const std::vector<const CorrectionEvent*>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto* e : events) ids.push_back(e->id);
  return ids;
}

}  // namespace

std::vector<MinedRule> mine_rule_candidates(const std::vector<CorrectionEvent>& events, std::int64_t min_support,
                                            const std::vector<std::string>& existing) {
  const auto latest = latest_per_subject(events);

  // Groups keep their events in the order of `latest`; std::map orders them
  // by key, which the signature order below replaces anyway.
  std::map<std::pair<std::string, std::string>, std::vector<const CorrectionEvent*>> terms;
  struct SectionGroup {
    std::vector<const CorrectionEvent*> rejections;
    // Set by one approved or edited event of the section, and then no number of rejections makes a
    // rule.
    bool kept = false;
  };
  std::map<std::string, SectionGroup> sections;
  for (const auto* e : latest) {
    if (e->action == CorrectionAction::Edit && e->original_text && e->final_text) {
      // An edit that is no short substitution adds nothing here, but it still marks its section as
      // kept below. One event can thus count in both groupings.
      if (auto pair = substitution(*e->original_text, *e->final_text)) terms[std::move(*pair)].push_back(e);
    }
    if (e->section_title) {
      // Titles are compared exactly, so two spellings of one title gather support separately.
      auto& group = sections[*e->section_title];
      if (e->action == CorrectionAction::Reject) {
        group.rejections.push_back(e);
      } else if (e->action == CorrectionAction::Edit || e->action == CorrectionAction::Approve) {
        group.kept = true;
      }
    }
  }

  std::vector<MinedRule> out;
  for (const auto& [pair, group] : terms) {
    if (!enough(group.size(), min_support)) continue;
    const auto& [from, to] = pair;
    // The words come from the normalized texts, so both the signature and the rule text show them
    // in that form, as in "term_substitution|global|jon=>john". Stored rules are recognized by
    // this exact string; a changed format would make known rules look new.
    out.push_back(MinedRule{records::RuleScope{}, fmt::format("term_substitution|global|{}=>{}", from, to),
                            fmt::format("Say \"{}\" rather than \"{}\".", to, from), ids_of(group),
                            static_cast<std::int64_t>(group.size()), records::RuleKind::TermSubstitution});
  }
  for (const auto& [title, group] : sections) {
    if (group.kept || group.rejections.empty() || !enough(group.rejections.size(), min_support)) continue;
    out.push_back(MinedRule{records::RuleScope::Section{title}, fmt::format("section_rejection|section:{}|drop", title),
                            fmt::format("Leave the \"{}\" section empty unless the transcript clearly supports it.",
                                        title),
                            ids_of(group.rejections), static_cast<std::int64_t>(group.rejections.size()),
                            records::RuleKind::SectionPreference});
  }
  const std::set<std::string, std::less<>> known(existing.begin(), existing.end());
  std::erase_if(out, [&](const MinedRule& r) { return known.contains(r.signature); });
  // Section rules end up ahead of term rules, because "section_rejection" sorts before
  // "term_substitution".
  std::stable_sort(out.begin(), out.end(),
                   [](const MinedRule& a, const MinedRule& b) { return a.signature < b.signature; });
  return out;
}

std::size_t persist_mined_rules(sql::Pool& pool, const AuthContext& ctx, std::vector<MinedRule> rules,
                                records::RuleOrigin origin, const database::repositories::LearningConfig& config,
                                std::string_view failure) {
  std::size_t created = 0;
  for (auto& mined : rules) {
    // The fields are moved out of `mined`, so nothing may read its scope, text, evidence or
    // signature after this.
    repo::NewLearnedRule rule{std::move(mined.scope), mined.kind,          std::move(mined.rule_text), origin,
                              mined.support_count,    std::move(mined.evidence), std::move(mined.signature)};
    auto id = repo::LearnedRuleRepository::create(pool, ctx, rule, config);
    if (!id) {
      kLog.error("{}{}", failure, id.error().message());
      continue;
    }
    // None: a pass running beside this one stored the same rule first.
    if (*id) ++created;
  }
  return created;
}

Result<std::size_t> mine_learned_rules(sql::Pool& pool, const AuthContext& ctx) {
  auto config = repo::SettingsRepository::get_learning_config(pool, ctx);
  if (!config) return fail("Failed to read the learning configuration: " + config.error().message());
  // Disabled learning is a success with zero rules, decided before any correction is read.
  if (!config->enabled) return 0;

  auto events = repo::CorrectionEventRepository::list_recent(pool, ctx, kMiningWindow);
  if (!events) return fail(events.error().message());
  if (static_cast<std::int64_t>(events->size()) == kMiningWindow) {
    kLog.info("Mining over the {} most recent corrections; older ones are outside the window", kMiningWindow);
  }
  // A failed read ends the pass, since without the signatures known rules would be proposed again.
  auto existing = repo::LearnedRuleRepository::existing_signatures(pool, ctx);
  if (!existing) return fail(existing.error().message());

  // The support threshold and the configuration given to the repository come from the same read,
  // so one pass works with one set of settings.
  const std::size_t created =
      persist_mined_rules(pool, ctx, mine_rule_candidates(*events, config->autoActivateMinSupport, *existing),
                          records::RuleOrigin::MinedDeterministic, *config, "Failed to persist a mined rule: ");
  kLog.info("Mining pass created {} rule(s)", created);
  return created;
}

}  // namespace pelko::learning
