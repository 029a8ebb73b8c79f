/*
 * Runs ParakeetModel on small generated ONNX graphs, from opening a folder to the finished
 * transcript. The fixture generates the model folders once for the suite. Tests that only read
 * open those folders directly, while tests that rename, remove or damage files first take a copy
 * through copy_of. The graphs play a known script, so exact tokens, timestamps and error kinds can
 * be expected. Much of the evidence is in the log: a log::Capture opened before the action shows
 * which files were loaded and how many times a network ran.
 */
#include "parakeet_engine/model.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"
#include "support/temp_dir.hpp"
#include "tdt_cases.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using testing::kBlank;
using testing::kErrorToken;
using testing::kVocab;

nlohmann::json basic_description() { return testing::hello_world_description(); }

// Takes the description by value, so the caller's copy stays as it was and one basic description
// can seed several variants that differ in a single key.
nlohmann::json variant(nlohmann::json desc, const std::string& key, nlohmann::json value) {
  desc[key] = std::move(value);
  return desc;
}

// The generated folders in root_ are shared by the tests of the suite, so a test must not change
// them. A test that needs to alter files works on copy_of instead, or the tests after it would see
// the damage.
class ParakeetModelTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the Python generator runs a
  // single time for the whole list and not once per test.
  static void SetUpTestSuite() {
    root_ = new pelko::testing::TempDir("pelko-parakeet");
    std::vector<std::pair<std::string, nlohmann::json>> models;
    // The case name doubles as the folder name, which is how the end-to-end test finds the model
    // again through model_dir(c.name).
    for (const auto& c : testing::tdt_cases()) models.emplace_back(c.name, testing::case_description(c));
    const auto basic = basic_description();
    models.emplace_back("basic", basic);
    // From here on each variant departs from the basic model in one key. These graphs still open
    // without error; TranscriptionFailuresHaveTheirKinds relies on that, because it expects the
    // failure from the transcription and not from create.
    models.emplace_back("no_state_2", variant(basic, "omit_decoder_input", "input_states_2"));
    models.emplace_back("no_output_states_2", variant(basic, "omit_decoder_output", "output_states_2"));
    models.emplace_back("no_encoded_lengths", variant(basic, "omit_encoder_output", "encoded_lengths"));
    models.emplace_back("no_features_lens", variant(basic, "omit_preprocessor_output", "features_lens"));
    models.emplace_back("features_double", variant(basic, "features_double", true));
    models.emplace_back("state_rank_2", variant(basic, "state_rank_2", true));
    // The braces build the JSON array ["layers", 3], not an object, because its elements are not
    // key and value pairs. The first dimension is thus a name instead of a number, which leaves
    // the state without a fixed size to allocate.
    models.emplace_back("dynamic_state", variant(basic, "state_size", {"layers", 3}));
    models.emplace_back("sequence_state", variant(basic, "state_1_sequence", true));
    testing::generate_models(root_->path(), models);
  }
  // Resetting the pointer after the delete leaves no dangling root_ behind should the suite be set
  // up again in the same process.
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static fs::path model_dir(const std::string& name) { return root_->path() / name; }

  // A private copy of a generated model folder, for tests that change files.
  fs::path copy_of(const std::string& name) {
    // Assigning a new TempDir destroys the one from an earlier call, so a test holds one copy at a
    // time. In the table loops the model is declared inside the loop body and is therefore gone
    // before the next iteration replaces the folder.
    scratch_ = std::make_unique<pelko::testing::TempDir>("pelko-parakeet-copy");
    const fs::path dir = scratch_->path() / name;
    fs::copy(model_dir(name), dir, fs::copy_options::recursive);
    return dir;
  }

  // Static because the suite-level hooks run without a fixture object; they create and delete it.
  static pelko::testing::TempDir* root_;
  // GoogleTest builds a new fixture object for each test, so this copy belongs to one test and
  // ends with it.
  std::unique_ptr<pelko::testing::TempDir> scratch_;
};
pelko::testing::TempDir* ParakeetModelTest::root_ = nullptr;

// ASSERT macros need a function returning void, so a failed load is recorded with ADD_FAILURE and
// reported as nullptr. Callers must check for nullptr before they use the model.
std::unique_ptr<ParakeetModel> open_model(const fs::path& dir, bool quantized = false) {
  auto model = ParakeetModel::create(dir, quantized);
  if (!model) ADD_FAILURE() << dir << ": " << model.error().to_error().long_form();
  return model ? std::move(*model) : nullptr;
}

