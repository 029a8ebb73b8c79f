#pragma once
// The bodies of the speaker diarization commands, each answering as the
// meeting page reads it. A failure of a run, of the models' download or of the
// look at a meeting is logged here with its whole chain and returned for the
// reply.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "diarization/service.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::diarization::commands {

// What the meeting can offer: {"status": "noAudio" | "ready" | "modelsMissing"
// | "done"}, and with "done" its "diarized_at" and the number of its "turns".
Result<nlohmann::ordered_json> api_diarization_availability(const DiarizationService& service, sql::Pool& pool,
                                                            const AuthContext& ctx, std::string_view meeting_id);

// The models' download (DiarizationService::download_models).
Status api_diarization_download_models(DiarizationService& service);

// A run over the meeting's audio: the number of turns it stored.
Result<std::size_t> api_diarize_meeting(DiarizationService& service, sql::Pool& pool, const AuthContext& ctx,
                                        std::string_view meeting_id);

// The meeting's stored turns, in their order, each as the repository writes it.
Result<nlohmann::ordered_json> api_get_speaker_turns(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id);

}  // namespace pelko::diarization::commands
