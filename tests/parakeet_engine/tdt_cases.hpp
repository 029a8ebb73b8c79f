#pragma once
// The decoding cases both runners walk: against the step seam with a scripted
// network in C++, and end to end through ONNX Runtime with generated graphs
// that play the same script. A script row is keyed by the frame t and the
// number n of tokens emitted so far; steps without a row score the blank with
// duration index 1 (without duration scores: the blank alone).

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "parakeet_engine/tdt_decoding.hpp"
#include "parakeet_fixtures.hpp"

namespace pelko::parakeet_engine::testing {

struct ScriptRow {
  std::uint32_t t;
  std::uint32_t n;
  std::vector<float> scores;
};

struct TdtCase {
  std::string name;  // also the fixture folder
  std::size_t durations;
  std::uint32_t frames;        // T
  std::uint32_t length_extra;  // the encoder reports T + this many valid frames
  std::vector<ScriptRow> script;
  std::vector<std::int32_t> tokens;         // expected ids
  std::vector<std::uint32_t> token_frames;  // expected frames
  std::size_t steps;                        // expected decoder-joint runs
  std::string text;                         // expected transcript
};

inline const float kNaN = std::numeric_limits<float>::quiet_NaN();

inline std::vector<TdtCase> tdt_cases() {
  std::vector<float> tie(kVocabSize + 5, 0.0f);
  tie[1] = 5;
  tie[4] = 5;  // equal highest tokens: the later one
  tie[kVocabSize + 1] = 3;
  tie[kVocabSize + 2] = 3;  // equal highest durations: the later one
  // The scan keeps a later score unless the best so far is strictly greater,
  // and nothing is strictly greater than NaN: tokens end on 3, durations on 4.
  std::vector<float> nan_scores = {0, 9, kNaN, 3, -1, -1, -1, -1, kNaN, 0, 2, kNaN, 1};
  return {
      {"three_zero_duration_tokens_then_forced_move", 5, 2, 0,
       {{0, 0, scores(0, 0)}, {0, 1, scores(3, 0)}, {0, 2, scores(1, 0)}, {0, 3, scores(2, 0)}},
       {0, 3, 1}, {0, 0, 0}, 4, "hellolo world"},
      {"blank_with_duration_3_skips_frames", 5, 5, 0,
       {{0, 0, scores(kBlank, 3)}, {1, 0, scores(0, 1)}, {2, 0, scores(0, 1)}, {3, 0, scores(4, 1)}},
       {4}, {3}, 3, "a"},
      {"token_with_duration_2_keeps_state_and_moves", 5, 3, 0,
       {{0, 0, scores(0, 2)}, {1, 1, scores(5, 1)}, {2, 1, scores(1, 1)}},
       {0, 1}, {0, 2}, 2, "hello world"},
      {"blank_with_duration_0_moves_one_frame", 5, 2, 0,
       {{0, 0, scores(kBlank, 0)}, {1, 0, scores(1, 1)}},
       {1}, {1}, 2, "world"},
      {"no_duration_scores_decodes_frame_by_frame", 0, 2, 0,
       {{0, 0, scores(0, 0, 0)}, {0, 1, scores(3, 0, 0)}, {0, 2, scores(2, 0, 0)}, {0, 3, scores(1, 0, 0)},
        {1, 3, scores(5, 0, 0)}, {1, 4, scores(kBlank, 0, 0)}},
       {0, 3, 2, 5}, {0, 0, 0, 1}, 5, "hellolo.,"},
      {"one_duration_score_is_duration_0", 1, 1, 0,
       {{0, 0, scores(0, 0, 1)}, {0, 1, scores(kBlank, 0, 1)}},
       {0}, {0}, 2, "hello"},
      {"duration_index_beyond_4_moves_one_frame", 7, 3, 0,
       {{0, 0, scores(0, 6, 7)}, {0, 1, scores(5, 0, 7)}, {1, 1, scores(1, 5, 7)}},
       {0, 1}, {0, 1}, 3, "hello world"},
      {"ties_take_the_later_index", 5, 3, 0,
       {{0, 0, tie}, {1, 1, scores(0, 1)}},
       {4}, {0}, 2, "a"},
      {"nan_scores_follow_the_scan", 5, 5, 0,
       {{0, 0, nan_scores}, {1, 1, scores(0, 1)}, {2, 1, scores(0, 1)}, {3, 1, scores(0, 1)}},
       {3}, {0}, 2, "lo"},
      {"no_frames_no_steps", 5, 0, 0, {}, {}, {}, 0, ""},
      {"all_blank_is_an_empty_success", 5, 3, 0, {}, {}, {}, 3, ""},
      {"time_stamps_at_frames_0_and_25", 5, 26, 0,
       {{0, 0, scores(1, 1)}, {25, 1, scores(2, 1)}},
       {1, 2}, {0, 25}, 26, "world."},
      {"encoded_length_beyond_the_frames_is_clamped", 5, 2, 3,
       {{1, 0, scores(0, 1)}},
       {0}, {1}, 2, "hello"},
  };
}

// One encoder frame as the fixture encoder makes it: [t, 2t + 1, level, 0].
inline std::vector<float> fixture_frames(std::uint32_t frames) {
  std::vector<float> out;
  for (std::uint32_t t = 0; t < frames; ++t) {
    const float f = static_cast<float>(t);
    out.insert(out.end(), {f, 2 * f + 1, 0.1f, 0.0f});
  }
  return out;
}

// The scripted network on the C++ side of the seam: the same rules as the
// generated decoder-joint graph, plus a record of every call.
class ScriptedNetwork final : public DecoderNetwork {
 public:
  explicit ScriptedNetwork(const TdtCase& c) : case_(c) {
    for (const auto& row : c.script) rows_[{row.t, row.n}] = row.scores;
  }

