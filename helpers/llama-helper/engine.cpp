/*
 * Answers one generate request at a time with a GGUF model run on the CPU through llama.cpp. A
 * request loads the model, prepares a context, has its prompt tokenized and decoded in batches,
 * then goes through a loop that samples a token, appends its text, looks for a stop token and
 * decodes the token for the next step. The first model that loads stays for the engine's life,
 * while the context is cleared between requests or rebuilt when its size changes. Failures come
 * back as the reply's error text, and one shared flag ends loading, decoding and the loop. Model
 * and context are used without a lock, so calls must not overlap.
 */
#include "engine.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <llama.h>

namespace pelko::llama_helper {
namespace {

// Freeing a chain also frees the samplers added to it, so those are handed over as raw pointers.
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerDeleter>;

builtin_ai::GenerationReply failed(std::string message) {
  builtin_ai::GenerationReply reply;
  reply.error = std::move(message);
  return reply;
}

bool aborted(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); }
// The loading callback goes on while it returns true, whereas the decoding callback stops on true,
// hence the negation.
bool keep_loading(float, void* flag) { return !aborted(flag); }

// The request's sampling values as llama.cpp's samplers take them; values no
// sampler can use switch that sampler off instead.
Sampler sampler_chain(const builtin_ai::GenerateRequest& r) {
  Sampler chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // A repeat penalty of 1 and the other two at 0 change nothing; values that are not finite fall
  // back to these.
  const float repeat = std::isfinite(r.repeat_penalty) && r.repeat_penalty > 0 ? r.repeat_penalty : 1.0f;
  const float frequency = std::isfinite(r.frequency_penalty) ? r.frequency_penalty : 0.0f;
  const float presence = std::isfinite(r.presence_penalty) ? r.presence_penalty : 0.0f;
  const std::int32_t last_n = std::max(r.penalty_last_n, 0);
  if (last_n > 0 && (repeat != 1.0f || frequency != 0.0f || presence != 0.0f)) {
    // Penalties come first so that they also sway the greedy choice below.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(last_n, repeat, frequency, presence));
  }
  const float temperature = std::isfinite(r.temperature) ? r.temperature : 0.0f;
  // A temperature of zero, below zero or not finite means the likeliest token each time, so top-k
  // and top-p are not added.
  if (temperature <= 0) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  if (r.top_k > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(r.top_k));
  if (std::isfinite(r.top_p) && r.top_p > 0 && r.top_p < 1) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(r.top_p, 1));
  }
  // The temperature follows the cuts, so top-p judges unscaled probabilities. The sampler that
  // draws the token has to be last.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
  // One token per byte plus two for added start and end tokens is normally enough; if not, the
  // negative result gives the size for a second try.
  std::vector<llama_token> tokens(text.size() + 2);
  // The template's turn markers are special tokens; the user's own markers
  // were broken up by the application before they got here.
  int n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                         static_cast<std::int32_t>(tokens.size()), true, true);
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                       static_cast<std::int32_t>(tokens.size()), true, true);
  }
  // A second failure gives an empty list, which generate reports as an error.
  tokens.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return tokens;
}

// The text of one token, which may be only part of a UTF-8 character. Control tokens give no text,
// and a negative result is the size needed.
std::string piece(const llama_vocab* vocab, llama_token token) {
  std::string out(64, '\0');
  int n = llama_token_to_piece(vocab, token, out.data(), static_cast<std::int32_t>(out.size()), 0, false);
  if (n < 0) {
    out.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, out.data(), static_cast<std::int32_t>(out.size()), 0, false);
  }
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// A generation cut by a token limit can end inside a character.
void drop_incomplete_character(std::string& text) {
  // Steps back over continuation bytes to the lead byte and compares its promised length with what
  // is there. E2 82 at the end has one continuation byte where E2 needs two, so both go; E2 82 AC
  // stays.
  std::size_t i = text.size();
  int continuation = 0;
  while (i > 0 && continuation < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > 1 && continuation + 1 < length) text.resize(i - 1);
}

// Where the first stop token starts in `text`, looking only at the part that
// can hold one that was not there before `checked` bytes.
std::optional<std::size_t> first_stop(const std::string& text, std::size_t checked,
                                      const std::vector<std::string>& stops) {
  std::optional<std::size_t> best;
  for (const auto& stop : stops) {
    if (stop.empty()) continue;
    // With 10 bytes checked and a stop token of 4, the search starts at 7: a match at 6 would end
    // within the checked bytes and have been found before.
    const std::size_t from = checked >= stop.size() ? checked - stop.size() + 1 : 0;
    const auto at = text.find(stop, from);
    // The earliest match wins, whatever the order of the stop tokens.
    if (at != std::string::npos && (!best || at < *best)) best = at;
  }
  return best;
}

