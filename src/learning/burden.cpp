/*
 * Measures how much people change generated text, from their correction events. Events are first
 * reduced to the latest decision per meeting and subject, then put in time order and turned into
 * one value each, from which the windows are averaged. The JSON functions write the result with a
 * fixed key order.
 */
#include "learning/burden.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "common/text.hpp"

namespace pelko::learning {
namespace {

using database::repositories::CorrectionAction;
using database::repositories::CorrectionEvent;

// Holds views into the events' own strings, so a key is valid only while the event vector lives
// unchanged.
struct SubjectKey {
  std::string_view meeting, subject;
  bool operator==(const SubjectKey&) const = default;
};
struct SubjectHash {
  std::size_t operator()(const SubjectKey& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.meeting);
    // The shifts and the constant make the order of the parts matter; a plain XOR would give 0
    // whenever both strings are equal.
    return a ^ (std::hash<std::string_view>{}(k.subject) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

bool decided_before(const CorrectionEvent* a, const CorrectionEvent* b) {
  // The id settles equal times, so the outcome does not depend on input or map order.
  return std::tie(a->created_at, a->id) < std::tie(b->created_at, b->id);
}

BurdenWindow window_of(const std::vector<double>& values, std::size_t from, std::size_t to) {
  BurdenWindow w;
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    sum += values[i];
    if (values[i] == 0.0) ++w.accepted_as_written;
  }
  w.reviewed = to - from;
  // An empty range yields a mean of 0.0 instead of dividing by zero.
  w.mean_burden = w.reviewed == 0 ? 0.0 : sum / static_cast<double>(w.reviewed);
  return w;
}

}  // namespace

BurdenStats compute_burden_stats(const std::vector<CorrectionEvent>& events) {
  std::unordered_map<SubjectKey, const CorrectionEvent*, SubjectHash> last;
  last.reserve(events.size());
  for (const auto& e : events) {
    auto [it, inserted] = last.try_emplace(SubjectKey{e.meeting_id, e.subject_id}, &e);
    if (!inserted && decided_before(it->second, &e)) it->second = &e;
  }
  std::vector<const CorrectionEvent*> decisions;
  decisions.reserve(last.size());
  for (const auto& [key, e] : last) decisions.push_back(e);
  // The map has no defined order, and the windows below rely on oldest first.
  std::sort(decisions.begin(), decisions.end(), decided_before);

  std::vector<double> values;
  values.reserve(decisions.size());
  for (const auto* e : decisions) {
    switch (e->action.value()) {
      case CorrectionAction::Reject: values.push_back(1.0); break;
      // Adds no value: a subject rejected and later restored drops out of the statistics
      // altogether.
      case CorrectionAction::Restore: break;
      case CorrectionAction::Edit:
      case CorrectionAction::Approve:
        values.push_back(common::normalized_edit_distance(e->original_text.value_or(""), e->final_text.value_or("")));
        break;
    }
  }

  BurdenStats stats;
  stats.overall = window_of(values, 0, values.size());
  // Both windows are set or neither. Were kBurdenWindow 10, 25 values would put indexes 15 to 24
  // in recent and 5 to 14 in earlier.
  if (values.size() >= 2 * kBurdenWindow) {
    const std::size_t end = values.size();
    stats.recent = window_of(values, end - kBurdenWindow, end);
    stats.earlier = window_of(values, end - 2 * kBurdenWindow, end - kBurdenWindow);
  }
  return stats;
}

nlohmann::ordered_json to_json(const BurdenWindow& window) {
  nlohmann::ordered_json out;
  out["reviewed"] = window.reviewed;
  out["accepted_as_written"] = window.accepted_as_written;
  out["mean_burden"] = std::isfinite(window.mean_burden) ? nlohmann::ordered_json(window.mean_burden) : nullptr;
  return out;
}

nlohmann::ordered_json to_json(const BurdenStats& stats) {
  // A default-constructed value is JSON null, so the key is present even without a window.
  auto optional = [](const std::optional<BurdenWindow>& w) { return w ? to_json(*w) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out;
  out["overall"] = to_json(stats.overall);
  out["recent"] = optional(stats.recent);
  out["earlier"] = optional(stats.earlier);
  return out;
}

}  // namespace pelko::learning
