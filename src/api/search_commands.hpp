#pragma once
// The two transcript searches of the interface. The query is never logged,
// only its length in characters (`query_chars`); an empty or blank query
// answers an empty list.

#include <cstdint>
#include <string_view>

#include "api/reply.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

// At most this many meetings come back from the evidence search.
inline constexpr std::int64_t kEvidenceSearchLimit = 50;

// The substring search: [{"id","title","matchContext","timestamp","matchedIn"}],
// one hit per meeting, unranked. Failure: "Failed to search transcripts: <error>".
ApiReply api_search_transcripts(sql::Pool& pool, const AuthContext& ctx, std::string_view query,
                                bool auth_token_present);

// The full-text evidence search: the best segment of each meeting, most
// relevant first, as [{"id","title","matchContext","timestamp","matchedIn",
// "sourceChunkId","audioStartTime"}]; audioStartTime is null when the segment
// has no finite start time. Failures: "Not authorized to search meeting
// evidence" (a context without any role), "Failed to search meeting evidence: <error>".
ApiReply api_search_evidence(sql::Pool& pool, const AuthContext& ctx, std::string_view query);

}  // namespace pelko::api