// Compares whole messages, so a longer message that merely includes the text is not counted. This
// lets a test expect an exact number of runs.
std::size_t count_lines(const log::Capture& capture, std::string_view text) {
  const auto lines = capture.records();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const log::Record& r) { return r.message == text; }));
}

TEST_F(ParakeetModelTest, DecodesTheCaseTableEndToEnd) {
  for (const auto& c : testing::tdt_cases()) {
    SCOPED_TRACE(c.name);
    auto model = open_model(model_dir(c.name));
    ASSERT_NE(model, nullptr);
    // Opened after the model is loaded, so the counts below cover this one transcription.
    log::Capture capture(log::Level::Trace);
    auto result = model->transcribe_samples(testing::samples_for_frames(c.frames));
    ASSERT_TRUE(result.has_value()) << result.error().to_error().long_form();

    EXPECT_EQ(result->text, c.text);
    std::vector<std::string> tokens;
    // Result tokens keep the leading space of the vocabulary entry, for example " hello", while
    // the text above has it trimmed at the start.
    for (auto id : c.tokens) tokens.push_back(kVocab[static_cast<std::size_t>(id)]);
    EXPECT_EQ(result->tokens, tokens);
    ASSERT_EQ(result->timestamps.size(), c.token_frames.size());
    // One encoder frame stands for 0.08 seconds, so the token on frame 25 in the time stamp case
    // must read 2.0.
    for (std::size_t i = 0; i < c.token_frames.size(); ++i)
      EXPECT_FLOAT_EQ(result->timestamps[i], 0.08f * static_cast<float>(c.token_frames[i]));
    // Counts decoder runs, including those that yield a blank. With tokens 0, 3 and 1 all on frame
    // 0, the fourth run is the blank on frame 1, reached by the forced move, so steps is 4.
    EXPECT_EQ(count_lines(capture, "Running Parakeet decoder inference..."), c.steps);
    EXPECT_EQ(count_lines(capture, "Running Parakeet preprocessor inference..."), 1u);
    EXPECT_EQ(count_lines(capture, "Running Parakeet encoder inference..."), 1u);
    // The message is expected exactly once when no token was decoded, which includes the case with
    // zero frames, and not at all otherwise.
    EXPECT_EQ(count_lines(capture, fmt::format("Parakeet decoded zero tokens (all blank) for audio with {} encoding "
                                               "timesteps - audio may be too short or low energy",
                                               c.frames)),
              c.tokens.empty() ? 1u : 0u);
  }
}

TEST_F(ParakeetModelTest, ABatchGivesOneResultPerRowWithItsOwnLength) {
  auto model = open_model(model_dir("basic"));
  ASSERT_NE(model, nullptr);
  // Row 0 holds three frames, row 1 only two valid ones.
  const auto width = static_cast<std::int64_t>(testing::samples_for_frames(3).size());
  // Both rows hold the same constant samples, so any difference between the results comes from the
  // lengths alone. The width is 3 * 1280 + 1000 = 4840 samples.
  FloatArray waveforms({2, width}, std::vector<float>(static_cast<std::size_t>(2 * width), 0.1f));
  // Row 1 declares 3560 samples: 3560 / 160 gives 22 feature frames and 22 / 8 gives 2 encoder
  // frames. The "." of frame 2 is therefore out of its reach, though the buffer has samples there.
  Int64Array lens({2}, {width, 2 * 1280 + 1000});
  auto results = model->recognize_batch(waveforms, lens);
  ASSERT_TRUE(results.has_value()) << results.error().to_error().long_form();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].text, "hello world.");
  EXPECT_EQ((*results)[1].text, "hello world");
  // The times begin at 0 again: frames and decoder state are counted per row and do not continue
  // from row 0.
  EXPECT_EQ((*results)[1].timestamps, (std::vector<float>{0.0f, 0.08f}));
}

