// llama.cpp's library as our build compiles it: a generated Qwen 3 model loads,
// applies its chat template, tokenizes, generates greedily, and a damaged file
// is refused.

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "fixtures/inference/gguf_model_file.hpp"
#include "support/temp_dir.hpp"

namespace pelko::testing {
namespace {

// Passes on errors alone, so that the library's loading messages do not bury the test output.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
// A context uses the model it was made from and has to be freed first. Locals are destroyed in
// reverse order, so the model is declared before the context.
struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using Model = std::unique_ptr<llama_model, ModelDeleter>;

// A refused file gives an empty pointer, which the tests check as a boolean. No layers are put on
// a GPU.
Model load(const std::filesystem::path& path) {
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  return Model(llama_model_load_from_file(path.c_str(), params));
}

// A token of plain text stands for at least one byte, so text.size() + 8 entries suffice.
// `special` decides whether markers such as <|im_start|> become control tokens or are split as
// ordinary text.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool special) {
  std::vector<llama_token> tokens(text.size() + 8);
  int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), false, special);
  // A negative count means that the buffer was too small; the callers see it as an empty list.
  if (n < 0) return {};
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  char buf[256];
  // The final `true` renders control tokens as their text, which the <|im_start|> check below
  // needs. The buffer is not null-terminated, so the string is built from the returned length.
  int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

class LlamaLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the backend starts, so its messages are filtered too.
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    dir_ = new TempDir("pelko-llama-lib");
    write_qwen3_model(dir_->file("qwen3.gguf"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    llama_backend_free();
  }
  static TempDir* dir_;
};
TempDir* LlamaLibrary::dir_ = nullptr;

TEST_F(LlamaLibrary, GeneratedQwen3ModelTokenizesAndGeneratesGreedily) {
  Model model = load(dir_->file("qwen3.gguf"));
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  // Plain text round-trips through the byte-level BPE, merges included.
  const std::string text = "the cat and the hat, 42!";
  auto plain = tokenize(vocab, text, false);
  ASSERT_FALSE(plain.empty());
  // The text has 24 ASCII characters and would give 24 tokens if each byte stayed on its own, so
  // fewer tokens mean that merges took place.
  EXPECT_LT(plain.size(), text.size()) << "the merges were not applied";
  std::string back;
  for (auto t : plain) back += piece(vocab, t);
  EXPECT_EQ(back, text);

  // The chat template of the file turns a conversation into a ChatML prompt.
  const char* tmpl = llama_model_chat_template(model.get(), nullptr);
  ASSERT_NE(tmpl, nullptr);
  llama_chat_message messages[] = {{"system", "Summarise."}, {"user", "the plan"}};
  std::vector<char> buf(1024);
  // The `true` appends the opening of the assistant's turn. The result is the full length of the
  // prompt, here 98 bytes, well within the buffer of 1024.
  int len = llama_chat_apply_template(tmpl, messages, 2, true, buf.data(), static_cast<int32_t>(buf.size()));
  ASSERT_GT(len, 0);
  const std::string prompt(buf.data(), static_cast<size_t>(len));
  EXPECT_EQ(prompt, "<|im_start|>system\nSummarise.<|im_end|>\n<|im_start|>user\nthe plan<|im_end|>\n<|im_start|>assistant\n");

  auto tokens = tokenize(vocab, prompt, true);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(piece(vocab, tokens.front()), kImStart) << "control tokens are parsed as one token";

  llama_context_params cparams = llama_context_default_params();
  // The prompt's 98 bytes give at most 98 tokens, so with 16 generated ones at most 114 places of
  // the context are used, and the prompt fits into a single batch.
  cparams.n_ctx = 256;
  cparams.n_batch = 256;
  cparams.n_threads = 2;
  cparams.n_threads_batch = 2;
  std::unique_ptr<llama_context, ContextDeleter> ctx(llama_init_from_model(model.get(), cparams));
  ASSERT_TRUE(ctx);
  std::unique_ptr<llama_sampler, SamplerDeleter> sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // The chain takes ownership of the greedy sampler and frees it with itself, so it gets no
  // deleter of its own.
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

  // The batch points into `tokens` without copying, so the vector must stay unchanged until the
  // decode returns.
  ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))), 0);
  std::vector<llama_token> generated;
  for (int i = 0; i < 16; ++i) {
    // Index -1 stands for the last output of the previous decode, so each round needs the decode
    // that came before it.
    llama_token next = llama_sampler_sample(sampler.get(), ctx.get(), -1);
    ASSERT_GE(next, 0);
    ASSERT_LT(next, llama_vocab_n_tokens(vocab));
    // Stored before it is decoded, because the batch points at the stored element. The next
    // push_back may move the elements, but by then that decode is over.
    generated.push_back(next);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&generated.back(), 1)), 0) << "token " << i;
  }
  // The loop does not stop at an end token, so the count is 16 whatever the random weights
  // produce.
  EXPECT_EQ(generated.size(), 16u);
}

TEST_F(LlamaLibrary, DamagedGgufFilesAreRefused) {
  const auto good = dir_->file("qwen3.gguf");
  const auto size = std::filesystem::file_size(good);
  std::string bytes(size, '\0');
  std::ifstream(good, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
  std::string wrong_magic = bytes;
  // Overwrites the first four bytes and keeps the length, so nothing but the magic differs from
  // the good file.
  std::memcpy(wrong_magic.data(), "lmgg", 4);

  struct Case {
    const char* name;
    std::string content;
  };
  // The cuts run from an empty file to one that lacks a single byte; the last is the hardest to
  // notice, as all but the very end is intact.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut in the header", bytes.substr(0, 16)},
      {"cut in the metadata", bytes.substr(0, 2000)},
      {"cut in the tensor data", bytes.substr(0, size / 2)},
      {"last byte missing", bytes.substr(0, size - 1)},
      {"wrong magic", wrong_magic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_->file("damaged.gguf");
    // All cases reuse one path, so the old content must go first; a longer file left from the case
    // before would otherwise keep its tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
    EXPECT_FALSE(load(path));
  }
}

}  // namespace
}  // namespace pelko::testing
