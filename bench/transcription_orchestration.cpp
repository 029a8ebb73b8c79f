// The orchestration a recording's transcription adds around its engine: 10,000
// speech segments through the transcription task (the dispatch queue, the
// ordered worker, the counters, the acceptance rule, the "transcript-update"
// and "transcription-progress" events) with an engine that costs nothing,
// beside the bare equivalent in the same process: the same segments through
// the same engine in a plain loop, each result turned into the same update
// record and handed to the same event sink.
// Usage: bench_transcription_orchestration [--segments N] [--rounds R]
// Prints microseconds per segment for both, the overhead per segment and the ratio.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transcription/transcription_task.hpp"
#include "transcription/update.hpp"

namespace {

using namespace pelko::audio;
using namespace pelko::transcription;

class ZeroCostEngine final : public ChunkEngine {
 public:
  bool is_model_loaded() const override { return true; }
  std::optional<std::string> get_current_model() const override { return "zero"; }
  const char* label() const override { return "Parakeet (direct)"; }
  float acceptance_threshold() const override { return 0.0f; }
  ChunkOutcome transcribe(RecordedAudioChunk) override { return Transcription{"words", std::nullopt, false}; }
};

std::vector<RecordedAudioChunk> segments(std::size_t n) {
  std::vector<RecordedAudioChunk> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({std::vector<float>(1600, 0.1f), VAD_SAMPLE_RATE, double(i) * 0.5, i, DeviceType::Microphone});
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = 10000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--segments") == 0) total = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  auto runtime = pelko::runtime::Runtime::create();
  auto engine = std::make_shared<ZeroCostEngine>();
  std::atomic<std::uint64_t> updates{0}, events{0};
  EmitEvent sink = [&](const std::string& name, const nlohmann::json&) {
    events.fetch_add(1, std::memory_order_relaxed);
    if (name == "transcript-update") updates.fetch_add(1, std::memory_order_relaxed);
  };

  std::printf("segments   task (us/segment)   bare (us/segment)   overhead (us/segment)   ratio\n");
  for (std::size_t round = 0; round < rounds; ++round) {
    // The task: the channel is filled as the pipeline would, then closed.
    auto input = segments(total);
    auto channel = std::make_shared<AudioChunkChannel>();
    std::atomic<bool> speech{false};
    TranscriptionServices services;
    services.runtime = runtime;
    services.emit = sink;
    services.select_engine = [engine]() -> std::expected<std::shared_ptr<ChunkEngine>, std::string> {
      return engine;
    };
    services.speech_detected = &speech;
    updates = 0;
    auto start = std::chrono::steady_clock::now();
    auto task = run_transcription_task(services, channel, 1);
    for (auto& s : input) channel->send(std::move(s));
    channel->close();
    const auto counts = task.get();
    const double ours = seconds_since(start);
    if (counts.completed != total || updates.load() != total) {
      std::fprintf(stderr, "the task transcribed %llu of %zu segments\n",
                   static_cast<unsigned long long>(counts.completed), total);
      return 1;
    }

    // The bare equivalent.
    input = segments(total);
    updates = 0;
    start = std::chrono::steady_clock::now();
    for (auto& s : input) {
      const double begin = s.timestamp;
      const double duration = double(s.data.size()) / double(s.sample_rate);
      auto result = engine->transcribe(std::move(s));
      auto update = make_transcript_update(std::move(result->text), result->confidence, result->is_partial, begin,
                                           duration, 1);
      sink("transcript-update", nlohmann::json(to_json(update)));
    }
    const double bare = seconds_since(start);
    const double per_ours = ours / double(total) * 1e6, per_bare = bare / double(total) * 1e6;
    std::printf("%8zu   %17.2f   %17.2f   %21.2f   %5.2f\n", total, per_ours, per_bare, per_ours - per_bare,
                ours / bare);
  }
  return 0;
}
