/*
 * Builds the list of built-in models and answers lookups on it. pinned_catalog writes the entries
 * out, builtin_model_catalog lays any overrides on top, and the lookup by name searches that
 * result. The list is rebuilt on each call, so callers own what they get and there is no shared
 * state to guard. The recommendation and the ranking repeat the model names as literals, so a
 * renamed or added model must be changed there as well.
 */
#include "builtin_ai/catalogue.hpp"

#include <utility>

#include "platform/base/log.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::models");

constexpr std::uint64_t kLargeModelMemory = 14ull << 30;

// The model host's file-resolve path names the revision, so the bytes under a
// pinned digest never change.
std::string resolve_url(std::string_view repository, std::string_view revision, std::string_view file) {
  return fmt::format("https://huggingface.co/{}/resolve/{}/{}", repository, revision, file);
}

// The order of the returned list is the order callers see. size_mb is written by hand beside
// size_bytes and is not computed from it, so a new file needs both, together with its revision and
// digest.
std::vector<BuiltinModelSpec> pinned_catalog() {
  BuiltinModelSpec qwen2{
      .name = "qwen3.5:2b",
      .display_name = "Qwen 3.5 2B (Balanced)",
      .gguf_file = "Qwen3.5-2B-Q4_K_M.gguf",
      .template_id = "qwen3.5_nonthinking",
      .download_url = resolve_url("unsloth/Qwen3.5-2B-GGUF", "f6d5376be1edb4d416d56da11e5397a961aca8ae",
                                  "Qwen3.5-2B-Q4_K_M.gguf"),
      .sha256 = "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223",
      .stop_tokens = {"<|im_end|>"},
      .temperature = 0.5f,
      .top_k = 20,
      .top_p = 0.8f,
      .presence_penalty = 0.3f,
      .frequency_penalty = 0.0f,
      .repeat_penalty = 1.05f,
      .penalty_last_n = 256,
      .description = "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local requirements.",
      .license_name = "Apache-2.0",
      .license_url = "https://huggingface.co/Qwen/Qwen3.5-2B/blob/main/LICENSE",
      .size_bytes = 1280835840,
      .size_mb = 1221,
      .context_size = 32768,
  };
  // Starts as a copy, so the template, stop token, sampling values, licence name and context size
  // are shared with the 2B entry. A change to one of those above reaches this model too; whatever
  // differs has to be assigned below.
  BuiltinModelSpec qwen4 = qwen2;
  qwen4.name = "qwen3.5:4b";
  qwen4.display_name = "Qwen 3.5 4B (High Quality)";
  qwen4.gguf_file = "Qwen3.5-4B-Q4_K_M.gguf";
  qwen4.download_url =
      resolve_url("unsloth/Qwen3.5-4B-GGUF", "e87f176479d0855a907a41277aca2f8ee7a09523", "Qwen3.5-4B-Q4_K_M.gguf");
  qwen4.sha256 = "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4";
  qwen4.description = "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the current lineup.";
  qwen4.license_url = "https://huggingface.co/Qwen/Qwen3.5-4B/blob/main/LICENSE";
  qwen4.size_bytes = 2740937888;
  qwen4.size_mb = 2614;

  // Written out in full because the template, stop token, sampling values and licence all differ
  // from the Qwen entries.
  BuiltinModelSpec gemma4{
      .name = "gemma3:4b",
      .display_name = "Gemma 3 4B (Balanced)",
      .gguf_file = "gemma-3-4b-it-Q4_K_M.gguf",
      .template_id = "gemma3",
      // The remote file is named differently; the download stores it under gguf_file.
      .download_url = resolve_url("bartowski/google_gemma-3-4b-it-GGUF", "71506238f970075ca85125cd749c28b1b0eee84e",
                                  "google_gemma-3-4b-it-Q4_K_M.gguf"),
      .sha256 = "4996030242583a40aa151ff93f49ed787ac8c25e4120c3ae4588b2e2a7d1ae94",
      .stop_tokens = {"<end_of_turn>"},
      .temperature = 1.0f,
      .top_k = 64,
      .top_p = 0.95f,
      .presence_penalty = 0.0f,
      .frequency_penalty = 0.0f,
      .repeat_penalty = 1.0f,
      .penalty_last_n = 0,
      .description = "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.",
      .license_name = "Gemma Terms",
      .license_url = "https://ai.google.dev/gemma/terms",
      .size_bytes = 2489758112,
      .size_mb = 2374,
      .context_size = 32768,
  };
  // Copied in the same way; here the licence address is shared as well, since both entries point
  // to the same terms.
  BuiltinModelSpec gemma1 = gemma4;
  gemma1.name = "gemma3:1b";
  gemma1.display_name = "Gemma 3 1B (Fast)";
  gemma1.gguf_file = "gemma-3-1b-it-Q8_0.gguf";
  gemma1.download_url = resolve_url("bartowski/google_gemma-3-1b-it-GGUF", "116f76234503685a98f572982177b11d44ec8ff1",
                                    "google_gemma-3-1b-it-Q8_0.gguf");
  gemma1.sha256 = "375e12a4a18929a641f9744b060d4a7cf4e279530750555828ec0c117870bc96";
  gemma1.description = "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.";
  gemma1.size_bytes = 1069306624;
  gemma1.size_mb = 1019;

  return {std::move(qwen2), std::move(qwen4), std::move(gemma4), std::move(gemma1)};
}

