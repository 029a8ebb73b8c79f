#pragma once
// The two transcript searches of the interface. The query is never logged,
// only its length in characters (`query_chars`); an empty or blank query
// answers an empty list.

#include <atomic>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

// At most this many meetings come back from the evidence search.
inline constexpr std::int64_t kEvidenceSearchLimit = 50;

// The substring search: [{"id","title","matchContext","timestamp","matchedIn"}],
// one hit per meeting, unranked. Failure: "Failed to search transcripts: <error>".
Result<nlohmann::ordered_json> api_search_transcripts(sql::Pool& pool, const AuthContext& ctx, std::string_view query,
                                                      bool auth_token_present);

// The evidence searches the sidebar asks for as the user types: each search
// takes a ticket, and a search whose ticket is no longer the newest stops, as
// its answer would never be shown. One per application.
class EvidenceSearches {
 public:
  std::uint64_t begin() { return latest_.fetch_add(1) + 1; }
  bool superseded(std::uint64_t ticket) const { return latest_.load() != ticket; }

 private:
  std::atomic<std::uint64_t> latest_{0};
};

// The full-text evidence search: the best segment of each meeting, most
// relevant first, as [{"id","title","matchContext","timestamp","matchedIn",
// "sourceChunkId","audioStartTime"}]; audioStartTime is null when the segment
// has no finite start time. Failures: "Not authorized to search meeting
// evidence" (a context without any role), "Failed to search meeting evidence: <error>".
// With `searches`, a newer search begun there stops this one with "Failed to
// search meeting evidence: the operation was cancelled: superseded by a newer
// search" (logged as superseded, not as a failure).
Result<nlohmann::ordered_json> api_search_evidence(sql::Pool& pool, const AuthContext& ctx, std::string_view query,
                                                   EvidenceSearches* searches = nullptr);

}  // namespace pelko::api