TEST_F(ParakeetModelTest, EncodeReordersFramesIntoRows) {
  auto model = open_model(model_dir("basic"));
  ASSERT_NE(model, nullptr);
  const auto samples = testing::samples_for_frames(3);
  const auto n = static_cast<std::int64_t>(samples.size());
  auto features = model->preprocess(FloatArray({1, n}, samples), Int64Array({1}, {n}));
  ASSERT_TRUE(features.has_value());
  // 4840 / 160 is 30 in whole numbers, and 30 / 8 gives the 3 encoder frames expected below.
  EXPECT_EQ(features->features.shape, (std::vector<std::int64_t>{1, 128, n / 160}));
  auto encoded = model->encode(features->features, features->features_lens);
  ASSERT_TRUE(encoded.has_value());
  // Time comes before the feature axis here, so the four values of a frame lie next to each other,
  // as the decoder needs them to take a frame as one span.
  EXPECT_EQ(encoded->encoder_out.shape, (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(encoded->encoded_lengths.data, (std::vector<std::int64_t>{3}));
  // Frame t must read [t, 2t + 1, 0.1, 0]. In feature-first order the data would begin 0, 1, 2, 1,
  // 3, 5, so index 2 would hold 2 instead of 0.1 and expose a missing transpose, although the
  // shape could still look right.
  const auto& d = encoded->encoder_out.data;
  for (int t = 0; t < 3; ++t) {
    EXPECT_FLOAT_EQ(d[t * 4 + 0], static_cast<float>(t));
    EXPECT_FLOAT_EQ(d[t * 4 + 1], static_cast<float>(2 * t + 1));
    EXPECT_NEAR(d[t * 4 + 2], 0.1f, 1e-6);
    EXPECT_FLOAT_EQ(d[t * 4 + 3], 0.0f);
  }
}

TEST_F(ParakeetModelTest, DecodeStepSendsTheLastTokenOrTheBlankAsTarget) {
  auto model = open_model(model_dir("basic"));
  ASSERT_NE(model, nullptr);
  auto state = model->create_decoder_state();
  ASSERT_TRUE(state.has_value());
  // The batch dimension is symbolic in the model and becomes 1; the 2 and the 3 are read from the
  // input's declared shape.
  EXPECT_EQ(state->state_1, FloatArray::zeros({2, 1, 3}));
  EXPECT_EQ(state->state_2, FloatArray::zeros({2, 1, 3}));
  // The second value must be twice the first plus 1, here 2 * 0 + 1, or the graph would take the
  // frame as wired wrong.
  const std::vector<float> frame0 = {0, 1, 0, 0};

  // No tokens yet: the target is the blank, which the script expects at n = 0.
  auto first = model->decode_step({}, frame0, *state);
  ASSERT_TRUE(first.has_value());
  // 13 is 8 vocabulary scores followed by 5 duration scores, which is why only the first 8 are
  // searched for the token.
  EXPECT_EQ(first->logits.shape, (std::vector<std::int64_t>{1, 1, 13}));
  EXPECT_EQ(highest_score_index(std::span(first->logits.data).first(8)), 0u);
  // The graph adds 1 to state_1 and 0.5 to state_2 on a step, across 2 * 1 * 3 = 6 values. The
  // distinct amounts would reveal swapped states.
  EXPECT_EQ(first->state.state_1.data, std::vector<float>(6, 1.0f));
  EXPECT_EQ(first->state.state_2.data, std::vector<float>(6, 0.5f));
  EXPECT_EQ(state->state_1, FloatArray::zeros({2, 1, 3})) << "the given state is only read";

  // A token as the target where the blank was expected: the graph flags it.
  const std::vector<std::int32_t> ids = {4, 3};
  auto wrong = model->decode_step(ids, frame0, *state);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(highest_score_index(std::span(wrong->logits.data).first(8)), static_cast<std::size_t>(kErrorToken));
}

TEST_F(ParakeetModelTest, LoadsTheVocabularyAndLogsTheModel) {
  log::Capture capture(log::Level::Debug);
  {
    auto model = open_model(model_dir("basic"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->vocab(), kVocab);
    EXPECT_EQ(model->vocab_size(), 8u);
    EXPECT_EQ(model->blank_idx(), kBlank);
  }
  EXPECT_TRUE(capture.contains("Loading Parakeet model from encoder-model.onnx..."));
  EXPECT_TRUE(capture.contains("Loading Parakeet model from decoder_joint-model.onnx..."));
  EXPECT_TRUE(capture.contains("Loading Parakeet model from nemo128.onnx..."));
  EXPECT_TRUE(capture.contains("Parakeet Model 'decoder_joint-model.onnx' input: name=input_states_1, "
                               "type=float32[2, batch, 3]"));
  EXPECT_TRUE(capture.contains("Parakeet Model 'nemo128.onnx' input: name=waveforms, type=float32[batch, samples]"));
  EXPECT_TRUE(capture.contains("Loaded Parakeet vocabulary with 8 tokens, blank_idx=7"));
  EXPECT_EQ(count_lines(capture, "Dropping ParakeetModel with 8 vocab tokens"), 1u);
}

// A file the runtime cannot read as a model: opening it fails, so a load that
// succeeds proves the file was never chosen.
void spoil(const fs::path& file) { testing::write_file(file, "not an ONNX model"); }

// Each row arranges a fresh copy of the basic folder, then checks the choice twice: by the log
// lines and by spoiled files that would make a wrong choice fail to load.
TEST_F(ParakeetModelTest, ChoosesInt8FilesOnlyWhenAskedAndPresent) {
  struct Case {
    std::string note;
    bool quantized;
    std::function<void(const fs::path&)> arrange;
    std::vector<std::string> logged;
    // Searched as a substring of the captured lines, so a short text such as "int8" rules out a
    // whole family of messages.
    std::string never_logged;
  };
  const Case cases[] = {
      {"quantized: int8 encoder, plain decoder-joint", true,
       [](const fs::path& d) {
         // The working encoder moves to the int8 name and an unreadable file takes its old place,
         // so loading succeeds only from the int8 file. The decoder-joint has no int8 file and
         // must fall back.
         fs::rename(d / "encoder-model.onnx", d / "encoder-model.int8.onnx");
         spoil(d / "encoder-model.onnx");
       },
       {"Loading quantized Parakeet model from encoder-model.int8.onnx...",
        "Quantized model not found, loading regular Parakeet model from decoder_joint-model.onnx...",
        "Loading Parakeet model from nemo128.onnx..."},
       "Quantized model not found, loading regular Parakeet model from encoder-model.onnx..."},
      {"quantized: both int8 files", true,
       [](const fs::path& d) {
         fs::rename(d / "encoder-model.onnx", d / "encoder-model.int8.onnx");
         fs::rename(d / "decoder_joint-model.onnx", d / "decoder_joint-model.int8.onnx");
         spoil(d / "encoder-model.onnx");
         spoil(d / "decoder_joint-model.onnx");
       },
       {"Loading quantized Parakeet model from encoder-model.int8.onnx...",
        "Loading quantized Parakeet model from decoder_joint-model.int8.onnx..."},
       "Quantized model not found"},
      {"not quantized: int8 files are never looked at", false,
       [](const fs::path& d) {
         // Here the int8 files are the unreadable ones, so a load that tried them would fail.
         spoil(d / "encoder-model.int8.onnx");
         spoil(d / "decoder_joint-model.int8.onnx");
       },
       {"Loading Parakeet model from encoder-model.onnx...", "Loading Parakeet model from decoder_joint-model.onnx..."},
       "int8"},
      {"the feature extractor never has an int8 variant", true,
       [](const fs::path& d) { spoil(d / "nemo128.int8.onnx"); },
       {"Loading Parakeet model from nemo128.onnx..."},
       "nemo128.int8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const auto dir = copy_of("basic");
    c.arrange(dir);
    log::Capture capture(log::Level::Info);
    auto model = ParakeetModel::create(dir, c.quantized);
    ASSERT_TRUE(model.has_value()) << model.error().to_error().long_form();
    for (const auto& line : c.logged) EXPECT_EQ(count_lines(capture, line), 1u) << line;
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(c.never_logged), std::string::npos) << line;
    // Decoding a known text shows that the chosen files also work together and not merely open.
    auto result = (*model)->transcribe_samples(testing::samples_for_frames(3));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "hello world.");
  }
}

// The encoder is opened first and its failure ends the load, so neither of the other two model
// files may appear in the log. A missing file counts as a runtime error, not as an I/O error.
TEST_F(ParakeetModelTest, AFolderWithoutAnEncoderOpensNothingElse) {
  const auto dir = copy_of("basic");
  fs::remove(dir / "encoder-model.onnx");
  log::Capture capture(log::Level::Info);
  auto model = ParakeetModel::create(dir, false);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind(), ParakeetModelErrorKind::OnnxRuntime);
  EXPECT_EQ(model.error().display(), "ORT error");
  EXPECT_TRUE(capture.contains("Loading Parakeet model from encoder-model.onnx..."));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("decoder_joint"), std::string::npos) << line;
    EXPECT_EQ(line.find("nemo128"), std::string::npos) << line;
  }
}