// Replaces size and digest together, as a download can only match both if they describe the same
// file. The name, file name, template and sampling values stay those of the catalogue.
void apply_override(BuiltinModelSpec& spec, const BuiltinModelOverrides& overrides) {
  auto it = overrides.find(spec.name);
  if (it == overrides.end()) return;
  spec.size_bytes = it->second.size;
  // Shifting by 20 divides by 2^20 and rounds down: 5,000,000 bytes give 4, and a file under
  // 1,048,576 bytes gives 0.
  spec.size_mb = it->second.size >> 20;
  spec.sha256 = it->second.sha256;
  // Without an address in the override the pinned one stays.
  if (it->second.url) spec.download_url = *it->second.url;
}

}  // namespace

std::vector<BuiltinModelSpec> builtin_model_catalog(const BuiltinModelOverrides& overrides) {
  auto catalog = pinned_catalog();
  for (auto& spec : catalog) apply_override(spec, overrides);
  return catalog;
}

std::optional<BuiltinModelSpec> builtin_model_by_name(std::string_view name, const BuiltinModelOverrides& overrides) {
  for (auto& spec : builtin_model_catalog(overrides)) {
    // Moving out is fine because the loop runs over a temporary list that belongs to this call and
    // is dropped on return.
    if (spec.name == name) return std::move(spec);
  }
  return std::nullopt;
}

std::filesystem::path builtin_models_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "models" / "summary";
}

// Looks the name up without overrides, which makes no difference to the path: an override cannot
// change gguf_file. The path is only put together; whether the file exists is left to the caller.
Result<std::filesystem::path> builtin_model_path(const std::filesystem::path& base, std::string_view name) {
  auto spec = builtin_model_by_name(name);
  if (!spec) return fail(fmt::format("Unknown model: {}", name), ErrorKind::NotFound);
  return builtin_models_dir(base) / spec->gguf_file;
}

std::string recommended_builtin_model(std::uint64_t total_memory_bytes) {
  // The shift rounds down for the log only. A machine with 13.9 GiB is logged as 13 and gets the
  // 2B model; one with exactly 14 GiB gets the 4B.
  kLog.info("System RAM detected: {} GB, Platform: {}", total_memory_bytes >> 30, "other");
  return total_memory_bytes >= kLargeModelMemory ? "qwen3.5:4b" : "qwen3.5:2b";
}

// A name without a line here ranks 0, below the four listed, so a new catalogue entry needs its
// own rank.
int builtin_model_priority(std::string_view name) {
  if (name == "qwen3.5:4b") return 4;
  if (name == "qwen3.5:2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

}  // namespace pelko::builtin_ai
