#pragma once
// Transcribers the test controls, for the parallel processor's tests.

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "whisper_engine/parallel_processor.hpp"

namespace pelko::whisper_engine::testing {

// Shared by every transcriber of one test: records the chunks in the order
// they were transcribed, fails the ids it is told to, and can hold each
// transcription until released.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> order;
  std::set<uint32_t> failing;
  bool hold = false;
  int holding = 0;
  std::optional<std::string> refuse_build;

  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  bool wait_holding(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding >= n; });
  }
  std::vector<uint32_t> seen() {
    std::lock_guard lock(mu);
    return order;
  }
};

class ScriptedTranscriber final : public ChunkTranscriber {
 public:
  explicit ScriptedTranscriber(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::string> transcribe(std::span<const float> samples, std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(s_->mu);
    const auto id = static_cast<uint32_t>(samples.empty() ? 0 : samples[0]);
    s_->order.push_back(id);
    ++s_->holding;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    --s_->holding;
    if (s_->failing.contains(id)) return fail("scripted failure");
    return "chunk " + std::to_string(id);
  }

 private:
  std::shared_ptr<Script> s_;
};

inline TranscriberFactory scripted(std::shared_ptr<Script> s) {
  return [s](const std::string&) -> Result<std::unique_ptr<ChunkTranscriber>> {
    if (s->refuse_build) return fail(*s->refuse_build);
    return std::unique_ptr<ChunkTranscriber>(new ScriptedTranscriber(s));
  };
}

// The chunk's id is its first sample, so the transcriber can tell them apart.
inline std::vector<AudioChunk> chunks(std::initializer_list<uint32_t> ids) {
  std::vector<AudioChunk> out;
  for (uint32_t id : ids) out.push_back({id, {static_cast<float>(id)}, 16000, id * 1000.0, 1000.0});
  return out;
}

}  // namespace pelko::whisper_engine::testing
