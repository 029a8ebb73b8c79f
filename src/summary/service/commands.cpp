/*
 * Carries out the start, cancel, save and read commands for a meeting's summary, each checking the
 * caller's role before it touches stored data or the run registry. A start prepares and redacts
 * the text, registers a run, commits the process row with the transcript, and only then hands the
 * run to the background. The registry holds what is running in memory and the process row holds
 * what the page reads; the run's id ties the two together. A cancel works in the same direction,
 * first stopping the registered runs and then marking their rows.
 */
#include "summary/service/commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/base/json_optional.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/settings.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript_chunk.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"
#include "common/text.hpp"
#include "summary/redaction/redaction.hpp"
#include "summary/service/cancellation.hpp"
#include "summary/service/result_document.hpp"
#include "records/save_refusal.hpp"

namespace pelko::summary {
namespace {

using database::repositories::MeetingsRepository;
using database::repositories::SettingsRepository;
using database::repositories::SummaryProcess;
using database::repositories::SummaryProcessesRepository;
using database::repositories::TranscriptChunksRepository;
using nlohmann::ordered_json;

const log::Logger kLog("app_lib::summary::commands");

ordered_json cancel_reply(std::string_view message, std::string_view meeting_id) {
  ordered_json out;
  out["message"] = std::string(message);
  out["meeting_id"] = std::string(meeting_id);
  return out;
}

ordered_json optional_time(const std::optional<database::repositories::DateTimeUtc>& t) {
  return t ? ordered_json(database::repositories::format_datetime_utc(*t)) : ordered_json(nullptr);
}

// Builds the one reply shape that both the idle and the stored case use, so the page finds the
// same members either way. ordered_json keeps members as inserted, so the order of these
// assignments is the order in the reply.
ordered_json status_reply(std::string_view status, const std::optional<std::string>& title,
                          std::string_view meeting_id, ordered_json start, ordered_json end, ordered_json data,
                          ordered_json error) {
  ordered_json out;
  out["status"] = std::string(status);
  out["meetingName"] = title;
  out["meeting_id"] = std::string(meeting_id);
  out["start"] = std::move(start);
  out["end"] = std::move(end);
  out["data"] = std::move(data);
  out["error"] = std::move(error);
  return out;
}

// The meeting's title, none when it is not found or cannot be read; the
// title itself is never logged.
std::optional<std::string> meeting_title(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id,
                                         bool log_outcome) {
  // The result has two layers: the outer one fails when the read failed, the inner one is empty
  // when there is no such meeting. Both end as no title, so a caller can still reply without one.
  auto meeting = MeetingsRepository::get_meeting(pool, ctx, meeting_id);
  if (!meeting) {
    if (log_outcome) kLog.error("Failed to fetch meeting title: {}", meeting.error().message());
    return std::nullopt;
  }
  if (!*meeting) {
    if (log_outcome) kLog.warn("Meeting not found for meeting_id: {}", log::untrusted(meeting_id));
    return std::nullopt;
  }
  if (log_outcome) {
    kLog.info("Fetched meeting title (meeting_id={}, chars={})", log::untrusted(meeting_id),
              common::char_count((*meeting)->title));
  }
  return std::move((*meeting)->title);
}

}  // namespace

Result<nlohmann::ordered_json> api_process_transcript(const std::shared_ptr<sql::Pool>& pool, const AuthContext& ctx,
                                                      ProcessTranscriptRequest request,
                                                      const std::shared_ptr<SummaryRuns>& runs,
                                                      SummaryGeneration generation, const SpawnTask& spawn,
                                                      std::chrono::milliseconds time_limit) {
  // The id is settled once here, because the registry key, the process row, the run's inputs and
  // the reply must all carry the same one.
  const std::string meeting_id = request.meeting_id ? *request.meeting_id : "meeting-" + uuid::v4();
  kLog.info("api_process_transcript (native) called for meeting_id: {}, model: {}", log::untrusted(meeting_id),
            log::untrusted(request.model));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  // Nothing to summarise: a run would only write an empty process and fail.
  if (common::trim_white_space(request.text).empty()) {
    return fail(std::string("The transcript is empty: there is nothing to summarise"));
  }

  // A language of "  de " becomes "de", while "   " leaves the optional empty, the same as when
  // none was sent.
  std::optional<std::string> language;
  if (request.summary_language) {
    const std::string_view trimmed = common::trim_white_space(*request.summary_language);
    if (!trimmed.empty()) language = std::string(trimmed);
  }

  // Redaction comes before registration, so a failure here can return directly with no entry to
  // remove. A configuration that cannot be loaded refuses the start instead of going on with the
  // unredacted text.
  auto redaction = SettingsRepository::get_redaction_config(*pool, ctx);
  if (!redaction) return fail("Failed to load redaction configuration: " + redaction.error().message());
  // The text is moved out of the request, so from here on `text` is the one to use; both the
  // stored transcript and the run's input come from it.
  std::string text = std::move(request.text);
  if (redaction_active(*redaction)) {
    auto redacted = redact_text(text, *redaction);
    if (!redacted) return fail("Failed to redact transcript: " + redacted.error().message());
    text = std::move(*redacted);
    kLog.info("Applied redaction to transcript text before persisting transcript_chunks");
  }

  // Registered before the row is written, so that of two starts at once only
  // one writes a pending row and reaches the provider.
  std::optional<RegisteredRun> run = runs->try_register(meeting_id);
  if (!run) return fail(std::string(kSummaryAlreadyRunning));
  // Every failure after registration and before the run starts has to leave through here. An entry
  // left behind would count as a live run, and later starts for this meeting would be refused
  // until someone cancelled it.
  auto refuse = [&](std::string text) -> Result<nlohmann::ordered_json> {
    runs->unregister(meeting_id, *run);
    return fail(std::move(text));
  };

  // The process row and the transcript it summarises are written together:
  // a failure between them would leave a pending process that no run ends.
  {
    auto tx = pool->begin_immediate();
    if (!tx) return refuse("Failed to initialize process: " + tx.error().text());
    // The run's id is stored with the row, which lets a later cancel mark the row only if it still
    // belongs to that run.
    auto started = SummaryProcessesRepository::create_or_reset_process(tx->connection(), ctx, meeting_id, run->id);
    if (!started) return refuse("Failed to initialize process: " + started.error().message());
    kLog.info("✓ Summary process initialized for meeting_id: {}", log::untrusted(meeting_id));
    // The defaults stand in only for absent values: with neither sent, 40000 and 1000 are stored,
    // while a value that was sent is passed on unchanged. The model names are still read here, so
    // they may be moved only afterwards.
    auto saved = TranscriptChunksRepository::save_transcript_data(tx->connection(), ctx, meeting_id, text,
                                                                  request.model, request.model_name,
                                                                  request.chunk_size.value_or(40000),
                                                                  request.overlap.value_or(1000));
    if (!saved) return refuse("Failed to save transcript data: " + saved.error().message());
    // The commit has to succeed before the run is started, so that the run finds its process row
    // in place.
    if (auto committed = tx->commit(); !committed) {
      return refuse("Failed to save transcript data: " + committed.error().text());
    }
    kLog.info("✓ Transcript chunks saved for meeting_id: {}", log::untrusted(meeting_id));
  }

  SummaryRunInputs inputs{.meeting_id = meeting_id,
                          .transcript_text = std::move(text),
                          .provider = std::move(request.model),
                          .model_name = std::move(request.model_name),
                          .custom_prompt = request.custom_prompt.value_or(""),
                          .template_id = request.template_id.value_or("daily_standup"),
                          .summary_language = std::move(language),
                          .structured = true};
  // Moving `*run` hands the registration over: from here the started run removes the entry when it
  // ends, and `refuse` must not be used any more.
  start_summary_run(pool, ctx, std::move(inputs), std::move(generation), spawn, runs, std::move(*run), time_limit);
  kLog.info("🚀 Background task spawned for meeting_id: {}", log::untrusted(meeting_id));

  ordered_json out;
  out["message"] = "Summary generation started";
  // This is the meeting's id, not the run's; status and cancel requests are made with the meeting
  // id too.
  out["process_id"] = meeting_id;
  return out;
}

Result<nlohmann::ordered_json> api_cancel_summary(sql::Pool& pool, const AuthContext& ctx, SummaryRuns& runs,
                                                  std::string_view meeting_id) {
  kLog.info("api_cancel_summary called for meeting_id: {}", log::untrusted(meeting_id));
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  // The stop is requested in memory before the database is touched, so the runs are told to stop
  // even if marking their rows fails below.
  const std::vector<std::string> cancelled = runs.cancel(meeting_id);
  if (cancelled.empty()) return cancel_reply("No active summary generation to cancel", meeting_id);
  // There can be two ids when an earlier cancelled run is still finishing beside a newer one. Each
  // is tried against the row, and the first failure ends the loop with an error.
  for (const std::string& run_id : cancelled) {
    auto marked = SummaryProcessesRepository::mark_cancelled(pool, ctx, meeting_id, run_id);
    if (!marked) {
      kLog.error("Failed to update DB status to cancelled for {}: {}", log::untrusted(meeting_id),
                 marked.error().message());
      return fail("Failed to update cancellation status: " + marked.error().message());
    }
  }
  kLog.info("Successfully cancelled summary generation for meeting_id: {}", log::untrusted(meeting_id));
  return cancel_reply("Summary generation cancelled successfully", meeting_id);
}

Result<nlohmann::ordered_json> api_save_meeting_summary(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id,
                                                        const nlohmann::ordered_json& summary) {
  kLog.info("api_save_meeting_summary (native) called");
  if (!ctx.may_change()) return fail(std::string(kNotAllowedToChange));
  // The check gives back a refusal text or nothing, and it runs before the write so that a refused
  // document never reaches the repository.
  if (auto refused = validate_summary_payload(summary)) return fail(std::move(*refused));

  // Stored with the members of every object in ascending key order, whatever
  // order the page wrote them in: plain JSON keeps its members sorted.
  const ordered_json stored = nlohmann::json(summary);
  auto saved = SummaryProcessesRepository::save_meeting_summary(pool, ctx, meeting_id, stored);
  if (!saved) {
    kLog.error("Failed to save meeting summary: {}", saved.error().message());
    return fail(records::save_failure_text("the summary", saved.error(), records::Words::Sentence));
  }
  // An outer error is a failure of the save itself; a stored value of false means the repository
  // declined the document without an error, and gets its own text.
  if (!*saved) {
    kLog.warn("Meeting was unavailable or the summary payload was rejected");
    return fail(std::string("Meeting not found or can't convert the json"));
  }
  kLog.info("Summary saved successfully");
  ordered_json out;
  out["message"] = "Meeting summary saved successfully";
  return out;
}

Result<nlohmann::ordered_json> api_get_summary(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) {
  kLog.info("api_get_summary (native) called for meeting_id: {}", log::untrusted(meeting_id));
  if (!ctx.may_read()) return fail(std::string(kNotAllowedToRead));

  auto found = SummaryProcessesRepository::get_process_with_transcript(pool, ctx, meeting_id);
  if (!found) {
    kLog.error("Error retrieving summary for {}: {}", log::untrusted(meeting_id), found.error().message());
    return fail("Failed to retrieve summary: " + found.error().message());
  }
  // No process is a normal state, not an error: the reply is "idle", still with the meeting's
  // title if it can be read. The title lookup is told not to log here.
  if (!*found) {
    kLog.info("No summary process found for meeting_id: {}", log::untrusted(meeting_id));
    auto title = meeting_title(pool, ctx, meeting_id, false);
    return status_reply("idle", title, meeting_id, nullptr, nullptr, nullptr, nullptr);
  }

  const SummaryProcess& process = **found;
  ordered_json data = nullptr;
  if (process.result) {
    // With the last argument false, parse returns a discarded value instead of throwing. Such a
    // result is sent as null data, while the status, times and error of the process are still
    // reported.
    data = ordered_json::parse(*process.result, nullptr, false);
    if (data.is_discarded()) {
      kLog.error("Failed to parse summary result JSON: {}", "the stored result is not valid JSON");
      data = nullptr;
    }
  }
  auto title = meeting_title(pool, ctx, meeting_id, true);
  kLog.info("Summary status for {}: {}, has_data: {}, meeting_title_present: {}, meeting_title_chars: {}",
            log::untrusted(meeting_id), log::untrusted(process.status), !data.is_null(), title.has_value(),
            title ? common::char_count(*title) : 0);
  return status_reply(process.status, title, meeting_id, optional_time(process.start_time),
                      optional_time(process.end_time), std::move(data),
                      process.error);
}

}  // namespace pelko::summary
