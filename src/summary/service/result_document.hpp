#pragma once
// The JSON a meeting's summary process holds as its result: the document a
// structured run stores, and the check an editor payload passes before the
// user's save replaces the result.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/draft.hpp"

namespace pelko::summary {

// The largest editor payload, in bytes of its compact JSON encoding.
inline constexpr std::size_t kSummaryPayloadLimit = 2'097'152;

// {"markdown": <the sections rendered as markdown>}.
nlohmann::ordered_json structured_result_document(const std::vector<records::DraftSection>& sections);

// None when `payload` may be saved; otherwise the first failure of: "Summary
// payload must be a JSON object", "Summary payload could not be encoded",
// "Summary payload exceeds the local editor limit" (over kSummaryPayloadLimit),
// "Summary payload does not match a supported editor schema". A payload
// matches when it has "summary_json" as an array (and "markdown", if present,
// as a text), or "MeetingNotes" as an object whose "sections" is an array (and
// "MeetingName", if present, as a text).
std::optional<std::string> validate_summary_payload(const nlohmann::ordered_json& payload);

}  // namespace pelko::summary
