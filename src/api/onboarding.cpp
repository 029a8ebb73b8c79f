/*
 * Keeps the state of the onboarding guide as one record under one key of a store file, and
 * converts it between stored JSON, OnboardingStatus and the replies to the interface. Loading does
 * not fail: whatever goes wrong, it gives the default record, while saving and resetting report
 * their failures. Each of these operations opens the store from the configuration directory, and a
 * change is followed by a save to disk. Completing the guide writes both model configurations to
 * the database first and the finished record last, so a failed database write leaves the record
 * unfinished.
 */
#include "api/onboarding.hpp"
#include "api/logger.hpp"

#include <fmt/format.h>

#include "api/model_config_commands.hpp"
#include "builtin_ai/catalogue.hpp"
#include "database/repositories/datetime.hpp"
#include "database/repositories/settings.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/store/store.hpp"

namespace pelko::api {

namespace json = strict_json;
using database::repositories::SettingsRepository;
using store::Store;

namespace {

// These two texts are what this code writes. Reading does not insist on them: read_model_status
// takes whatever string is stored.
constexpr std::string_view kDownloaded = "downloaded";
constexpr std::string_view kNotDownloaded = "not_downloaded";

// The default record and each save take their stamp from here, so last_updated has one format.
std::string now_text() {
  return database::repositories::format_datetime_utc(database::repositories::now_utc());
}

// Two things can fail, working out the path and loading the file. Both errors are passed on whole,
// since the callers put their long form into the log or the failure text.
Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& config_dir) {
  auto path = store::store_path(config_dir, kOnboardingStoreFile);
  if (!path) return fail(path.error());
  return Store::load(*path);
}

// Brings reads of different types down to one Status, so that they can be listed or chained. On
// failure out keeps its earlier value; on success the value is moved, not copied, which is why
// read is taken by value.
template <class T>
Status take(Result<T> read, T& out) {
  if (!read) return fail(std::move(read.error()));
  out = std::move(*read);
  return {};
}

Result<onboarding::ModelStatus> read_model_status(const json::Value& value) {
  auto fields = json::Fields::of(value, "struct ModelStatus", 3, true);
  if (!fields) return fail(std::move(fields.error()));
  onboarding::ModelStatus m;
  // A braced list is evaluated from left to right, so the members are read in the order written
  // here, and reordering the lines would change the order of reading. All three reads run before
  // the first result is looked at; if several fail, the earliest one is reported.
  for (Status s : {take(fields->required<std::string>("parakeet"), m.parakeet),
                   take(fields->required<std::string>("summary"), m.summary),
                   take(fields->optional<std::string>("selected_summary_model"), m.selected_summary_model)}) {
    if (!s) return fail(std::move(s.error()));
  }
  return m;
}

}  // namespace

OnboardingStatus default_onboarding_status() {
  // Builds the record without storing it. The stamp is taken at each call, so two default records
  // may differ in last_updated.
  return OnboardingStatus{.version = "1.0",
                          .completed = false,
                          .current_step = 1,
                          .model_status = {.parakeet = std::string(kNotDownloaded),
                                           .summary = std::string(kNotDownloaded),
                                           .selected_summary_model = std::nullopt},
                          .last_updated = now_text()};
}

Result<OnboardingStatus> read_onboarding_status(const json::Value& record) {
  auto fields = json::Fields::of(record, "struct OnboardingStatus", 5, true);
  if (!fields) return fail(std::move(fields.error()));
  // The members are read in order, so that the array form lines up.
  OnboardingStatus s;
  if (auto r = take(fields->required<std::string>("version"), s.version); !r) return fail(r.error());
  if (auto r = take(fields->required<bool>("completed"), s.completed); !r) return fail(r.error());
  if (auto r = take(fields->required<std::uint8_t>("current_step"), s.current_step); !r) return fail(r.error());
  // The nested record is first taken as a raw value and then given to its own reader. That keeps
  // its place in the order of members and allows its error to be completed with the field name
  // below.
  json::Value models;
  if (auto r = take(fields->required<json::Value>("model_status"), models); !r) return fail(r.error());
  auto model_status = read_model_status(models);
  // Composing a new text creates a new error, so the kind is stated again here; the other members
  // pass their errors on unchanged. The result reads "<error> at field `model_status`".
  if (!model_status) return fail(fmt::format("{} at field `model_status`", model_status.error().message()),
                                 ErrorKind::InvalidData);
  s.model_status = std::move(*model_status);
  if (auto r = take(fields->required<std::string>("last_updated"), s.last_updated); !r) return fail(r.error());
  return s;
}

