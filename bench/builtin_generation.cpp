// What the helper process and its protocol cost a built-in generation:
// prompt-processing and generation speed through SidecarManager and
// llama-helper, against llama.cpp decoding the same model and prompt in this
// process, in the same run and at the same priority. Usage:
//   bench_builtin_generation [--rounds R] [--tokens N] [--prompt-words W] [--niceness K]
// The model is a random-weight Qwen 3 of a small real shape (8 layers, width
// 512), written to a temporary folder; random weights cost what real ones do.
//
// Through the helper, a request for one token measures the prompt (with the
// request's whole way there and back), and a request for N tokens (512 by
// default, so that the generation outweighs the prompt the two requests
// share) minus it the generation. In process, the same steps are timed
// directly: tokenize and decode the prompt, then sample and decode greedily.
// The helper also reports its own prompt and generation times, which leave
// out the way there and back and the prompt the two requests share; they are
// printed beside the requests' own figures. The helper's engine also runs in
// this process, timed by the figures it reports: against llama.cpp alone it
// shows what the engine's own work costs, apart from the process and the
// protocol.
//
// All sides run on the helper's own thread count (one fewer than the
// physical cores, at most 8), and the rounds rotate which side goes first, so
// that none always runs on a machine another has just warmed or loaded; a
// round's sides run back to back, so its ratios keep out most of a load that
// changes from one round to the next. Every round is printed with its own
// ratios, then the medians of the speeds and of the rounds' ratios; the
// ratios are helper speed / in-process speed (target at least 0.95). Run under
// `taskset` to measure on fewer cores: every side then takes one thread fewer
// than the cores allowed.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

#include "builtin_ai/chat_template.hpp"
#include "builtin_ai/protocol.hpp"
#include "builtin_ai/sidecar.hpp"
#include "engine.hpp"
#include "inference/gguf_model_file.hpp"
#include "load_average.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pelko;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void quiet(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) fputs(text, stderr);
}

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Speed {
  double prompt_tps = 0;
  double generation_tps = 0;
  unsigned prompt_tokens = 0;
  unsigned generated = 0;
};

struct Settings {
  int rounds = 5;
  int tokens = 512;
  int prompt_words = 400;
  int niceness = 10;
  unsigned context = 4096;
};

builtin_ai::GenerateRequest request_for(const std::string& prompt, const std::filesystem::path& model, int max_tokens,
                                        unsigned context) {
  builtin_ai::GenerateRequest r;
  r.prompt = prompt;
  r.max_tokens = max_tokens;
  r.context_size = context;
  r.model_path = model.string();
  r.temperature = 0;  // greedy, as in process
  return r;
}

builtin_ai::GenerationReply timed(const std::shared_ptr<builtin_ai::SidecarManager>& manager,
                                  const builtin_ai::GenerateRequest& r, double& seconds) {
  builtin_ai::SidecarManager::ActiveRequest active(manager);
  if (auto running = manager->ensure_running(r.model_path); !running) die(running.error().long_form());
  const auto start = Clock::now();
  auto line = manager->send_request(active, r, std::chrono::minutes(15));
  seconds = seconds_since(start);
  if (!line) die(line.error().long_form());
  auto reply = builtin_ai::decode_reply(*line);
  if (!reply || !std::holds_alternative<builtin_ai::GenerationReply>(*reply)) die("unexpected reply: " + *line);
  auto& generated = std::get<builtin_ai::GenerationReply>(*reply);
  if (generated.error) die("generation failed: " + *generated.error);
  return generated;
}

struct HelperSpeed {
  Speed wall;  // as the application sees it: requests there and back
  Speed own;   // the helper's own times of the same work, as it reports them
};

HelperSpeed through_helper(const std::shared_ptr<builtin_ai::SidecarManager>& manager, const std::string& prompt,
                           const std::filesystem::path& model, const Settings& s) {
  double one_s = 0, all_s = 0;
  const auto one = timed(manager, request_for(prompt, model, 1, s.context), one_s);
  const auto all = timed(manager, request_for(prompt, model, s.tokens, s.context), all_s);
  HelperSpeed speed;
  speed.wall.prompt_tokens = one.prompt_tokens.value_or(0);
  speed.wall.generated = all.generated_tokens.value_or(0);
  speed.wall.prompt_tps = speed.wall.prompt_tokens / one_s;
  speed.wall.generation_tps = (speed.wall.generated - 1) / (all_s - one_s);
  speed.own = speed.wall;
  if (!all.prompt_ms || !all.generation_ms) die("the helper did not report its times");
  speed.own.prompt_tps = speed.own.prompt_tokens / (*all.prompt_ms / 1e3);
  speed.own.generation_tps = (speed.own.generated - 1) / (*all.generation_ms / 1e3);
  return speed;
}

