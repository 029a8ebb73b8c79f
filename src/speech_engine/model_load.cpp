/*
 * Guards an engine's model loading: the cached status is checked first, then the model already
 * held, and only then does the caller's load function run.
 */
#include "speech_engine/model_load.hpp"

#include <optional>
#include <variant>

#include <fmt/format.h>

namespace pelko::speech_engine {

Status swap_in_model(SpeechEngine& engine, const std::string& name, const ModelStatus& status,
                     const ModelLoadTexts& texts, const std::function<Status()>& load) {
  // Each refusal returns before the engine is touched; Available is the one alternative left to
  // fall through.
  const auto& value = status.value;
  if (std::holds_alternative<ModelStatus::Missing>(value)) {
    return std::unexpected(Error(fmt::format("{} {} is not downloaded", texts.subject, name), ErrorKind::NotFound));
  }
  if (std::holds_alternative<ModelStatus::Downloading>(value)) {
    return std::unexpected(
        Error(fmt::format("{} {} is currently downloading", texts.subject, name), ErrorKind::Unavailable));
  }
  if (auto* e = std::get_if<ModelStatus::Error>(&value)) {
    return std::unexpected(Error(fmt::format("{} {} has error: {}", texts.subject, name, e->message)));
  }
  if (std::holds_alternative<ModelStatus::Corrupted>(value)) {
    return std::unexpected(
        Error(fmt::format("{} {} is corrupted and cannot be loaded", texts.subject, name), ErrorKind::InvalidData));
  }

  if (const std::optional<std::string> current = engine.get_current_model()) {
    // Comes after the status checks, so even the loaded model is refused when its cached status is
    // not Available.
    if (*current == name) {
      texts.log.info("{} {} is already loaded, skipping reload", texts.subject, name);
      return {};
    }
    texts.log.info("Unloading current {} '{}' before loading '{}'", texts.noun, *current, name);
    // Unloading first means a failed load does not bring the previous model back.
    engine.unload_model();
  }

  texts.log.info("Loading {}: {}", texts.noun, name);
  return load();
}

}  // namespace pelko::speech_engine
