#pragma once
// The correction burden: how much of what was generated the user still had to
// change. Each reviewed subject (a summary block or an action item of one
// meeting) counts once, with the user's last decision on it: a rejection is
// 1.0, an edit or an approval the word-level edit distance between the
// generated and the kept text (0.0: accepted as written), a restoration takes
// the subject out of every count.

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/correction_event.hpp"

namespace pelko::learning {

struct BurdenWindow {
  std::size_t reviewed = 0;
  std::size_t accepted_as_written = 0;
  double mean_burden = 0.0;

  bool operator==(const BurdenWindow&) const = default;
};

struct BurdenStats {
  BurdenWindow overall;
  // The 20 most recently decided subjects and the 20 before them; none with
  // fewer than 40 subjects (there is no partial window).
  std::optional<BurdenWindow> recent;
  std::optional<BurdenWindow> earlier;

  bool operator==(const BurdenStats&) const = default;
};

inline constexpr std::size_t kBurdenWindow = 20;

// Over events in any order: the last decision per (meeting, subject) by
// creation time, then id (both byte for byte), in the order of those decisions.
BurdenStats compute_burden_stats(const std::vector<database::repositories::CorrectionEvent>& events);

// {"reviewed","accepted_as_written","mean_burden"}, a mean that is not finite as null.
nlohmann::ordered_json to_json(const BurdenWindow& window);
// {"overall","recent","earlier"}, absent windows as null.
nlohmann::ordered_json to_json(const BurdenStats& stats);

}  // namespace pelko::learning