TEST_F(ParakeetModelTest, LoadingFailuresHaveTheirKinds) {
  struct Case {
    std::string note;
    std::function<void(const fs::path&)> arrange;
    ParakeetModelErrorKind kind;
    std::string display;
    std::string cause;  // text the long form holds
  };
  // Problems with the vocabulary's content share the Io kind with a missing file, so only the
  // cause text tells them apart. The byte 0xff cannot occur in UTF-8, and 99999999999 exceeds the
  // 32-bit range of token ids.
  const Case cases[] = {
      {"no vocabulary file", [](const fs::path& d) { fs::remove(d / "vocab.txt"); }, ParakeetModelErrorKind::Io,
       "I/O error", "vocab.txt"},
      {"a vocabulary that is not UTF-8", [](const fs::path& d) { testing::write_file(d / "vocab.txt", "a\xff 0\n<blk> 1\n"); },
       ParakeetModelErrorKind::Io, "I/O error", "not valid UTF-8"},
      {"a vocabulary without <blk>", [](const fs::path& d) { testing::write_file(d / "vocab.txt", "a 0\nb 1\n"); },
       ParakeetModelErrorKind::Io, "I/O error", "Missing <blk> token in vocabulary"},
      {"a vocabulary with an absurd id", [](const fs::path& d) { testing::write_file(d / "vocab.txt", "a 99999999999\n<blk> 0\n"); },
       ParakeetModelErrorKind::Io, "I/O error", "99999999999"},
      {"a decoder-joint file that is no model", [](const fs::path& d) { spoil(d / "decoder_joint-model.onnx"); },
       ParakeetModelErrorKind::OnnxRuntime, "ORT error", "decoder_joint-model.onnx"},
      {"no feature extractor", [](const fs::path& d) { fs::remove(d / "nemo128.onnx"); },
       ParakeetModelErrorKind::OnnxRuntime, "ORT error", "nemo128.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const auto dir = copy_of("basic");
    c.arrange(dir);
    log::Capture capture(log::Level::Debug);
    auto model = ParakeetModel::create(dir, false);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().kind(), c.kind);
    EXPECT_EQ(model.error().display(), c.display);
    // The display text is the same for every failure of a kind; the long form must also name the
    // file or the reason.
    EXPECT_NE(model.error().to_error().long_form().find(c.cause), std::string::npos)
        << model.error().to_error().long_form();
    EXPECT_FALSE(capture.contains("Dropping ParakeetModel")) << "a model that was never built is not announced";
  }
}

