#pragma once
// What loading a model means for every speech engine, around the engine's
// own reading of the model's files: the cached statuses that refuse a load,
// the model already loaded that stays (the same one) or goes (another), and
// only then the engine's loading, which stores the new model and its name.

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/log.hpp"
#include "platform/base/result.hpp"
#include "speech_engine/model_status.hpp"
#include "speech_engine/speech_engine.hpp"

namespace pelko::speech_engine {

// How an engine names its models in a load's texts, and where it logs them.
struct ModelLoadTexts {
  // Starts the failure texts and the line of a model loaded already:
  // "Model", "Parakeet model".
  std::string_view subject;
  // Within a line: "model", "Parakeet model".
  std::string_view noun;
  const log::Logger& log;
};

// Loads `name`, whose cached status is `status`, into `engine` in place of
// the model it holds. A status other than Available refuses the load, the
// engine untouched:
//   "<subject> <name> is not downloaded"                  NotFound
//   "<subject> <name> is currently downloading"           Unavailable
//   "<subject> <name> has error: <message>"
//   "<subject> <name> is corrupted and cannot be loaded"  InvalidData
// When `name` is loaded already nothing else happens; another loaded model
// is unloaded before `load` runs. `load` reads the model and, once it has,
// stores it with its name in the engine; its failure is the load's, and
// leaves the engine empty.
Status swap_in_model(SpeechEngine& engine, const std::string& name, const ModelStatus& status,
                     const ModelLoadTexts& texts, const std::function<Status()>& load);

}  // namespace pelko::speech_engine
