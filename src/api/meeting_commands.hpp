#pragma once
// The meeting read commands: the workspace's meeting list, one meeting with
// its whole transcript, one meeting's metadata, and one page of a meeting's
// segments. They change nothing and check no role: every caller reads the
// meetings of its own workspace. No meeting id, title or transcript text is
// ever logged. A meeting of another workspace is not found, exactly like one
// that does not exist; a blank id is refused by the repository, and its
// invalid-data text reaches the interface inside the command's failure text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

// [{"id","title"}], newest first. Failure: the database error's text alone.
Result<nlohmann::ordered_json> api_get_meetings(sql::Pool& pool, const AuthContext& ctx, bool auth_token_present);

// {"id","title","created_at","updated_at","transcripts":[segment...]}.
// Failures: "Meeting not found", "Failed to retrieve meeting: <error>".
Result<nlohmann::ordered_json> api_get_meeting(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                               bool auth_token_present);

// {"id","title","created_at","updated_at"[,"folder_path"]}: no folder_path key
// when the meeting has no folder. Failures: "Meeting not found",
// "Failed to retrieve meeting metadata: <error>".
Result<nlohmann::ordered_json> api_get_meeting_metadata(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id);

// {"transcripts":[segment...],"total_count","has_more"}. A limit below 1 reads
// one segment and a negative offset counts as 0, so a pager that follows
// has_more always moves forward and ends; has_more is offset + page length
// (saturating) below total_count. An unknown meeting gives an empty page.
// With `after` (the id of the last segment a reader holds) the page is the
// one that follows that segment, whatever `offset` says, and the reply is
// {"transcripts","has_more"} without a count: the reader counted with its
// first page, and counting again would make every page cost the meeting's
// length. Failure: "Failed to retrieve transcripts: <error>", also when
// `after` is no live segment of the meeting.
Result<nlohmann::ordered_json> api_get_meeting_transcripts(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view meeting_id, std::int64_t limit,
                                                           std::int64_t offset,
                                                           const std::optional<std::string>& after = std::nullopt);

}  // namespace pelko::api
