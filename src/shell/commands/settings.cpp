// The settings commands: model, transcript, custom endpoint and redaction settings, the
// onboarding status and the colour theme.
#include <filesystem>
#include <vector>

#include "shell/commands/rows.hpp"
#include "api/custom_endpoint_commands.hpp"
#include "api/interface_theme.hpp"
#include "api/model_config_commands.hpp"
#include "api/onboarding.hpp"
#include "api/redaction_commands.hpp"
#include "builtin_ai/builtin_ai.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "parakeet_engine/commands.hpp"
#include "shell/services.hpp"

namespace pelko::commands {
namespace {

// Runs a job as a task of the application's runtime, not waited for.
builtin_ai::Spawner background_of(const Call& c) {
  // Without an application there is no runtime to spawn on, so the receiver gets a
  // value-initialised Spawner instead of one that runs jobs.
  if (!c.app()) return {};
  // The spawner can be kept after this call has ended. Holding the application weakly means a
  // stored spawner does not keep it alive.
  std::weak_ptr<framework::App> app = c.app();
  return [app](std::function<void()> job) {
    // The lock holds the application alive while the job is handed over. If the application is
    // already gone, the job is dropped without running and without an error.
    if (auto a = app.lock()) (void)a->runtime().spawn(std::move(job));
  };
}

// The application's config folder, where the onboarding store file lives.
Arg<std::filesystem::path> config_dir(const Call& c) {
  // The onboarding and theme commands all get their folder here, so a call without an application
  // ends with this error before the handle is dereferenced.
  if (!c.app()) return fail("Failed to access store: no application handle");
  return c.app()->config_dir();
}

}  // namespace

// The model, transcript, custom endpoint and redaction settings, and the
// onboarding status.
std::vector<Command> settings_commands() {
  // Each row pairs a command name with a mode and a handler. The handlers capture nothing:
  // arguments, workspace and services come from the Call, so one row can serve any number of
  // calls. The argument keys are part of the contract with the interface and must match what it
  // sends.
  return {
      {"api_get_model_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         // The credential store comes from the workspace's database manager and is passed beside
         // the pool, so the settings call can reach both.
         return reply_of(api::api_get_model_config(ws.pool, ws.context, ws.state->db_manager->credentials()));
       }},
      {"api_save_model_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(model, c.name("model"));
         PELKO_ARG(whisper_model, c.name("whisperModel"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(endpoint, c.optional_text("ollamaEndpoint"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(services, c.services());
         // The strings are moved into the request and must not be read after this point. The
         // spawner lets the save start work that goes on after the reply, while the helper is lent
         // by reference and still belongs to the services.
         return reply_of(api::api_save_model_config(
             ws.pool, ws.context, ws.state->db_manager->credentials(),
             {.provider = std::move(provider), .model = std::move(model), .whisperModel = std::move(whisper_model),
              .apiKey = std::move(key), .ollamaEndpoint = std::move(endpoint)},
             *services->helper, background_of(c)));
       }},
      {"api_has_api_key", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_has_api_key(ws.pool, ws.context, ws.state->db_manager->credentials(), provider));
       }},
      {"api_has_transcript_api_key", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(
             api::api_has_transcript_api_key(ws.pool, ws.context, ws.state->db_manager->credentials(), provider));
       }},
      {"api_get_transcript_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_get_transcript_config(ws.pool, ws.context, ws.state->db_manager->credentials()));
       }},
      {"api_save_transcript_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(model, c.name("model"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_save_transcript_config(ws.pool, ws.context, ws.state->db_manager->credentials(),
                                                         provider, model, key));
       }},
      {"api_get_custom_openai_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_get_custom_openai_config(ws.pool, ws.context, ws.state->db_manager->credentials()));
       }},
      {"api_save_custom_openai_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(endpoint, c.text("endpoint"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(model, c.text("model"));
         PELKO_ARG(max_tokens, c.optional_count32("maxTokens", "The token limit"));
         PELKO_ARG(temperature, c.optional_f32("temperature"));
         PELKO_ARG(top_p, c.optional_f32("topP"));
         PELKO_ARG(ws, c.workspace());
         // The three tuning values are passed on as they were read, so an omitted one reaches the
         // settings call as omitted and no default is chosen here.
         return reply_of(api::api_save_custom_openai_config(
             ws.pool, ws.context, ws.state->db_manager->credentials(),
             {.endpoint = std::move(endpoint), .apiKey = std::move(key), .model = std::move(model),
              .maxTokens = max_tokens, .temperature = temperature, .topP = top_p}));
       }},
      {"api_test_custom_openai_connection", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(endpoint, c.text("endpoint"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(model, c.text("model"));
         PELKO_ARG(ws, c.workspace());
         // The endpoint, key and model under test come from the call's arguments, so values can be
         // tried before they are saved. Each test gets an HTTP client of its own.
         return reply_of(api::api_test_custom_openai_connection(
             ws.pool, ws.context, ws.state->db_manager->credentials(), http::Client(), endpoint, key, model));
       }},
      {"api_get_redaction_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_get_redaction_config(ws.pool, ws.context));
       }},
      {"api_set_redaction_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(value, c.object("config"));
         // Decoding is a second step after reading the object: the first yields JSON, the second a
         // typed configuration. Both come before the workspace is asked for, so a malformed value
         // never reaches the database.
         PELKO_ARG(config, decoded(c, "config", database::repositories::redaction_config_from_json(value)));
         PELKO_ARG(ws, c.workspace());
         return reply_of(api::api_set_redaction_config(ws.pool, ws.context, config));
       }},
      {"get_onboarding_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(dir, config_dir(c));
         return reply_of(api::get_onboarding_status(dir));
       }},
      {"save_onboarding_status_cmd", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(value, c.any("status"));
         // The status is taken as any JSON value, which leaves the decision about its shape to
         // this reader alone. The folder is looked up afterwards, so a bad status is reported
         // ahead of a missing application.
         PELKO_ARG(status, decoded(c, "status", api::read_onboarding_status(value)));
         PELKO_ARG(dir, config_dir(c));
         return reply_of(api::save_onboarding_status_cmd(dir, status));
       }},
      {"reset_onboarding_status_cmd", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(dir, config_dir(c));
         return reply_of(api::reset_onboarding_status_cmd(dir));
       }},
      // The page's resolved colour theme, for the window's background at the next start.
      {"save_interface_theme", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(text, c.text("theme"));
         // The text becomes a theme value before the folder is looked up, so what is saved is the
         // parsed theme and not the caller's raw string.
         PELKO_ARG(theme, api::parse_interface_theme(text));
         PELKO_ARG(dir, config_dir(c));
         return reply_of(api::save_interface_theme(dir, theme));
       }},
      {"complete_onboarding", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(model, c.text("model"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(dir, config_dir(c));
         PELKO_ARG(services, c.services());
         // The engines' own look at the disk; one that cannot answer counts its model as missing.
         api::OnboardingModelsOnDisk on_disk;
         // The condition tests whether the check could answer, not what it answered. A successful
         // check that found no model still assigns false through *has; only a failed check leaves
         // the field at its default.
         if (auto has = parakeet_engine::parakeet_has_available_models(*services->parakeet)) on_disk.parakeet = *has;
         // The answer is JSON, so its type is tested before it is converted. A null or a string,
         // for example, leaves the summary field at its default just as a failed check does. The
         // model asked about is the one named in this call.
         if (auto ready = builtin_ai::builtin_ai_is_model_ready(*services->builtin->models, model, true); ready && ready->is_boolean())
           on_disk.summary = ready->get<bool>();
         // The disk findings are collected first and handed over as plain values, so completing
         // the onboarding does not need the engines themselves.
         return reply_of(
             api::complete_onboarding(dir, ws.pool, ws.context, model, on_disk));
       }},
  };
}

}  // namespace pelko::commands