class InProcess {
 public:
  InProcess(const std::filesystem::path& path, int threads, unsigned context) {
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    model_ = llama_model_load_from_file(path.c_str(), mp);
    if (!model_) die("cannot load " + path.string());
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = context;
    cp.n_batch = std::min(context, 2048u);
    cp.n_ubatch = std::min(cp.n_batch, 512u);
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.no_perf = true;
    ctx_ = llama_init_from_model(model_, cp);
    if (!ctx_) die("cannot create a context");
  }
  ~InProcess() {
    llama_free(ctx_);
    llama_model_free(model_);
  }

  Speed run(const std::string& prompt, int max_tokens) {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    llama_memory_clear(llama_get_memory(ctx_), true);
    auto start = Clock::now();
    std::vector<llama_token> tokens(prompt.size() + 2);
    const int n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, true);
    if (n <= 0) die("tokenization failed");
    tokens.resize(static_cast<size_t>(n));
    const size_t batch = llama_n_batch(ctx_);
    for (size_t at = 0; at < tokens.size(); at += batch) {
      const auto count = static_cast<int32_t>(std::min(batch, tokens.size() - at));
      if (llama_decode(ctx_, llama_batch_get_one(tokens.data() + at, count)) != 0) die("prompt decode failed");
    }
    llama_sampler* greedy = llama_sampler_init_greedy();
    llama_token token = llama_sampler_sample(greedy, ctx_, -1);
    const double prompt_s = seconds_since(start);

    start = Clock::now();
    int generated = 1;
    while (generated < max_tokens && !llama_vocab_is_eog(vocab, token)) {
      if (llama_decode(ctx_, llama_batch_get_one(&token, 1)) != 0) die("decode failed");
      token = llama_sampler_sample(greedy, ctx_, -1);
      ++generated;
    }
    const double gen_s = seconds_since(start);
    llama_sampler_free(greedy);
    return {tokens.size() / prompt_s, (generated - 1) / gen_s, static_cast<unsigned>(tokens.size()),
            static_cast<unsigned>(generated)};
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
};

