#pragma once
// The first-run guide's progress: one record in the key-value store file
// "onboarding-status.json" under the key "status", shared with the page's
// own store access. Loading never fails (anything unusable reads as the
// default record); saving stamps the record with the current time.
// Completing the guide also stores the model configurations it prepared.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

inline constexpr std::string_view kOnboardingStoreFile = "onboarding-status.json";
inline constexpr std::string_view kOnboardingStatusKey = "status";

namespace onboarding {
// Download state of the guide's two models: "downloaded" or "not_downloaded"
// as written by the back end and the page (any text is kept).
struct ModelStatus {
  std::string parakeet;
  std::string summary;
  std::optional<std::string> selected_summary_model;
  bool operator==(const ModelStatus&) const = default;
};
}  // namespace onboarding

struct OnboardingStatus {
  std::string version;
  bool completed = false;
  std::uint8_t current_step = 1;
  onboarding::ModelStatus model_status;
  // RFC 3339 in UTC with a +00:00 offset.
  std::string last_updated;
  bool operator==(const OnboardingStatus&) const = default;
};

// Version "1.0", not completed, step 1, both models not downloaded, no model
// selected, stamped now.
OnboardingStatus default_onboarding_status();

// Reads a record from an object (keys in any order; keys that are not members
// ignored) or from an array of its members in order. Every member but
// `selected_summary_model` is required ("missing field `k`"); `completed` must
// be a boolean and `current_step` a whole number from 0 to 255.
Result<OnboardingStatus> read_onboarding_status(const nlohmann::ordered_json& value);
// The object form, members in order; no `selected_summary_model` key when
// there is none.
nlohmann::ordered_json to_json(const OnboardingStatus& status);

// The stored record, or the default one when the store cannot be opened, holds
// no record or holds one that cannot be read (the stored value is left as it
// is). `config_dir` is the application's config folder, where the store file lives.
OnboardingStatus load_onboarding_status(const std::filesystem::path& config_dir);
// Stores a copy of `status` stamped with the current time and writes the
// store file. Errors: "Failed to access onboarding store: ...", "Failed to
// serialize onboarding status: ...", "Failed to save onboarding store to disk: ...".
Result<void> save_onboarding_status(const std::filesystem::path& config_dir, const OnboardingStatus& status);
// Removes the record. Errors: "Failed to access onboarding store: ...",
// "Failed to save onboarding store after reset: ...".
Result<void> reset_onboarding_status(const std::filesystem::path& config_dir);

// The commands. get: null when no record is stored, else the loaded record (the
// default one for a record that cannot be read); error "Failed to access
// store: ...". save/reset: null, or "Failed to save onboarding status: ..." /
// "Failed to reset onboarding status: ...".
Result<nlohmann::ordered_json> get_onboarding_status(const std::filesystem::path& config_dir);
Result<nlohmann::ordered_json> save_onboarding_status_cmd(const std::filesystem::path& config_dir,
                                                          const OnboardingStatus& status);
Result<nlohmann::ordered_json> reset_onboarding_status_cmd(const std::filesystem::path& config_dir);

// Which of the guide's two models are on disk when it is completed, as the
// engines find them: the transcription model and the summary model named.
struct OnboardingModelsOnDisk {
  bool parakeet = false;
  bool summary = false;
};

// Stores the built-in summary model `model` (Whisper model "large-v3", no
// Ollama endpoint), the Parakeet transcription model, and the record as
// completed at step 4 with `model` selected and each model's state as
// `on_disk` found it ("downloaded" or "not_downloaded": a guide finished
// without the internet records the models it could not fetch as missing); null.
// Not all-or-nothing: what was stored before a failure stays. Refused, with
// nothing stored: an empty model (kNoOnboardingModel), a model the built-in
// catalogue does not name ("Unknown built-in model: <model>"). Errors: "Failed
// to save builtin-ai model config: ...", "Failed to save transcription model
// config: ...", "Failed to save completed onboarding status: ...".
inline constexpr std::string_view kNoOnboardingModel = "Choose a summary model to finish onboarding";
inline constexpr std::string_view kUnknownOnboardingModel = "Unknown built-in model";
Result<nlohmann::ordered_json> complete_onboarding(const std::filesystem::path& config_dir, sql::Pool& pool,
                                                   const AuthContext& ctx, std::string_view model,
                                                   OnboardingModelsOnDisk on_disk);

}  // namespace pelko::api
