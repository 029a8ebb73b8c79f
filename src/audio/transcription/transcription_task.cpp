/*
 * Drains a recording's speech-segment channel on a task of the application runtime, counting the
 * segments and dropping them.
 */
#include "audio/transcription/transcription_task.hpp"

#include <cstdint>

#include "platform/base/log.hpp"

namespace pelko::audio::transcription {
namespace {
const log::Logger kLog("app_lib::audio::transcription::worker");
}  // namespace

std::future<void> run_transcription_task(const framework::AppHandle& app, std::shared_ptr<AudioChunkChannel> segments) {
  // The closure shares ownership of the channel; an empty recv() result ends the loop and the
  // task.
  return app->runtime().spawn([segments = std::move(segments)] {
    kLog.warn("No transcription worker is available: speech segments of this recording are not transcribed");
    std::uint64_t received = 0;
    while (auto segment = segments->recv()) ++received;
    kLog.info("Transcription task ended after {} speech segments", received);
  });
}

}  // namespace pelko::audio::transcription
