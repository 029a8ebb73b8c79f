// The language models' lists: the hosted providers' and the Ollama server's.
#include <optional>
#include <string>
#include <vector>

#include "shell/commands/rows.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "database/repositories/settings.hpp"
#include "llm/anthropic/models.hpp"
#include "llm/groq/models.hpp"
#include "llm/ollama/metadata.hpp"
#include "llm/ollama/model_list.hpp"
#include "llm/ollama/pull.hpp"
#include "llm/openai/models.hpp"
#include "llm/openrouter/models.hpp"
#include "shell/services.hpp"

namespace pelko::commands {
namespace {

// The summary-side key stored for `provider`, read only when a model list needs it.
llm::StoredKeyLookup stored_summary_key(std::shared_ptr<database::AppState> state, std::string provider) {
  return [state = std::move(state), provider = std::move(provider)]() -> Result<std::optional<std::string>> {
    auto key = database::repositories::SettingsRepository::get_api_key(
        *state->db_manager->pool(), resolve_auth_context(), state->db_manager->credentials(), provider);
    if (!key) return fail(key.error().message());
    return std::move(*key);
  };
}

// A model list command's reply.
template <class Model>
Reply models_reply(Result<std::vector<Model>> models) {
  if (!models) return fail(std::move(models.error()));
  return to_json(*models);
}

// The model lists of the hosted providers. The OpenRouter list has no key and
// no cache; it runs as a task like the others, so that its request (up to a
// minute) never holds up the window.
std::vector<Command> model_list_commands() {
  return {
      {"get_openai_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(services, c.services());
         return models_reply(openai::get_openai_models(key, stored_summary_key(ws.state, "openai"),
                                                       services->provider_hosts.openai, *services->openai_models));
       }},
      {"get_groq_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(services, c.services());
         return models_reply(groq::get_groq_models(key, stored_summary_key(ws.state, "groq"),
                                                   services->provider_hosts.groq, *services->groq_models));
       }},
      {"get_anthropic_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(services, c.services());
         return models_reply(anthropic::get_anthropic_models(key, stored_summary_key(ws.state, "claude"),
                                                             services->provider_hosts.anthropic,
                                                             *services->anthropic_models));
       }},
      {"get_openrouter_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return models_reply(openrouter::fetch_openrouter_models(
             openrouter::openrouter_models_request(services->provider_hosts.openrouter)));
       }},
  };
}

// The Ollama server's models: list, pull, delete and context size.
std::vector<Command> ollama_commands() {
  return {
      {"get_ollama_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(endpoint, c.optional_text("endpoint"));
         auto models = ollama::get_ollama_models(endpoint);
         if (!models) return fail(std::move(models.error()));
         return ollama::to_json(*models);
       }},
      {"pull_ollama_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(endpoint, c.optional_text("endpoint"));
         PELKO_ARG(services, c.services());
         return reply_of(ollama::pull_ollama_model(*services->ollama_pulls, emitter_of(c), name, endpoint));
       }},
      {"delete_ollama_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(endpoint, c.optional_text("endpoint"));
         return reply_of(ollama::delete_ollama_model(name, endpoint));
       }},
      {"get_ollama_model_context", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(endpoint, c.optional_text("endpoint"));
         PELKO_ARG(services, c.services());
         return reply_of(ollama::get_ollama_model_context(name, endpoint, *services->ollama_metadata));
       }},
  };
}

}  // namespace

// The hosted providers' model lists and the Ollama server's models.
std::vector<Command> model_commands() {
  std::vector<Command> t = model_list_commands();
  for (auto& command : ollama_commands()) t.push_back(std::move(command));
  return t;
}

}  // namespace pelko::commands