nlohmann::ordered_json to_json(const OnboardingStatus& status) {
  nlohmann::ordered_json models{{"parakeet", status.model_status.parakeet}, {"summary", status.model_status.summary}};
  // Left out when there is no selection, not written as null; the reader takes this member as
  // optional.
  if (status.model_status.selected_summary_model) {
    models["selected_summary_model"] = *status.model_status.selected_summary_model;
  }
  return nlohmann::ordered_json{{"version", status.version},
                                {"completed", status.completed},
                                {"current_step", status.current_step},
                                {"model_status", std::move(models)},
                                {"last_updated", status.last_updated}};
}

// A store that cannot be opened, a missing key and a record that cannot be read all end in the
// same defaults, and only the log tells them apart. Nothing is written back, so an unreadable
// record stays in the store until a save or a reset.
OnboardingStatus load_onboarding_status(const std::filesystem::path& config_dir) {
  const auto& log = api_logger();
  auto store = open_store(config_dir);
  if (!store) {
    log.warn("Failed to access onboarding store: {}, using defaults", store.error().long_form());
    return default_onboarding_status();
  }
  auto stored = (*store)->get(kOnboardingStatusKey);
  if (!stored) {
    log.info("No stored onboarding status found, using defaults");
    return default_onboarding_status();
  }
  auto status = read_onboarding_status(*stored);
  if (!status) {
    log.warn("Failed to deserialize onboarding status: {}, using defaults", status.error().message());
    return default_onboarding_status();
  }
  log.info("Loaded onboarding status from store - Step: {}, Completed: {}", status->current_step, status->completed);
  // A dereferenced Result is not a local variable, so the compiler would copy the record without
  // the explicit move.
  return std::move(*status);
}

Result<void> save_onboarding_status(const std::filesystem::path& config_dir, const OnboardingStatus& status) {
  const auto& log = api_logger();
  log.info("Saving onboarding status: step={}, completed={}", status.current_step, status.completed);
  auto store = open_store(config_dir);
  if (!store) return fail(fmt::format("Failed to access onboarding store: {}", store.error().long_form()));
  // The caller's record is const, so a copy is stamped. Whatever last_updated the caller sent is
  // replaced by the time of this save.
  OnboardingStatus stamped = status;
  stamped.last_updated = now_text();
  // Only texts the page sent can fail here: one that is not UTF-8 could not be
  // written to the file.
  auto value = to_json(stamped);
  // A trial run: the text is thrown away and only its success counts. It has to come before set,
  // so that a value that cannot be written never enters the store. The value then goes in as
  // nlohmann::json, which sorts its keys, so the order chosen in to_json holds for replies only.
  if (auto text = json::dump(value); !text)
    return fail(fmt::format("Failed to serialize onboarding status: {}", text.error().message()));
  (*store)->set(std::string(kOnboardingStatusKey), nlohmann::json(value));
  if (auto saved = (*store)->save(); !saved)
    return fail(fmt::format("Failed to save onboarding store to disk: {}", saved.error().long_form()));
  log.info("Successfully persisted onboarding status to disk");
  return {};
}

// Removes the record instead of writing defaults. The next load therefore gives the defaults, and
// get_onboarding_status answers null. The model settings in the database are not touched.
Result<void> reset_onboarding_status(const std::filesystem::path& config_dir) {
  const auto& log = api_logger();
  log.info("Resetting onboarding status");
  auto store = open_store(config_dir);
  if (!store) return fail(fmt::format("Failed to access onboarding store: {}", store.error().long_form()));
  (*store)->erase(kOnboardingStatusKey);
  if (auto saved = (*store)->save(); !saved)
    return fail(fmt::format("Failed to save onboarding store after reset: {}", saved.error().long_form()));
  log.info("Successfully reset onboarding status");
  return {};
}

