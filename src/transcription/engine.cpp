/*
 * Hands a recording the speech engine that fits the saved provider. A Parakeet engine is merely
 * inspected and wrapped, while every other provider takes the Whisper path, which may unload,
 * choose and load a model. That path reads the settings afresh at its later stages, so a later
 * read can differ from an earlier one and each stage judges its own result. Failures travel up as
 * text in the Result.
 */
#include "transcription/engine.hpp"

#include <fmt/format.h>

#include "parakeet_engine/commands.hpp"
#include "platform/base/log.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::transcription {
namespace {

const log::Logger kLog("app_lib::transcription::engine");

using Selection = Result<TranscriptionEngine>;
using speech_engine::ModelStatus;

std::string joined_names(const std::vector<whisper_engine::ModelInfo>& models) {
  std::string out = "[";
  for (std::size_t i = 0; i < models.size(); ++i) out += (i ? ", \"" : "\"") + models[i].name + "\"";
  return out + "]";
}

// Neither creates an engine nor loads a model: an empty slot or an engine without a model is an
// error here, because this step relies on the earlier check having done both.
Selection parakeet_branch(parakeet_engine::ParakeetSlot& slot) {
  kLog.info("🦜 Initializing Parakeet transcription engine");
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Parakeet engine not initialized. This should not happen after validation."));
  if (!engine->is_model_loaded())
    return fail(
        std::string("Parakeet engine initialized but no model loaded. This should not happen after validation."));
  kLog.info("✅ Parakeet model '{}' already loaded", log::untrusted(engine->get_current_model().value_or("unknown")));
  return TranscriptionEngine(std::move(engine));
}

// The model a loaded Whisper engine should hold by the saved settings; none
// when no Whisper model is configured or the settings cannot be read.
std::optional<std::string> configured_whisper_model(const TranscriptConfigReader& read_config) {
  auto config = read_config();
  if (!config) {
    kLog.warn("⚠️ Failed to get transcript config: {}", config.error());
    return std::nullopt;
  }
  if (!*config) {
    kLog.info("📝 No transcript config found in database");
    return std::nullopt;
  }
  // The first star opens the Result and the second the optional, so both checks above must come
  // first. The two names refer into `config`; the return copies the model out.
  const auto& [provider, model] = **config;
  kLog.info("📝 Saved transcript config - provider: {}, model: {}", log::untrusted(provider), log::untrusted(model));
  if (provider == kWhisperProvider && !model.empty()) return model;
  return std::nullopt;
}

// Loads the configured Whisper model (else a fall-back) into the engine of
// the slot, creating the engine when the slot is empty.
Selection load_whisper(whisper_engine::WhisperSlot& slot, const TranscriptConfigReader& read_config) {
  kLog.info("Initializing Whisper engine");
  if (auto created = whisper_engine::whisper_init(slot); !created)
    return fail(fmt::format("Failed to initialize Whisper engine: {}", created.error()));
  auto engine = slot.engine();
  if (!engine) return fail(std::string("Failed to get initialized engine"));

  // Stays in force when the read fails or finds nothing saved; a saved Whisper entry replaces it.
  std::string wanted = "small";
  if (auto config = read_config(); !config) {
    kLog.warn("Failed to get transcript config from API: {}, falling back to 'small'", config.error());
  } else if (!*config) {
    kLog.info("No transcript config found in API, falling back to 'small'");
  } else {
    const auto& [provider, model] = **config;
    kLog.info("Got transcript config from API - provider: {}, model: {}", log::untrusted(provider),
              log::untrusted(model));
    // Another provider can get this far when no Whisper model is loaded, since
    // get_or_init_transcription_engine sends everything but Parakeet this way.
    if (provider != kWhisperProvider)
      return fail(fmt::format(
          "Cannot initialize Whisper engine: Config uses '{}' provider. This is a bug in the transcription task "
          "initialization.",
          provider));
    kLog.info("Using model from API config: {}", log::untrusted(model));
    wanted = model;
  }
  kLog.info("Selected model to load: {}", log::untrusted(wanted));

  auto models = engine->discover_models();
  if (!models) return fail(fmt::format("Failed to discover models: {}", models.error().long_form()));
  kLog.info("Discovered {} models", models->size());
  for (const auto& m : *models)
    kLog.info("Model: {} - Status: {} - Path: {}", m.name, m.status.debug(), m.path.string());

  // `failure` must hold two placeholders, the model name and then the engine's text. It arrives as
  // a plain pointer at run time, hence fmt::runtime.
  auto load = [&](const std::string& name, const char* failure) -> Result<void> {
    if (auto loaded = engine->load_model(name); !loaded)
      return fail(fmt::format(fmt::runtime(failure), name, loaded.error().long_form()));
    return {};
  };

  // The first entry with the wanted name settles the outcome, since the result of the visit is
  // returned from the whole function. A listed model that is missing, downloading or broken is
  // therefore an error and does not lead to the fall-back below.
  for (const auto& m : *models) {
    if (m.name != wanted) continue;
    return std::visit(
        [&](const auto& status) -> Selection {
          using S = std::decay_t<decltype(status)>;
          if constexpr (std::is_same_v<S, ModelStatus::Available>) {
            kLog.info("Loading model: {}", m.name);
            if (auto loaded = load(m.name, "Failed to load model '{}': {}"); !loaded) return fail(loaded.error());
            kLog.info("✅ Model '{}' loaded successfully", m.name);
            return TranscriptionEngine(engine);
          } else if constexpr (std::is_same_v<S, ModelStatus::Missing>) {
            return fail(
                fmt::format("Model '{}' is not downloaded. Please download it first from the settings.", m.name));
          } else if constexpr (std::is_same_v<S, ModelStatus::Downloading>) {
            return fail(fmt::format("Model '{}' is currently downloading ({}%). Please wait for it to complete.",
                                    m.name, static_cast<unsigned>(status.progress)));
          } else if constexpr (std::is_same_v<S, ModelStatus::Error>) {
            return fail(fmt::format("Model '{}' has an error: {}. Please check the model or try downloading it again.",
                                    m.name, status.message));
          } else {
            // Takes every status not named above, so a new alternative in ModelStatus would be
            // reported as corrupted until it gets its own branch.
            return fail(
                fmt::format("Model '{}' is corrupted. Please delete it and download again from the settings.", m.name));
          }
        },
        m.status.value);
  }

  kLog.info("Model '{}' not found in discovered models. Available models: {}", log::untrusted(wanted),
            joined_names(*models));
  // Reached when the wanted name is not listed at all. Takes the first Available model in
  // discovered order: with medium wanted and tiny Missing, base Available and small Available
  // listed, base is loaded. If that load fails the search ends and small is not tried.
  for (const auto& m : *models) {
    if (!m.status.is_available()) continue;
    kLog.warn("Model '{}' not found, falling back to available model: '{}'", log::untrusted(wanted), m.name);
    if (auto loaded = load(m.name, "Failed to load fallback model '{}': {}"); !loaded) return fail(loaded.error());
    kLog.info("✅ Fallback model '{}' loaded successfully", m.name);
    return TranscriptionEngine(engine);
  }
  return fail(fmt::format(
      "Model '{}' is not supported and no other models are available. Please download a model from the settings.",
      wanted));
}

Selection whisper_branch(whisper_engine::WhisperSlot& slot, const TranscriptConfigReader& read_config) {
  kLog.info("🎤 Initializing Whisper transcription engine");
  if (auto engine = slot.engine()) {
    if (!engine->is_model_loaded()) {
      kLog.info("🔄 Whisper engine exists but no model loaded, will load model from config");
    } else {
      // A copy of its own, as the name is still logged after the unload below. A loaded model
      // without a name is compared as 'unknown'.
      const std::string current = engine->get_current_model().value_or("unknown");
      const auto configured = configured_whisper_model(read_config);
      // None covers a failed read, no saved entry, another provider and an empty model name; in
      // all of these the loaded model is kept.
      if (!configured) {
        kLog.info("✅ No specific model configured, using currently loaded model: '{}'", current);
        return TranscriptionEngine(std::move(engine));
      }
      if (*configured == current) {
        kLog.info("✅ Loaded model '{}' matches saved config, reusing", current);
        return TranscriptionEngine(std::move(engine));
      }
      kLog.info("🔄 Loaded model '{}' doesn't match saved config '{}', reloading correct model...", current,
                log::untrusted(*configured));
      // A fall-back loaded earlier because the configured model was not listed also counts as a
      // mismatch and is unloaded here. load_whisper then searches afresh, and if it fails the call
      // fails without going back to the old model.
      engine->unload_model();
      kLog.info("📉 Unloaded incorrect model '{}'", current);
    }
  }
  return load_whisper(slot, read_config);
}

}  // namespace

Result<TranscriptionEngine> get_or_init_transcription_engine(const EngineSlots& slots,
                                                             const TranscriptConfigReader& read_config) {
  const TranscriptConfig config =
      transcript_config_or_default(read_config, "📝 Transcript config - provider: {}, model: {}");
  // The provider alone decides; config.model is not passed on, as the Whisper path reads the
  // settings again. The slot pointer of the chosen branch must not be null.
  if (config.provider == kParakeetProvider) return parakeet_branch(*slots.parakeet);
  return whisper_branch(*slots.whisper, read_config);
}

}  // namespace pelko::transcription