std::string meeting_text(int words) {
  static const char* kWords[] = {"we", "agreed", "to", "ship", "the", "release", "on", "friday", "after",
                                 "review", "anna", "will", "check", "budget", "and", "report", "next", "week"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    out += kWords[(i * 7 + i / 5) % (sizeof kWords / sizeof *kWords)];
    out += (i % 15 == 14) ? ".\n" : " ";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Each round's line as it ends, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) s.rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--tokens")) s.tokens = std::max(2, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--prompt-words")) s.prompt_words = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--niceness")) s.niceness = std::clamp(std::atoi(argv[i + 1]), 0, 19);
  }
  // The helper runs nicer than the application; here both sides run at the
  // same, lowered priority, so that the comparison is of the work alone. On a
  // machine other work keeps busy, a nice process gets next to no time; a
  // smaller `--niceness` keeps both sides at the same priority nearer theirs.
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  setpriority(PRIO_PROCESS, 0, std::min(own + s.niceness, 19));

  llama_log_set(quiet, nullptr);
  llama_backend_init();
  testing::TempDir dir("pelko-bench-builtin");
  const auto model = dir.file("qwen3-small.gguf");
  testing::QwenModelOptions options;
  options.shape = {.n_layer = 8, .n_embd = 512, .n_head = 8, .n_head_kv = 4, .head_dim = 64, .n_ff = 1536,
                   .n_ctx_train = 8192};
  testing::write_qwen3_model(model, options);

  const std::string prompt = *builtin_ai::apply_chat_template(
      "qwen3.5_nonthinking", "Summarise the meeting in three sentences.", meeting_text(s.prompt_words));

  auto helper = builtin_ai::locate_llama_helper(builtin_ai::helper_search_of_process());
  if (!helper) die(helper.error().long_form());
  builtin_ai::SidecarConfig config{.helper = *helper, .helper_niceness = 0};
  auto manager = std::make_shared<builtin_ai::SidecarManager>(config);
  const int threads = llama_helper::generation_threads(8);
  InProcess local(model, threads, s.context);
  // The helper's own engine in this process: what it does around llama.cpp,
  // without the process and the protocol.
  const std::atomic<bool> never(false);
  llama_helper::Engine engine(threads, never, dir.path());
  const auto engine_run = [&] {
    const auto reply = engine.generate(request_for(prompt, model, s.tokens, s.context));
    if (reply.error) die("the engine failed: " + *reply.error);
    Speed speed;
    speed.prompt_tokens = reply.prompt_tokens.value_or(0);
    speed.generated = reply.generated_tokens.value_or(0);
    speed.prompt_tps = speed.prompt_tokens / (reply.prompt_ms.value_or(0) / 1e3);
    speed.generation_tps = (speed.generated - 1) / (reply.generation_ms.value_or(0) / 1e3);
    return speed;
  };

  // Warm-ups: the helper loads the model on its first request.
  through_helper(manager, prompt, model, s);
  local.run(prompt, s.tokens);
  engine_run();

  std::vector<double> hp, hg, lp, lg, op, og, rp, rg, rop, rog, rep, reg;
  HelperSpeed last_h;
  Speed last_l, last_e;
  printf("%5s | %-10s | %6s | %-26s | %-26s | %-30s | %-22s | %-13s | %-13s | %s\n", "round", "first", "tokens",
         "helper prompt / generation", "in process prompt / generation", "the helper's own times",
         "engine in process", "ratio: wall", "helper's own", "engine");
  static const char* kSides[] = {"helper", "in process", "engine"};
  for (int r = 0; r < s.rounds; ++r) {
    // Each side goes first, second and last in turn.
    for (int i = 0; i < 3; ++i) {
      switch ((r + i) % 3) {
        case 0: last_h = through_helper(manager, prompt, model, s); break;
        case 1: last_l = local.run(prompt, s.tokens); break;
        default: last_e = engine_run(); break;
      }
    }
    rp.push_back(last_h.wall.prompt_tps / last_l.prompt_tps);
    rg.push_back(last_h.wall.generation_tps / last_l.generation_tps);
    rop.push_back(last_h.own.prompt_tps / last_l.prompt_tps);
    rog.push_back(last_h.own.generation_tps / last_l.generation_tps);
    rep.push_back(last_e.prompt_tps / last_l.prompt_tps);
    reg.push_back(last_e.generation_tps / last_l.generation_tps);
    printf("%5d | %-10s | %6u | %9.1f / %7.1f tok/s | %9.1f / %7.1f tok/s | own %9.1f / %7.1f tok/s | "
           "%7.1f / %7.1f tok/s | %.3f / %.3f | %.3f / %.3f | %.3f / %.3f\n",
           r + 1, kSides[r % 3], last_h.wall.generated, last_h.wall.prompt_tps, last_h.wall.generation_tps,
           last_l.prompt_tps, last_l.generation_tps, last_h.own.prompt_tps, last_h.own.generation_tps,
           last_e.prompt_tps, last_e.generation_tps, rp.back(), rg.back(), rop.back(), rog.back(), rep.back(),
           reg.back());
    hp.push_back(last_h.wall.prompt_tps);
    hg.push_back(last_h.wall.generation_tps);
    op.push_back(last_h.own.prompt_tps);
    og.push_back(last_h.own.generation_tps);
    lp.push_back(last_l.prompt_tps);
    lg.push_back(last_l.generation_tps);
  }
  manager->shutdown();

  printf("model: random-weight qwen3, 8 layers, width 512; %d threads on both sides at niceness %d; %d rounds (median)\n",
         threads, getpriority(PRIO_PROCESS, 0), s.rounds);
  printf("prompt %u tokens, generation %u tokens through the helper, %u in process\n", last_h.wall.prompt_tokens,
         last_h.wall.generated, last_l.generated);
  printf("prompt:     helper %8.1f tokens/s   in process %8.1f tokens/s   ratio %.3f\n", median(hp), median(lp),
         median(hp) / median(lp));
  printf("generation: helper %8.1f tokens/s   in process %8.1f tokens/s   ratio %.3f\n", median(hg), median(lg),
         median(hg) / median(lg));
  printf("by the helper's own times: prompt %8.1f tokens/s (ratio %.3f), generation %8.1f tokens/s (ratio %.3f)\n",
         median(op), median(op) / median(lp), median(og), median(og) / median(lg));
  printf("median of the rounds' ratios: requests prompt %.3f generation %.3f; own times prompt %.3f generation %.3f\n",
         median(rp), median(rg), median(rop), median(rog));
  printf("the helper's engine in this process against llama.cpp alone: prompt %.3f generation %.3f\n", median(rep),
         median(reg));
  bench::print_load_average();
  llama_backend_free();
  return 0;
}
