/*
 * Makes sure the local engine named in the settings exists and holds a model, and turns each
 * failure into a text for the user. The provider picks a view of one engine slot, built from
 * callbacks and a table of messages, so that a single sequence serves both engines: create, look
 * for a loaded model, read the settings again, list the models, pick one and load it. Creation
 * must come first, because the later steps fail on an empty slot.
 */
#include "transcription/model_check.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "parakeet_engine/commands.hpp"
#include "platform/base/log.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::transcription {
namespace {

const log::Logger kLog("app_lib::transcription::engine");

using Outcome = Result<void>;

// The log and failure texts of one engine's check.
struct Texts {
  const char* display;          // "Whisper" / "Parakeet", for the validating line
  // The texts with placeholders are formatted through fmt::runtime, so a wrong placeholder is not
  // caught at compile time; one without a matching argument makes fmt throw when the message is
  // built.
  fmt::string_view init_failed_log;   // {}: the creation text
  fmt::string_view init_failed;       // {}: the creation text
  const char* not_initialized;
  fmt::string_view already_loaded;    // {}: the loaded model
  fmt::string_view using_configured;  // {}: the configured model
  fmt::string_view other_provider;    // {}: the saved provider
  const char* no_config;
  fmt::string_view config_failed;     // {}: the read's failure
  fmt::string_view discover_failed;   // {}: the engine's text
  const char* none_available;
  fmt::string_view loading_configured;  // {}: the configured model
  fmt::string_view load_failed;         // {}: the picked model, {}: the engine's text
  fmt::string_view succeeded;           // {}: the ready model
  fmt::string_view failed;              // {}: the failure text
};

// Filled by position, so the entries must follow the field order of Texts. Two texts of the same
// type that trade places still compile and would show up as wrong messages.
constexpr Texts kWhisperTexts{
    "Whisper",
    "❌ Failed to initialize Whisper engine: {}",
    "Failed to initialize speech recognition: {}",
    "Whisper engine not initialized",
    "Model already loaded: {}",
    "Using user's configured model: {}",
    "API config uses non-local provider ({}) or empty model, will auto-select",
    "No transcript config found in API, will auto-select model",
    "Failed to get transcript config from API: {}, will auto-select model",
    "Failed to discover models: {}",
    "No Whisper models are available. Please download a model to enable transcription.",
    "Loading user's configured model: {}",
    "Failed to load model {}: {}",
    "✅ Whisper model validation successful: {} is ready",
    "❌ Whisper model validation failed: {}",
};

constexpr Texts kParakeetTexts{
    "Parakeet",
    "❌ Failed to initialize Parakeet engine: {}",
    "Failed to initialize Parakeet speech recognition: {}",
    "Parakeet engine not initialized",
    "Parakeet model already loaded: {}",
    "Using user's configured Parakeet model: {}",
    "API config uses non-Parakeet provider ({}) or empty model, will auto-select",
    "No transcript config found in API, will auto-select Parakeet model",
    "Failed to get transcript config from API: {}, will auto-select Parakeet model",
    "Failed to discover Parakeet models: {}",
    "No Parakeet models are available. Please download a model to enable fast transcription.",
    "Loading user's configured Parakeet model: {}",
    "Failed to load Parakeet model {}: {}",
    "✅ Parakeet model validation successful: {} is ready",
    "❌ Parakeet model validation failed: {}",
};

struct Candidate {
  std::string name;
  bool int8 = false;
};

// What the check needs of one engine; every call goes to the engine in the
// slot at the time of the call.
struct Engine {
  std::string_view provider;
  // A pointer rather than a reference, so that validate_transcription_model can declare an empty
  // Engine and assign it later. It points at one of the two constant tables above, which live as
  // long as the program.
  const Texts* texts;
  // Creates the engine in its slot when empty; the creation text on failure.
  std::function<Outcome()> init;
  std::function<bool()> present;
  // The loaded model's name; none when nothing (or no name) is loaded.
  std::function<std::optional<std::string>()> loaded_model;
  // The Available models, in discovered order; the engine's text on failure.
  std::function<Result<std::vector<Candidate>>()> available_models;
  std::function<Outcome(const std::string&)> load;
  // Parakeet falls back to an int8 model first.
  bool prefers_int8 = false;
};

// The check's view of an engine kept in a slot; `int8` tells
// whether a discovered model is quantised to 8 bits.
template <class SlotFn, class Int8Fn>
Engine slot_engine(std::string_view provider, const Texts& texts, std::function<Outcome()> init, SlotFn slot,
                   Int8Fn int8, bool prefers_int8) {
  const std::string not_initialized = texts.not_initialized;
  return Engine{
      provider,
      &texts,
      std::move(init),
      [slot] { return slot() != nullptr; },
      [slot]() -> std::optional<std::string> {
        auto e = slot();
        // None sends make_ready on to pick and load a model, so a loaded model that reports no
        // name is treated like no model.
        if (!e || !e->is_model_loaded()) return std::nullopt;
        return e->get_current_model();
      },
      [slot, int8, not_initialized]() -> Result<std::vector<Candidate>> {
        // Holding the engine in a local keeps it alive for the whole call, even if the slot is
        // emptied meanwhile.
        auto e = slot();
        if (!e) return fail(not_initialized);
        auto models = e->discover_models();
        if (!models) return fail(models.error().long_form());
        std::vector<Candidate> out;
        // Models with any other status are dropped here, so a configured model that is still
        // downloading later counts as not found and leads to the fall-back.
        for (const auto& m : *models)
          if (m.status.is_available()) out.push_back({m.name, int8(m)});
        return out;
      },
      [slot, not_initialized](const std::string& name) -> Outcome {
        auto e = slot();
        if (!e) return fail(not_initialized);
        if (auto r = e->load_model(name); !r) return fail(r.error().long_form());
        return {};
      },
      prefers_int8,
  };
}

// The callbacks hold the shared pointer by value and so keep the slot alive as long as the view
// exists. No Whisper model is marked int8, which fits the false preference at the end.
Engine whisper(std::shared_ptr<whisper_engine::WhisperSlot> slot) {
  return slot_engine(
      kWhisperProvider, kWhisperTexts, [slot] { return whisper_engine::whisper_init(*slot); },
      [slot] { return slot->engine(); }, [](const whisper_engine::ModelInfo&) { return false; }, false);
}

Engine parakeet(std::shared_ptr<parakeet_engine::ParakeetSlot> slot) {
  using namespace parakeet_engine;
  return slot_engine(
      kParakeetProvider, kParakeetTexts, [slot] { return parakeet_init(*slot); }, [slot] { return slot->engine(); },
      [](const ParakeetModelInfo& m) { return m.quantization == QuantizationType::Int8; }, true);
}

// The configured model of `engine` from a second read of the settings.
std::optional<std::string> configured_model(const Engine& engine, const TranscriptConfigReader& read_config) {
  const Texts& t = *engine.texts;
  auto config = read_config();
  if (!config) {
    kLog.warn(fmt::runtime(t.config_failed), config.error());
    return std::nullopt;
  }
  if (!*config) {
    kLog.info("{}", t.no_config);
    return std::nullopt;
  }
  const auto& [provider, model] = **config;
  kLog.info("Got transcript config from API - provider: {}, model: {}", log::untrusted(provider),
            log::untrusted(model));
  // The provider is compared again because this is a separate read, which may differ from the one
  // that chose the engine.
  if (provider == engine.provider && !model.empty()) {
    kLog.info(fmt::runtime(t.using_configured), log::untrusted(model));
    return model;
  }
  kLog.info(fmt::runtime(t.other_provider), log::untrusted(provider));
  return std::nullopt;
}

// The ready model's name, or the failure text.
Result<std::string> make_ready(const Engine& engine, const TranscriptConfigReader& read_config) {
  const Texts& t = *engine.texts;
  if (!engine.present()) return fail(std::string(t.not_initialized));
  // A model that is already loaded wins without a look at the settings, even when another one is
  // configured. For Whisper, whisper_branch compares the two later; for Parakeet the loaded model
  // is used as it is.
  if (auto loaded = engine.loaded_model()) {
    kLog.info(fmt::runtime(t.already_loaded), log::untrusted(*loaded));
    return *loaded;
  }
  const auto configured = configured_model(engine, read_config);
  auto available = engine.available_models();
  if (!available) return fail(fmt::format(fmt::runtime(t.discover_failed), available.error()));
  // The fall-back below takes the front of the list, so the list must not be empty past this
  // point.
  if (available->empty()) return fail(std::string(t.none_available));

  // With a (not int8), b (int8) and c (int8) listed, Parakeet gets b and Whisper gets a. When
  // Parakeet has no int8 model at all, it also takes the front of the list.
  auto fallback = [&] {
    if (engine.prefers_int8)
      for (const auto& c : *available)
        if (c.int8) return c.name;
    return available->front().name;
  };
  std::string picked;
  if (configured) {
    // The name must match exactly. Only Available models are in this list, so a match can be
    // handed straight to load.
    const bool listed = std::any_of(available->begin(), available->end(),
                                    [&](const Candidate& c) { return c.name == *configured; });
    if (listed) {
      kLog.info(fmt::runtime(t.loading_configured), log::untrusted(*configured));
      picked = *configured;
    } else {
      picked = fallback();
      if (engine.prefers_int8)
        kLog.warn("Configured Parakeet model '{}' not found, falling back to first available int8 model",
                  log::untrusted(*configured));
      else
        kLog.warn("Configured model '{}' not found, falling back to first available: {}", log::untrusted(*configured),
                  picked);
    }
  } else {
    picked = fallback();
    if (engine.prefers_int8)
      kLog.info("No configured model, loading first available int8 Parakeet model");
    else
      kLog.info("No configured model, loading first available: {}", picked);
  }
  // One attempt is made: if the picked model does not load, the check fails and no other candidate
  // is tried.
  if (auto loaded = engine.load(picked); !loaded)
    return fail(fmt::format(fmt::runtime(t.load_failed), picked, loaded.error()));
  return picked;
}

}  // namespace