// Empty when `path` names a model file of `folder`, else why not. The folder
// and the file's own folder are compared as the system resolves them; the
// file itself must be no link.
std::string check_model_file(const std::filesystem::path& folder, const std::string& path) {
  namespace fs = std::filesystem;
  if (folder.empty()) return fmt::format("No models folder was given; the model {} is not opened", path);
  const fs::path file(path);
  if (file.extension() != ".gguf") return fmt::format("Not a model file (.gguf): {}", path);
  std::error_code ec;
  const fs::path allowed = fs::canonical(folder, ec);
  if (ec) return fmt::format("The models folder {} cannot be opened", folder.string());
  // A bare file name has an empty parent path, which cannot be resolved, so it counts as the
  // current folder.
  const fs::path parent = fs::canonical(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  struct stat st {};
  // lstat describes a link itself, not its target, which the link test below depends on.
  if (ec || ::lstat(path.c_str(), &st) != 0) return fmt::format("Model file not found: {}", path);
  // The folders must be equal, so a model in a subfolder is refused too.
  if (parent != allowed) return fmt::format("The model {} is not in the models folder", path);
  if (S_ISLNK(st.st_mode)) return fmt::format("The model {} is a link, not a model file", path);
  if (!S_ISREG(st.st_mode)) return fmt::format("Model file not found: {}", path);
  return {};
}

}  // namespace

// The flag is held by reference and must outlive the engine.
Engine::Engine(int threads, const std::atomic<bool>& abort, std::filesystem::path models_dir)
    : threads_(threads), abort_(abort), models_dir_(std::move(models_dir)) {}

Engine::~Engine() {
  // The context is built on the model and has to go first.
  if (context_ != nullptr) llama_free(context_);
  if (model_ != nullptr) llama_model_free(model_);
}

std::string Engine::load(const std::string& path) {
  if (model_ != nullptr) {
    // Paths are compared as written, so another spelling of the same file is refused as a
    // different model.
    if (path == model_path_) return {};
    return fmt::format("This helper runs the model {}; start a new helper for {}", model_path_, path);
  }
  if (auto refused = check_model_file(models_dir_, path); !refused.empty()) return refused;
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  params.progress_callback = keep_loading;
  params.progress_callback_user_data = const_cast<std::atomic<bool>*>(&abort_);
  model_ = llama_model_load_from_file(path.c_str(), params);
  if (model_ == nullptr) {
    if (abort_) return "The helper is stopping";
    return fmt::format("Failed to load model {}: not a complete GGUF model this helper can run", path);
  }
  // Set only after success, so a failed load leaves the engine free to try again with any path.
  model_path_ = path;
  std::fprintf(stderr, "llama-helper: loaded model %s with %d threads\n", path.c_str(), threads_);
  return {};
}

std::string Engine::prepare_context(std::uint32_t requested) {
  // The model's own window bounds what a request may ask for; 0 asks for it.
  const auto trained = static_cast<std::uint32_t>(std::max(llama_model_n_ctx_train(model_), 1));
  // With a trained window of 8192, a request for 4096 gets 4096, while 32768 or 0 gets 8192.
  const std::uint32_t size = requested == 0 ? trained : std::min(requested, trained);
  if (context_ != nullptr && context_size_ == size) {
    // Without this the new prompt would continue the previous request's tokens.
    llama_memory_clear(llama_get_memory(context_), true);
    return {};
  }
  // Freed before the new one is created, so the two never take up memory together. If creation
  // fails, the null pointer and size 0 make the next request build afresh.
  if (context_ != nullptr) llama_free(context_);
  llama_context_params params = llama_context_default_params();
  params.n_ctx = size;
  params.n_batch = std::min<std::uint32_t>(size, 2048);
  params.n_ubatch = std::min<std::uint32_t>(params.n_batch, 512);
  params.n_threads = threads_;
  params.n_threads_batch = threads_;
  params.abort_callback = aborted;
  params.abort_callback_data = const_cast<std::atomic<bool>*>(&abort_);
  params.no_perf = true;
  context_ = llama_init_from_model(model_, params);
  context_size_ = context_ != nullptr ? size : 0;
  if (context_ == nullptr) return fmt::format("Failed to create a context of {} tokens", size);
  return {};
}