// These models load, and their faults show only when a transcription reaches the affected tensor.
// The second call uses another length and must report the same error.
TEST_F(ParakeetModelTest, TranscriptionFailuresHaveTheirKinds) {
  const struct {
    std::string model;
    ParakeetModelErrorKind kind;
    std::string display;
  } cases[] = {
      {"no_state_2", ParakeetModelErrorKind::InputNotFound, "Model input not found: input_states_2"},
      {"dynamic_state", ParakeetModelErrorKind::TensorShape, "Failed to get tensor shape for input: input_states_1"},
      {"sequence_state", ParakeetModelErrorKind::TensorShape, "Failed to get tensor shape for input: input_states_1"},
      {"no_output_states_2", ParakeetModelErrorKind::OutputNotFound, "Model output not found: output_states_2"},
      {"no_encoded_lengths", ParakeetModelErrorKind::OutputNotFound, "Model output not found: encoded_lengths"},
      {"no_features_lens", ParakeetModelErrorKind::OutputNotFound, "Model output not found: features_lens"},
      {"features_double", ParakeetModelErrorKind::OnnxRuntime, "ORT error"},
      {"state_rank_2", ParakeetModelErrorKind::Shape, "Array shape error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto model = open_model(model_dir(c.model));
    ASSERT_NE(model, nullptr);
    auto result = model->transcribe_samples(testing::samples_for_frames(3));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.display);
    // A failed call leaves the model usable: the same failure, not a crash, again.
    auto again = model->transcribe_samples(testing::samples_for_frames(1));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), c.display);
  }
}

// Covers the error type without a model. The two wrapping kinds carry a cause, while the kinds
// about a tensor carry its name.
TEST(ParakeetModelError, DisplayTextsAndCauses) {
  const auto io = ParakeetModelError::io(Error("Missing <blk> token in vocabulary", ErrorKind::InvalidData));
  EXPECT_EQ(io.display(), "I/O error");
  EXPECT_EQ(io.to_error().long_form(), "I/O error: Missing <blk> token in vocabulary");
  // The converted error takes the outer kind, Io, while the wrapped cause keeps its own,
  // InvalidData.
  EXPECT_EQ(io.to_error().kind(), ErrorKind::Io);
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->kind(), ErrorKind::InvalidData);
  EXPECT_EQ(ParakeetModelError::onnx_runtime(Error("bad graph")).to_error().long_form(), "ORT error: bad graph");
  const auto missing = ParakeetModelError::input_not_found("input_states_2");
  EXPECT_EQ(missing.display(), "Model input not found: input_states_2");
  EXPECT_EQ(missing.tensor_name(), "input_states_2");
  EXPECT_EQ(missing.cause(), nullptr);
  EXPECT_EQ(ParakeetModelError::tensor_shape("input_states_1").display(),
            "Failed to get tensor shape for input: input_states_1");
}

}  // namespace
}  // namespace pelko::parakeet_engine
