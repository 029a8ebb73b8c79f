#pragma once
// The transcription task of one recording: it takes the speech segments the
// pipeline cuts (16 kHz mono) in order until their channel closes, which the
// stop brings about by flushing the pipeline. The start keeps the returned
// handle; the stop waits on it before it unloads the model.

#include <future>
#include <memory>

#include "audio/recording_state.hpp"
#include "platform/framework/app.hpp"

namespace pelko::audio::transcription {

// Runs as a task of the application's runtime. The worker that sends the
// segments to the selected engine and emits "transcript-update" for each
// result is not part of the program yet: until then the segments are counted
// and let go, so that a recording never holds on to them.
std::future<void> run_transcription_task(const framework::AppHandle& app, std::shared_ptr<AudioChunkChannel> segments);

}  // namespace pelko::audio::transcription
