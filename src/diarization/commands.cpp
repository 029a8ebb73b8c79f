/*
 * Turns the diarization service's results into the JSON replies and statuses of the application's
 * commands. Each function calls the service once and passes its error on unchanged. The
 * availability, download and run commands log the full error chain first, while reading the stored
 * turns does not log. No state is kept here beyond the logger.
 */
#include "diarization/commands.hpp"

#include "platform/base/log.hpp"

namespace pelko::diarization::commands {
namespace {

const log::Logger kLog("app_lib::diarization::commands");

// Has no default case, so a compiler can warn when a status is added; the last return covers a
// value outside the enum.
const char* availability_status(AvailabilityStatus status) {
  switch (status) {
    case AvailabilityStatus::NoAudio: return "noAudio";
    case AvailabilityStatus::Ready: return "ready";
    case AvailabilityStatus::ModelsMissing: return "modelsMissing";
    case AvailabilityStatus::Done: return "done";
  }
  return "noAudio";
}

}  // namespace

Result<nlohmann::ordered_json> api_diarization_availability(const DiarizationService& service, sql::Pool& pool,
                                                            const AuthContext& ctx, std::string_view meeting_id) {
  auto r = service.availability(pool, ctx, meeting_id);
  if (!r) {
    // Has to come before the move below, which gives the error away.
    kLog.error("diarization availability failed: {}", r.error().long_form());
    return std::unexpected(std::move(r.error()));
  }
  nlohmann::ordered_json reply{{"status", availability_status(r->status)}};
  // The two extra fields are left out for the other states, so a reader must look at the status
  // first.
  if (r->status == AvailabilityStatus::Done) {
    reply["diarized_at"] = r->diarized_at;
    reply["turns"] = r->turns;
  }
  return reply;
}

Status api_diarization_download_models(DiarizationService& service) {
  auto r = service.download_models();
  if (!r) kLog.error("diarization model download failed: {}", r.error().long_form());
  return r;
}

Result<std::size_t> api_diarize_meeting(DiarizationService& service, sql::Pool& pool, const AuthContext& ctx,
                                        std::string_view meeting_id) {
  auto r = service.diarize_meeting(pool, ctx, meeting_id);
  if (!r) kLog.error("diarization failed: {}", r.error().long_form());
  return r;
}

Result<nlohmann::ordered_json> api_get_speaker_turns(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id) {
  auto r = DiarizationService::speaker_turns(pool, ctx, meeting_id);
  if (!r) return std::unexpected(std::move(r.error()));
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  for (const auto& turn : *r) turns.push_back(nlohmann::ordered_json(database::repositories::to_json(turn)));
  return turns;
}

}  // namespace pelko::diarization::commands
