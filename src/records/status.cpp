/*
 * Reads stored status tokens for both status classes through one shared lookup.
 */
#include "records/status.hpp"

#include <string>

namespace pelko::records {

namespace {
template <class Status, std::size_t N>
Result<Status> parse(const std::array<std::string_view, N>& tokens, std::string_view token) {
  for (std::size_t i = 0; i < N; ++i) {
    // The index becomes the enum value, so kTokens must keep the enum's order: "edited" at index 2
    // gives BlockStatus::Edited.
    if (tokens[i] == token) return Status(static_cast<typename Status::Value>(i));
  }
  return std::unexpected(unknown_status(std::string(token)));
}
}  // namespace

Result<BlockStatus> BlockStatus::from_token(std::string_view token) {
  return parse<BlockStatus>(kTokens, token);
}

Result<SummaryStatus> SummaryStatus::from_token(std::string_view token) {
  return parse<SummaryStatus>(kTokens, token);
}

}  // namespace pelko::records
