#pragma once
// llama.cpp behind one generation at a time: the model file is loaded on the
// first request and kept, the context follows the requested size, and every
// failure becomes the reply's error text; nothing a request holds can bring
// the helper down.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "builtin_ai/protocol.hpp"

struct llama_model;
struct llama_context;

namespace pelko::llama_helper {

class Engine {
 public:
  // `threads` decode threads; `abort` stops a running load or generation
  // (the helper was asked to stop). Only a model file directly inside
  // `models_dir` is opened: a regular file (not a link) whose name ends in
  // ".gguf"; with no folder given, none is.
  Engine(int threads, const std::atomic<bool>& abort, std::filesystem::path models_dir);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One generation: the prompt (special tokens parsed), then sampled tokens
  // until end of generation, `max_tokens`, the end of the context, or the
  // first stop token (cut off with everything after it).
  builtin_ai::GenerationReply generate(const builtin_ai::GenerateRequest& request);

 private:
  std::string load(const std::string& path);
  std::string prepare_context(std::uint32_t requested);

  int threads_;
  const std::atomic<bool>& abort_;
  std::filesystem::path models_dir_;
  llama_model* model_ = nullptr;
  std::string model_path_;
  llama_context* context_ = nullptr;
  std::uint32_t context_size_ = 0;
};

// The machine's physical cores among those this process may run on, at most
// `limit`, at least 1.
int physical_cores(int limit);

// The threads a generation runs on: one fewer than the physical cores this
// process may run on, at most `limit`, at least 1. The helper runs at a lower
// priority beside the application; with a thread on every core, the one the
// application preempts holds every other thread at llama.cpp's barriers and
// stalls each token.
int generation_threads(int limit);

}  // namespace pelko::llama_helper