  ModelResult<DecoderState> create_decoder_state() const override {
    return DecoderState{FloatArray::zeros({2, 1, 3}), FloatArray::zeros({2, 1, 3})};
  }

  ModelResult<DecoderStepOutput> decode_step(std::span<const std::int32_t> token_ids, std::span<const float> frame,
                                             const DecoderState& state) const override {
    ++calls;
    const auto t = static_cast<std::uint32_t>(frame[0]);
    const auto n = static_cast<std::uint32_t>(state.state_1.data[0]);
    const std::int32_t target = token_ids.empty() ? kBlank : token_ids.back();
    const std::int32_t want = n == 0 ? kBlank : case_.tokens.at(n - 1);
    const bool ok = target == want && frame.size() == 4 && frame[1] == 2 * frame[0] + 1 &&
                    state.state_2.data[0] == 0.5f * state.state_1.data[0];

    std::vector<float> s(kVocabSize + case_.durations, 0.0f);
    if (auto it = rows_.find({t, n}); it != rows_.end()) {
      s = it->second;
    } else {
      s[kBlank] = 1;
      if (case_.durations > 1) s[kVocabSize + 1] = 1;
    }
    if (!ok) {
      s[kErrorToken] += 10000;
      if (case_.durations > 1) s[kVocabSize + 1] += 10000;
    }
    DecoderState next = state;
    for (auto& v : next.state_1.data) v += 1.0f;
    for (auto& v : next.state_2.data) v += 0.5f;
    const auto size = static_cast<std::int64_t>(s.size());
    return DecoderStepOutput{FloatArray({1, 1, size}, std::move(s)), std::move(next)};
  }

  mutable std::size_t calls = 0;

 private:
  const TdtCase& case_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<float>> rows_;
};

// The generator's description of a case's model.
inline nlohmann::json case_description(const TdtCase& c) {
  nlohmann::json desc = model_description();
  desc["durations"] = c.durations;
  desc["frames"] = c.frames;
  desc["max_emissions"] = 8;
  desc["length_extra"] = c.length_extra;
  desc["emissions"] = c.tokens;
  desc["script"] = nlohmann::json::array();
  for (const auto& row : c.script)
    desc["script"].push_back({{"t", row.t}, {"n", row.n}, {"scores", score_json(row.scores)}});
  return desc;
}

}  // namespace pelko::parakeet_engine::testing