// Starts from the default and overwrites it only with a saved entry, so the caller gets a usable
// provider even when the read fails. A saved entry is passed on unchecked, with an unknown
// provider or an empty model as it stands.
TranscriptConfig transcript_config_or_default(const TranscriptConfigReader& read_config, std::string_view found_line) {
  TranscriptConfig config{std::string(kParakeetProvider), std::string(kDefaultTranscriptModel)};
  if (auto first = read_config(); !first) {
    kLog.warn("⚠️ Failed to get transcript config: {}, defaulting to parakeet", first.error());
  } else if (!*first) {
    kLog.info("📝 No transcript config found, defaulting to parakeet");
  } else {
    config = std::move(**first);
    kLog.info(fmt::runtime(found_line), log::untrusted(config.provider), log::untrusted(config.model));
  }
  return config;
}

Outcome validate_transcription_model(const EngineSlots& slots, const TranscriptConfigReader& read_config) {
  // Only the provider is used from this read. When it falls back to the default entry, the default
  // model's name does not steer the choice: configured_model reads again, and if it finds nothing
  // either, the first int8 model is taken.
  const TranscriptConfig config =
      transcript_config_or_default(read_config, "📝 Found transcript config - provider: {}, model: {}");

  Engine engine;
  if (config.provider == kParakeetProvider) {
    kLog.info("🔍 Validating Parakeet model...");
    engine = parakeet(slots.parakeet);
  } else if (config.provider == kWhisperProvider) {
    kLog.info("🔍 Validating Whisper model...");
    engine = whisper(slots.whisper);
  } else {
    // Stops here, before any slot is touched and while `engine` is still empty; its callbacks and
    // text pointer must not be used until one of the branches above has filled it.
    kLog.warn("❌ Unsupported transcription provider for local recording: {}", log::untrusted(config.provider));
    return fail(fmt::format(
        "Provider '{}' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.",
        config.provider));
  }

  if (auto created = engine.init(); !created) {
    kLog.warn(fmt::runtime(engine.texts->init_failed_log), created.error());
    return fail(fmt::format(fmt::runtime(engine.texts->init_failed), created.error()));
  }
  auto ready = make_ready(engine, read_config);
  if (!ready) {
    kLog.warn(fmt::runtime(engine.texts->failed), ready.error());
    return fail(ready.error());
  }
  kLog.info(fmt::runtime(engine.texts->succeeded), log::untrusted(*ready));
  return {};
}

}  // namespace pelko::transcription
