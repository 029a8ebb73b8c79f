#pragma once
// Review status tokens. They are stored and sent exactly as written here,
// lower case; reading compares the whole text case-sensitively, so "Draft",
// " draft" and "" are not tokens and fail the read (the row is not repaired).
// Nothing is born approved: approval is always an explicit human action.

#include <array>
#include <string_view>

#include "records/error.hpp"

namespace pelko::records {

// The review status of a summary block and of an action item.
class BlockStatus {
 public:
  enum Value { Draft, Approved, Edited, Rejected };
  static constexpr std::array<std::string_view, 4> kTokens{"draft", "approved", "edited", "rejected"};

  constexpr BlockStatus(Value v = Draft) : value_(v) {}  // NOLINT(google-explicit-constructor)
  static Result<BlockStatus> from_token(std::string_view token);
  constexpr std::string_view token() const { return kTokens[value_]; }
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const BlockStatus&) const = default;

 private:
  Value value_;
};

// The status of a summary draft row.
class SummaryStatus {
 public:
  enum Value { Draft, Approved };
  static constexpr std::array<std::string_view, 2> kTokens{"draft", "approved"};

  constexpr SummaryStatus(Value v = Draft) : value_(v) {}  // NOLINT(google-explicit-constructor)
  static Result<SummaryStatus> from_token(std::string_view token);
  constexpr std::string_view token() const { return kTokens[value_]; }
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const SummaryStatus&) const = default;

 private:
  Value value_;
};

}  // namespace pelko::records