builtin_ai::GenerationReply Engine::generate(const builtin_ai::GenerateRequest& request) {
  try {
    // This also makes the later casts of max_tokens to unsigned sound.
    if (request.max_tokens < 1) return failed("max_tokens must be at least 1");
    if (auto error = load(request.model_path); !error.empty()) return failed(std::move(error));
    if (auto error = prepare_context(request.context_size); !error.empty()) return failed(std::move(error));
    const llama_vocab* vocab = llama_model_get_vocab(model_);

    // Timing starts here, so prompt_ms leaves out loading the model and creating the context.
    const auto prompt_start = std::chrono::steady_clock::now();
    auto prompt = tokenize(vocab, request.prompt);
    if (prompt.empty()) return failed("The prompt could not be tokenized");
    const auto n_ctx = llama_n_ctx(context_);
    // Room for the prompt and at least one generated token.
    if (prompt.size() + 1 > n_ctx) {
      return failed(fmt::format("The prompt is too long: {} tokens for a context of {}", prompt.size(), n_ctx));
    }
    const auto n_batch = static_cast<std::size_t>(llama_n_batch(context_));
    // 5000 tokens with a batch of 2048 go in as 2048, 2048 and 904. Positions carry on from call
    // to call, and the last token's logits feed the first sampling.
    for (std::size_t at = 0; at < prompt.size(); at += n_batch) {
      const auto n = static_cast<std::int32_t>(std::min(n_batch, prompt.size() - at));
      if (const int rc = llama_decode(context_, llama_batch_get_one(prompt.data() + at, n)); rc != 0) {
        if (abort_) return failed("The helper is stopping");
        return failed(fmt::format("Decoding the prompt failed (code {})", rc));
      }
    }

    const auto generation_start = std::chrono::steady_clock::now();
    // A new chain for each request starts with no penalty history. The prompt is not fed to it, so
    // penalties count generated tokens only.
    Sampler sampler = sampler_chain(request);
    builtin_ai::GenerationReply reply;
    reply.prompt_tokens = static_cast<std::uint32_t>(prompt.size());
    reply.prompt_ms = std::chrono::duration<double, std::milli>(generation_start - prompt_start).count();
    std::uint32_t generated = 0;
    std::size_t position = prompt.size();
    std::string& text = reply.text;
    // position counts the tokens held in the context: a prompt of 100 in a context of 102 leaves
    // room for two generated tokens.
    while (generated < static_cast<std::uint32_t>(request.max_tokens) && position < n_ctx) {
      if (abort_) return failed("The helper is stopping");
      llama_token token = llama_sampler_sample(sampler.get(), context_, -1);
      if (llama_vocab_is_eog(vocab, token)) break;
      ++generated;
      const std::size_t checked = text.size();
      text += piece(vocab, token);
      if (auto stop = first_stop(text, checked, request.stop_tokens)) {
        // The stop token and anything after it are cut from the text, but its tokens still count
        // as generated.
        text.resize(*stop);
        break;
      }
      // Nothing is sampled after the last token, so decoding it would be wasted work.
      if (generated == static_cast<std::uint32_t>(request.max_tokens)) break;
      if (const int rc = llama_decode(context_, llama_batch_get_one(&token, 1)); rc != 0) {
        if (abort_) return failed("The helper is stopping");
        return failed(fmt::format("Decoding failed after {} tokens (code {})", generated, rc));
      }
      ++position;
    }
    reply.generation_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - generation_start).count();
    drop_incomplete_character(text);
    reply.generated_tokens = generated;
    return reply;
  } catch (const std::exception& e) {
    return failed(fmt::format("Generation failed: {}", e.what()));
  }
}

int physical_cores(int limit) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool have_mask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  // Hardware threads of one core share both ids and count once. The package id is needed because
  // core ids can repeat between packages.
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (have_mask && !CPU_ISSET(cpu, &allowed)) continue;
    const std::string base = fmt::format("/sys/devices/system/cpu/cpu{}/topology/", cpu);
    std::ifstream package(base + "physical_package_id");
    std::ifstream core(base + "core_id");
    std::string p, c;
    if (!(package >> p) || !(core >> c)) continue;
    cores.emplace(p, c);
  }
  int count = static_cast<int>(cores.size());
  // Used when no topology could be read; it may itself be 0, which the clamp raises to 1.
  if (count == 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, std::max(limit, 1));
}

int generation_threads(int limit) {
  // Counts without a limit so that the spare core comes off first: 8 cores with a limit of 4 give
  // 4 threads, not 3.
  const int cores = physical_cores(std::numeric_limits<int>::max());
  return std::clamp(cores - 1, 1, std::max(limit, 1));
}

}  // namespace pelko::llama_helper