Result<nlohmann::ordered_json> get_onboarding_status(const std::filesystem::path& config_dir) {
  // The loaded status alone cannot show whether anything was stored, so the store is opened again
  // and asked for the key. A missing key gives null, and a record that is present but unreadable
  // gives the defaults. A store that cannot be opened is a failure here, although the load before
  // it settled for defaults.
  OnboardingStatus status = load_onboarding_status(config_dir);
  auto store = open_store(config_dir);
  if (!store) return fail(fmt::format("Failed to access store: {}", store.error().long_form()));
  if (!(*store)->has(kOnboardingStatusKey)) return nullptr;
  return to_json(status);
}

// Gives the void result a JSON form, null for success. The texts nest, as in "Failed to save
// onboarding status: Failed to save onboarding store to disk: <error>".
Result<nlohmann::ordered_json> save_onboarding_status_cmd(const std::filesystem::path& config_dir,
                                                          const OnboardingStatus& status) {
  if (auto saved = save_onboarding_status(config_dir, status); !saved)
    return fail("Failed to save onboarding status: " + saved.error().message());
  return nullptr;
}

Result<nlohmann::ordered_json> reset_onboarding_status_cmd(const std::filesystem::path& config_dir) {
  if (auto reset = reset_onboarding_status(config_dir); !reset)
    return fail("Failed to reset onboarding status: " + reset.error().message());
  return nullptr;
}

Result<nlohmann::ordered_json> complete_onboarding(const std::filesystem::path& config_dir, sql::Pool& pool,
                                                   const AuthContext& ctx, std::string_view model,
                                                   OnboardingModelsOnDisk on_disk) {
  const auto& log = api_logger();
  // The model is a name from the built-in catalogue the page offered; it is
  // logged as the record of what the guide chose.
  log.info("Completing onboarding with builtin-ai model: {}", log::untrusted(model));
  // Stored as the summary model of every later run: a name the catalogue does
  // not know would make each of them fail.
  if (model.empty()) return fail(std::string(kNoOnboardingModel));
  // Checked before the first write, so a refused name leaves the database and the record
  // unchanged.
  if (!builtin_ai::builtin_model_by_name(model)) {
    return fail(fmt::format("{}: {}", kUnknownOnboardingModel, model));
  }
  // Saved straight through the repository, because provider and model are already known to be
  // valid. "large-v3" goes in as the Whisper model, and the last argument says that there is no
  // Ollama endpoint.
  if (auto saved = SettingsRepository::save_model_config(pool, ctx, database::repositories::kBuiltinAiProvider, model,
                                                         "large-v3", std::nullopt);
      !saved) {
    const std::string text = fmt::format("Failed to save builtin-ai model config: {}", saved.error().message());
    log.error("{}", text);
    return fail(text);
  }
  log.info("Saved builtin-ai model config: model={}", log::untrusted(model));
  // The same pair api_get_transcript_config answers with when nothing is stored, so finishing the
  // guide makes that default explicit.
  if (auto saved = SettingsRepository::save_transcript_config(pool, ctx, kDefaultTranscriptProvider, kDefaultTranscriptModel);
      !saved) {
    const std::string text = fmt::format("Failed to save transcription model config: {}", saved.error().message());
    log.error("{}", text);
    return fail(text);
  }
  // The provider is spelled out in this text, so it has to be changed together with
  // kDefaultTranscriptProvider.
  log.info("Saved transcription model config: provider=parakeet, model={}", kDefaultTranscriptModel);

  // Of the loaded record only version survives: the other members are set below, and last_updated
  // is set by the save. An unreadable record therefore does not stop completion, since the load
  // replaces it with defaults.
  OnboardingStatus status = load_onboarding_status(config_dir);
  status.completed = true;
  status.current_step = 4;
  // What the engines found, not what the guide hoped for: a model recorded as
  // downloaded that is not there would never be offered again.
  status.model_status.parakeet = std::string(on_disk.parakeet ? kDownloaded : kNotDownloaded);
  // Completion does not depend on these findings. With parakeet found and the summary model not,
  // the record says "downloaded" and "not_downloaded" and is still completed.
  status.model_status.summary = std::string(on_disk.summary ? kDownloaded : kNotDownloaded);
  status.model_status.selected_summary_model = std::string(model);
  // If this save fails, both model configurations are already in the database. Calling the command
  // again with the same model writes the same values and then tries the record once more.
  if (auto saved = save_onboarding_status(config_dir, status); !saved)
    return fail("Failed to save completed onboarding status: " + saved.error().message());
  log.info("Onboarding completed successfully with model: {}", log::untrusted(model));
  return nullptr;
}

}  // namespace pelko::api
