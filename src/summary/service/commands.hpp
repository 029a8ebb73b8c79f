#pragma once
// The summary process commands of the interface: start a meeting's summary,
// cancel it, and read where it stands. Starting and cancelling change meeting
// intelligence and need a role other than the read-only one ("Not authorized
// to change meeting intelligence"); the status read needs a role at all ("Not
// authorized to read meeting intelligence"). Transcript text is never logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "summary/service/run.hpp"

namespace pelko::summary {

// The start command's arguments after the command layer read them.
struct ProcessTranscriptRequest {
  std::string text;
  std::string model;       // the provider's settings token
  std::string model_name;
  std::optional<std::string> meeting_id;  // none: "meeting-<uuid v4>"
  std::optional<std::int32_t> chunk_size;  // none: 40000
  std::optional<std::int32_t> overlap;     // none: 1000
  std::optional<std::string> custom_prompt;  // none: ""
  std::optional<std::string> template_id;    // none: "daily_standup"
  std::optional<std::string> summary_language;  // trimmed; blank counts as none
};

// Redacts the text when the workspace's redaction is active, registers the
// run in `runs`, then records the process as "PENDING" under the run (backing up the
// earlier result) and stores the text in one transaction, so a refusal or a
// failure leaves nothing written; then starts the run with `generation`
// (bounded by `time_limit`) and replies {"message": "Summary generation
// started", "process_id": <meeting id>}. Failures: kSummaryAlreadyRunning
// while a run of the meeting is under way and not cancelled, "Failed to load
// redaction configuration: <e>", "Failed to redact transcript: <e>", "Failed
// to initialize process: <e>" (among them the meeting missing or deleted in
// this workspace), "Failed to save transcript data: <e>".
Result<nlohmann::ordered_json> api_process_transcript(const std::shared_ptr<sql::Pool>& pool, const AuthContext& ctx,
                                                      ProcessTranscriptRequest request,
                                                      const std::shared_ptr<SummaryRuns>& runs,
                                                      SummaryGeneration generation, const SpawnTask& spawn,
                                                      std::chrono::milliseconds time_limit = kSummaryRunTimeLimit);

inline constexpr std::string_view kSummaryAlreadyRunning =
    "A summary of this meeting is already being generated; wait for it or cancel it first";

// Cancels every run of the meeting in `runs`. {"message": "Summary generation cancelled
// successfully" | "No active summary generation to cancel", "meeting_id"};
// only a found run marks the pending process cancelled (earlier result
// restored), and only while the row is one of the cancelled runs'. Failure:
// "Failed to update cancellation status: <e>".
Result<nlohmann::ordered_json> api_cancel_summary(sql::Pool& pool, const AuthContext& ctx, SummaryRuns& runs,
                                                  std::string_view meeting_id);

// Stores the user's edited summary document as the meeting's result (the
// members of its objects in ascending key order) and touches the meeting, in one transaction: {"message": "Meeting summary saved
// successfully"}. Refusals, with nothing written: "Not authorized to change
// meeting intelligence", the document check's text (validate_summary_payload),
// "Meeting not found or can't convert the json" (the meeting is missing or
// deleted in this workspace, has no summary process to hold the edit, or the
// document cannot be written); a database failure is its own text.
Result<nlohmann::ordered_json> api_save_meeting_summary(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id,
                                                        const nlohmann::ordered_json& summary);

// {"status", "meetingName", "meeting_id", "start", "end", "data", "error"}:
// the stored process (only while the meeting's transcript row is there too),
// or status "idle" with nulls. `data` is the stored result parsed, null when
// it does not parse. Failure: "Failed to retrieve summary: <e>".
Result<nlohmann::ordered_json> api_get_summary(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id);

}  // namespace pelko::summary
