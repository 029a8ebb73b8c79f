// whisper.cpp as our build compiles it: a random-weight model of the real
// format loads, decodes speech with the engine's parameters, stops promptly when
// asked to, and damaged files are refused.

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <whisper.h>

#include "fixtures/inference/speech.hpp"
#include "fixtures/inference/whisper_model_file.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/decoding.hpp"
#include "whisper_engine/model_file.hpp"

namespace pelko::testing {
namespace {


void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
using Context = std::unique_ptr<whisper_context, ContextDeleter>;

Context load(const std::filesystem::path& path) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return Context(whisper_init_from_file_with_params(path.c_str(), params));
}

class WhisperLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set(quiet_log, nullptr);
    dir_ = new TempDir("pelko-whisper-lib");
    speech_ = new std::vector<float>(
        espeak_speech("The meeting starts at nine. We review the budget and the plan for next week.", 5.0));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete dir_;
  }
  static std::filesystem::path model(WhisperWeights weights, const WhisperShape& shape = WhisperShape::test()) {
    std::string name = "model-" + std::to_string(static_cast<int>(weights)) + "-" +
                       std::to_string(shape.n_audio_state) + ".bin";
    auto path = dir_->file(name);
    if (!std::filesystem::exists(path)) write_whisper_model(path, {shape, weights, 7});
    return path;
  }

  static TempDir* dir_;
  static std::vector<float>* speech_;
};
TempDir* WhisperLibrary::dir_ = nullptr;
std::vector<float>* WhisperLibrary::speech_ = nullptr;

TEST_F(WhisperLibrary, GeneratedModelsOfEveryWeightTypeLoadAndTranscribeSpeech) {
  ASSERT_EQ(speech_->size(), 5u * 16000u);
  for (auto weights : {WhisperWeights::F16, WhisperWeights::Q5_1, WhisperWeights::Q8_0}) {
    SCOPED_TRACE(static_cast<int>(weights));
    auto ctx = load(model(weights));
    ASSERT_TRUE(ctx) << "the generated model was refused";
    EXPECT_TRUE(whisper_is_multilingual(ctx.get()));
    EXPECT_EQ(whisper_model_n_vocab(ctx.get()), 51865);

    auto choice = whisper_engine::choose_language(std::string("en"));
    whisper_full_params params = whisper_engine::decoding_params(choice);
    ASSERT_EQ(whisper_full(ctx.get(), params, speech_->data(), static_cast<int>(speech_->size())), 0);
    const int n = whisper_full_n_segments(ctx.get());
    EXPECT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      EXPECT_NE(whisper_full_get_segment_text(ctx.get(), i), nullptr) << "segment " << i;
    }
  }
}

// How soon after the callback says so the decode ends is the library's work,
// not time: once it has said so, the decode asks nothing more and computes
// nothing more.
TEST_F(WhisperLibrary, AbortCallbackStopsARunningDecodeAtOnce) {
  // The tiny shape asks the callback many times in a run (between the graph's
  // nodes): the third is well inside it.
  auto ctx = load(model(WhisperWeights::F16, WhisperShape::tiny()));
  ASSERT_TRUE(ctx);

  struct Abort {
    std::atomic<int> asked{0};
    std::atomic<int> asked_after{0};
    std::atomic<bool> fired{false};
  } abort;
  auto choice = whisper_engine::choose_language(std::nullopt);
  whisper_full_params params = whisper_engine::decoding_params(choice);
  params.abort_callback = [](void* data) {
    auto* a = static_cast<Abort*>(data);
    if (a->fired) {
      ++a->asked_after;
      return true;
    }
    if (++a->asked < 3) return false;
    a->fired = true;
    return true;
  };
  params.abort_callback_user_data = &abort;

  const int rc = whisper_full(ctx.get(), params, speech_->data(), static_cast<int>(speech_->size()));

  ASSERT_TRUE(abort.fired) << "the decode ended before the callback fired";
  EXPECT_NE(rc, 0) << "an aborted decode must not report success";
  EXPECT_EQ(abort.asked_after, 0) << "the decode went on after the callback said stop";
  EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
}

TEST_F(WhisperLibrary, DamagedModelFilesAreRefused) {
  const auto good = model(WhisperWeights::F16);
  const auto size = std::filesystem::file_size(good);
  std::string bytes(size, '\0');
  std::ifstream(good, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
  auto write = [&](const std::string& content) {
    auto path = dir_->file("damaged.bin");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  };
  std::string wrong_magic = bytes;
  std::memcpy(wrong_magic.data(), "GGUF", 4);

  // whisper.cpp itself refuses these.
  EXPECT_FALSE(load(write(wrong_magic))) << "wrong magic";
  EXPECT_FALSE(load(write(bytes.substr(0, size / 2)))) << "cut in the tensors";
  EXPECT_FALSE(load(dir_->file("missing.bin")));

  // It takes a file that ends in the mel filters or the vocabulary for a model
  // without weights, and one missing the end of its last tensor for a whole
  // one; the engine's structural check refuses every cut before whisper.cpp
  // sees the file.
  const size_t header = 4 + 11 * 4;
  const size_t vocabulary = header + 8 + 80 * 201 * 4;
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"magic only", bytes.substr(0, 4)},
      {"cut in the hyper-parameters", bytes.substr(0, 20)},
      {"cut in the mel filters", bytes.substr(0, 1000)},
      {"no vocabulary", bytes.substr(0, vocabulary)},
      {"cut in the vocabulary", bytes.substr(0, vocabulary + 5000)},
      {"cut in the tensors", bytes.substr(0, size / 2)},
      {"last byte missing", bytes.substr(0, size - 1)},
      {"one byte too many", bytes + "x"},
      {"wrong magic", wrong_magic},
  };
  for (const auto& c : cases) {
    auto checked = whisper_engine::check_model_file(write(c.content));
    EXPECT_FALSE(checked) << c.name;
  }
  for (auto weights : {WhisperWeights::F16, WhisperWeights::Q5_1, WhisperWeights::Q8_0}) {
    auto checked = whisper_engine::check_model_file(model(weights));
    EXPECT_TRUE(checked) << static_cast<int>(weights) << ": " << (checked ? "" : checked.error().long_form());
  }
}

}  // namespace
}  // namespace pelko::testing
