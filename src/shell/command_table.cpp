// Every command the interface can call, one row per name.
#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "llm/anthropic/models.hpp"
#include "analytics/commands.hpp"
#include "ask/commands.hpp"
#include "builtin_ai/builtin_ai.hpp"
#include "api/custom_endpoint_commands.hpp"
#include "api/external_link.hpp"
#include "api/maintenance_commands.hpp"
#include "api/meeting_commands.hpp"
#include "api/model_config_commands.hpp"
#include "api/interface_theme.hpp"
#include "api/onboarding.hpp"
#include "recording/recording_post_processing.hpp"
#include "api/redaction_commands.hpp"
#include "api/search_commands.hpp"
#include "api/transcript_save.hpp"
#include "recording/device_reconnection.hpp"
#include "audio/devices/discovery.hpp"
#include "recording/files/managed_folders.hpp"
#include "audio/permissions.hpp"
#include "recording/recording_completions.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_consent.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_shutdown.hpp"
#include "recording/recording_status.hpp"
#include "audio/simple_level_monitor.hpp"
#include "transcription/update.hpp"
#include "platform/base/json_optional.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "common/context.hpp"
#include "database/commands.hpp"
#include "database/repositories/settings.hpp"
#include "llm/groq/models.hpp"
#include "learning/commands.hpp"
#include "learning/llm_miner.hpp"
#include "learning/miner.hpp"
#include "llm/ollama/metadata.hpp"
#include "llm/ollama/model_list.hpp"
#include "llm/ollama/pull.hpp"
#include "llm/openai/models.hpp"
#include "llm/openrouter/models.hpp"
#include "parakeet_engine/commands.hpp"
#include "shell/database_folder.hpp"
#include "shell/database_setup.hpp"
#include "shell/dispatch.hpp"
#include "shell/recording_services.hpp"
#include "shell/services.hpp"
#include "recording/recordings_folder.hpp"
#include "shell/shell_commands.hpp"
#include "shell/tray.hpp"
#include "summary/language/commands.hpp"
#include "summary/review/commands.hpp"
#include "notifications/commands.hpp"
#include "summary/service/commands.hpp"
#include "summary/service/provider_config.hpp"
#include "summary/templates/commands.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/parallel_commands.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace pelko::commands {
namespace {

// Turns a command body's outcome into a reply; an error text becomes an
// error of that message.
template <class T, class E>
Reply reply_of(std::expected<T, E> r) {
  // A plain nlohmann::json has lost its writer's key order: the body builds
  // ordered JSON instead.
  static_assert(!std::is_same_v<std::remove_cv_t<T>, nlohmann::json>, "a reply is built as ordered JSON");
  // Both branches return, so past this block the outcome is known to hold a value. The error type
  // is examined at compile time, which lets one template serve bodies that fail with an Error and
  // bodies that fail with plain text.
  if (!r) {
    // An Error is moved through whole, so a cause wrapped inside it stays attached. The rows that
    // want the cause in the visible message don't come this way: they call
    // fail(with_cause_shown(...)) themselves.
    if constexpr (std::is_same_v<E, Error>) {
      return std::unexpected(std::move(r.error()));
    } else {
      return fail(std::move(r.error()));
    }
  }
  // The choice must be made at compile time, because an expected without a value type has nothing
  // to dereference and the other branch would not compile for it. A command that only acts
  // therefore answers JSON null on success, just as the rows that write return nullptr by hand do.
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    // The value is moved into the JSON, so a long text or list is not copied. This is also why the
    // outcome is taken by value: callers hand over a temporary or an explicit std::move.
    return Json(std::move(*r));
  }
}

// Events of a command go to every window of the application.
speech_engine::EmitEvent emitter_of(const Call& c) {
  // Only a weak handle is kept. A download or a model load may hold on to the emitter for a long
  // time, and a strong handle would keep the application alive just for its events. With no
  // application on the call the weak handle starts out empty.
  std::weak_ptr<framework::App> app = c.app();
  return [app](const std::string& event, const Json& payload) {
    // The lock is taken anew for each event, so an application that goes away between two events
    // turns the later ones into no-ops. The sender gets no sign that an event was dropped.
    if (auto a = app.lock()) a->emit(event, payload);
  };
}

// Refreshes the tray menu as a task of its own, not waited for.
std::function<void()> tray_refresh(Call& c) {
  // The lambda holds its own strong handle and not the call, so it can be run after the row has
  // returned. It differs from emitter_of here: until the function object is destroyed, the
  // application stays alive. Without an application the function is still callable and does
  // nothing, so callers need no test.
  return [app = c.app()] {
    if (app) tray::spawn_tray_menu_update(app);
  };
}

// The application's recording session, or the dispatch error naming the services.
Arg<std::shared_ptr<recording::RecordingSlot>> recording_session(const Call& c) {
  // The error is passed on by hand because the value type changes from the services to one member
  // of them. What comes back is a shared pointer, so the session slot lives at least as long as
  // the command that asked for it.
  auto services = c.services();
  if (!services) return std::unexpected(services.error());
  return (*services)->recording;
}

// The built-in models and their generation, or the dispatch error naming the services.
Arg<std::shared_ptr<builtin_ai::BuiltinAi>> builtin_ai_of(const Call& c) {
  // Rows read this with PELKO_ARG, which turns a missing service into their reply. llm_settings_of
  // takes the same result and merely tests it, because there the built-in models are optional.
  auto services = c.services();
  if (!services) return std::unexpected(services.error());
  return (*services)->builtin;
}

// The chat call's settings: the built-in model's generation when the
// application holds one.
llm::LlmClientSettings llm_settings_of(const Call& c) {
  llm::LlmClientSettings settings;
  // Failing to reach the services is no error here: local_generation keeps its default and the
  // settings are returned all the same. A row that asks a hosted provider is thus not refused
  // because the built-in generation is absent.
  if (auto builtin = builtin_ai_of(c)) settings.local_generation = (*builtin)->generation;
  return settings;
}

// The database pool of the shared AppState, or the dispatch error naming it.
Arg<std::shared_ptr<database::AppState>> app_state(const Call& c) { return c.state<database::AppState>("state"); }

// The shared state of parallel processing: the monitor and the processor slot.
Arg<std::shared_ptr<whisper_engine::ParallelProcessorState>> parallel_state(const Call& c) {
  // The system monitor in this state is used outside parallel processing too: the resource rows
  // and the built-in model recommendation read it through this helper.
  return c.state<whisper_engine::ParallelProcessorState>("state");
}

// Chunk preparation and the parallel processor's commands.
std::vector<Command> parallel_processing_commands() {
  using namespace whisper_engine;
  // A row is a name, a mode and a body. The bodies capture nothing and fetch state from the call
  // each time they run, so the rows can be built once, before any of that state is available.
  return {
      {"prepare_audio_chunks", Mode::Async,
       [](Call& c) -> Reply {
         // PELKO_ARG binds the decoded value to the name, or returns the error from the body at
         // once. The written order is therefore the order of checking, and with several bad
         // arguments the first one listed is the one reported.
         PELKO_ARG(samples, c.f32_array("audioData"));
         PELKO_ARG(rate, c.u32("sampleRate"));
         PELKO_ARG(duration, c.optional_number("chunkDurationMs"));
         return reply_of(prepare_audio_chunks_command(samples, rate, duration));
       }},
      {"initialize_parallel_processor", Mode::Async,
       [](Call& c) -> Reply {
         // Both limits stay optional all the way into initialize_parallel_processor, so a limit
         // left out remains distinct from a limit of zero.
         PELKO_ARG(workers, c.optional_u64("maxWorkers"));
         PELKO_ARG(memory, c.optional_u64("memoryBudgetMb"));
         PELKO_ARG(state, parallel_state(c));
         PELKO_ARG(services, c.services());
         // The two callables capture copies of the whisper and language handles, not the call,
         // because the processor can use them after this row has returned. The language is read
         // when the callable runs, so a preference set through set_language_preference after
         // initialisation is what the next read sees.
         return reply_of(initialize_parallel_processor(
             *state, workers, memory,
             whisper_transcriber_factory([slot = services->whisper] { return slot->create_unkept(); },
                                         [language = services->language] { return language->get(); })));
       }},
      {"start_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         // The chunks are taken as a JSON array without looking at the elements; their shape is
         // left to start_parallel_processing. The processor itself comes from the shared state,
         // which is how the pause, resume, stop and status rows reach the same run.
         PELKO_ARG(chunks, c.json_array("audioChunks"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(state, parallel_state(c));
         return reply_of(start_parallel_processing(*state, chunks, model));
       }},
      {"pause_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(pause_parallel_processing(*state));
       }},
      {"resume_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(resume_parallel_processing(*state));
       }},
      {"stop_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(stop_parallel_processing(*state));
       }},
      {"get_parallel_processing_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(get_parallel_processing_status(*state));
       }},
      {"test_parallel_processing_setup", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         // This one is returned without reply_of: its result converts to a reply directly, as it
         // has no outcome type to unpack.
         return test_parallel_processing_setup(*state);
       }},
  };
}

// The summary-side key stored for `provider`, read only when a model list needs it.
llm::StoredKeyLookup stored_summary_key(std::shared_ptr<database::AppState> state, std::string provider) {
  // Building the lookup touches no database; the read happens when the lambda is called. It owns
  // the shared state and its own copy of the provider name, so the pool and the credential store
  // are still there whenever the model list decides to ask.
  return [state = std::move(state), provider = std::move(provider)]()
             -> std::expected<std::optional<std::string>, std::string> {
    auto key = database::repositories::SettingsRepository::get_api_key(
        *state->db_manager->pool(), resolve_auth_context(), state->db_manager->credentials(), provider);
    // Two different outcomes must stay apart: a failed read becomes an error text, while a
    // provider without a stored key is a success holding an empty optional.
    if (!key) return std::unexpected(key.error().text());
    return std::move(*key);
  };
}

// A model list command's reply.
template <class Model>
Reply models_reply(llm::ModelListReply<Model> models) {
  // A model list comes with an error text and a value that needs its provider's own conversion, so
  // reply_of does not fit. The unqualified to_json call depends on Model, which lets
  // argument-dependent lookup pick the overload in the provider's namespace when the template is
  // instantiated.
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
         // The page may send a key that is not saved yet. It travels next to the stored-key
         // lookup, and the provider's function decides between them. The database state is
         // required even when a key was sent, since the lookup is built before the call.
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(state, app_state(c));
         return models_reply(openai::get_openai_models(key, stored_summary_key(state, "openai")));
       }},
      {"get_groq_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(state, app_state(c));
         return models_reply(groq::get_groq_models(key, stored_summary_key(state, "groq")));
       }},
      {"get_anthropic_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(state, app_state(c));
         // The stored key is filed under "claude" although the command and the namespace say
         // anthropic. The string is the provider name in the settings, so changing it to match the
         // command would look up a different entry.
         return models_reply(anthropic::get_anthropic_models(key, stored_summary_key(state, "claude")));
       }},
      {"get_openrouter_models", Mode::Async,
       [](Call&) -> Reply { return models_reply(openrouter::fetch_openrouter_models()); }},
  };
}

// The meeting read, search and maintenance commands.
std::vector<Command> meeting_commands() {
  // The rows share a pattern: decode the arguments, fetch the database state, then call the api
  // function with the pool and a freshly resolved context. The context, not an argument from the
  // page, tells the function for whom it works.
  return {
      {"api_get_meetings", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         // The token's text goes no further than this row. The api function is told only whether
         // one was sent, and the identity comes from resolve_auth_context().
         return reply_of(api::api_get_meetings(*state->db_manager->pool(), resolve_auth_context(), token.has_value()));
       }},
      {"api_get_meeting", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         return reply_of(
             api::api_get_meeting(*state->db_manager->pool(), resolve_auth_context(), id, token.has_value()));
       }},
      {"api_get_meeting_metadata", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         return reply_of(api::api_get_meeting_metadata(*state->db_manager->pool(), resolve_auth_context(), id));
       }},
      {"api_get_meeting_transcripts", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         // The limit and the offset are required here, unlike the action item lists, where a
         // missing limit is accepted. A page that wants the first block has to send an offset of
         // zero explicitly.
         PELKO_ARG(limit, c.count("limit", "The limit"));
         PELKO_ARG(offset, c.count("offset", "The offset"));
         PELKO_ARG(after, c.optional_text("after"));
         PELKO_ARG(state, app_state(c));
         return reply_of(api::api_get_meeting_transcripts(*state->db_manager->pool(), resolve_auth_context(), id,
                                                          limit, offset, after));
       }},
      {"api_search_transcripts", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(query, c.text("query"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         return reply_of(
             api::api_search_transcripts(*state->db_manager->pool(), resolve_auth_context(), query, token.has_value()));
       }},
      {"api_search_evidence", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(query, c.text("query"));
         PELKO_ARG(state, app_state(c));
         PELKO_ARG(services, c.services());
         // The evidence searches are lent as a plain pointer. The services bound above stay in
         // scope until the reply has been built, so the pointer holds for the whole call but must
         // not be kept by the callee.
         return reply_of(api::api_search_evidence(*state->db_manager->pool(), resolve_auth_context(), query,
                                                  services->evidence_searches.get()));
       }},
      {"api_save_meeting_title", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(title, c.text("title"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         return reply_of(api::api_save_meeting_title(*state->db_manager->pool(), resolve_auth_context(), id, title,
                                                     token.has_value()));
       }},
      {"api_delete_meeting", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         database::DeletionOptions options;
         // Without an application the field keeps its default. When set, it is only the address of
         // the runtime, so the deletion borrows the runtime and does not extend its life.
         if (c.app()) options.runtime = &c.app()->runtime();
         // Deletion gets the whole database manager where the reading rows get just its pool. The
         // list in braces has one entry, the default recordings folder, the same one
         // open_meeting_folder passes.
         return reply_of(api::api_delete_meeting(*state->db_manager, resolve_auth_context(), id, token.has_value(),
                                                 {recording::default_recordings_folder()}, options));
       }},
      {"open_meeting_folder", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         // The desktop's opener is handed in as a launcher object instead of being started here,
         // so the function can first look up the meeting's folder and check it, and a failure
         // comes back through its result.
         return reply_of(api::open_meeting_folder(*state->db_manager->pool(), resolve_auth_context(), id,
                                                  {recording::default_recordings_folder()},
                                                  process::program_launcher("xdg-open")));
       }},
      {"open_external_url", Mode::Async,
       [](Call& c) -> Reply {
         // The address goes unchanged to open_external_url together with the launcher. Nothing in
         // this row judges it, so any rule about which addresses may be opened belongs in that
         // function.
         PELKO_ARG(url, c.text("url"));
         return reply_of(api::open_external_url(url, process::program_launcher("xdg-open")));
       }},
  };
}

// The summary process commands: start a meeting's summary in the background,
// cancel it, and read where it stands.
std::vector<Command> summary_process_commands() {
  return {
      {"api_process_transcript", Mode::Async,
       [](Call& c) -> Reply {
         // The request is filled only after the page's arguments and the database state have been
         // read. A bad argument thus ends the row before any text has been moved and before any
         // work has been started.
         summary::ProcessTranscriptRequest request;
         PELKO_ARG(text, c.text("text"));
         PELKO_ARG(model, c.text("model"));
         PELKO_ARG(model_name, c.text("modelName"));
         PELKO_ARG(meeting_id, c.optional_text("meetingId"));
         // Left out, the two chunking values stay empty in the request and are not replaced by a
         // number here. The phrase next to the key is wording for the value, apart from the key
         // the page uses.
         PELKO_ARG(chunk_size, c.optional_count32("chunkSize", "The chunk size"));
         PELKO_ARG(overlap, c.optional_count32("overlap", "The overlap"));
         PELKO_ARG(custom_prompt, c.optional_text("customPrompt"));
         PELKO_ARG(template_id, c.optional_text("templateId"));
         PELKO_ARG(language, c.optional_text("summaryLanguage"));
         // Every run is a structured one; the flag is checked and then has no effect.
         PELKO_ARG(structured, c.optional_boolean("structured"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         (void)structured;
         (void)token;
         request.text = std::move(text);
         request.model = std::move(model);
         request.model_name = std::move(model_name);
         request.meeting_id = std::move(meeting_id);
         request.chunk_size = chunk_size;
         request.overlap = overlap;
         request.custom_prompt = std::move(custom_prompt);
         request.template_id = std::move(template_id);
         request.summary_language = std::move(language);
         PELKO_ARG(services, c.services());
         // The lambda carries its own application handle instead of a reference to the call, so
         // the summary code may still use it to start work when this row is finished.
         auto spawn = [app = c.app()](std::function<void()> task) { app->runtime().spawn(std::move(task)); };
         // The pool is passed as the handle itself, where the neighbouring rows pass a reference
         // to what it points to. The summary goes on in the background after the reply, so it
         // needs something it can hold on to.
         return reply_of(summary::api_process_transcript(state->db_manager->pool(), resolve_auth_context(),
                                                         std::move(request), services->summary_generation.get(),
                                                         spawn, services->summary_time_limit));
       }},
      {"api_cancel_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         // Cancelling needs only the meeting's id and the database: the row does not reach for the
         // running task, the generation service or the runtime.
         return reply_of(summary::api_cancel_summary(*state->db_manager->pool(), resolve_auth_context(), id));
       }},
      {"api_get_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         (void)token;
         return reply_of(summary::api_get_summary(*state->db_manager->pool(), resolve_auth_context(), id));
       }},
      {"api_save_meeting_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         // Any JSON shape gets through this line, so api_save_meeting_summary has to judge the
         // document itself. The authToken is still decoded, which means one of the wrong type
         // refuses the save although its value is not used.
         PELKO_ARG(document, c.any("summary"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         (void)token;
         return reply_of(
             summary::api_save_meeting_summary(*state->db_manager->pool(), resolve_auth_context(), id, document));
       }},
  };
}

// Questions about one meeting, answered from its own transcript.
std::vector<Command> ask_commands() {
  return {
      {"api_ask_meeting", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting_id, c.text("meetingId"));
         PELKO_ARG(question, c.text("question"));
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model_name, c.text("modelName"));
         PELKO_ARG(state, app_state(c));
         // Without a data folder only the built-in model fails, inside its call.
         std::optional<std::filesystem::path> data_dir;
         // Both ways of having no folder, no application and a failed lookup, leave data_dir empty
         // and let the question go on. The lookup's error is dropped here on purpose of that rule,
         // not reported.
         if (c.app()) {
           if (auto dir = shell::app_data_folder(*c.app())) data_dir = std::move(*dir);
         }
         // One context is resolved and used twice, for reading the meeting and for finding the
         // provider's settings. Resolving it separately could let the two halves of one answer
         // work for different workspaces.
         const AuthContext ctx = resolve_auth_context();
         // The lambda refers to the local state and context by reference. That holds because the
         // question is answered before this body returns; a callee that stored the resolver for
         // later would be left with dangling references.
         auto resolve = [&](std::string_view name, std::string_view model) {
           return summary::resolve_provider_config(*state, ctx, name, model);
         };
         return reply_of(ask::api_ask_meeting(*state->db_manager->pool(), ctx,
                                              {.meeting_id = std::move(meeting_id),
                                               .question = std::move(question),
                                               .provider = std::move(provider),
                                               .model_name = std::move(model_name),
                                               .app_data_dir = std::move(data_dir)},
                                              resolve, llm_settings_of(c)));
       }},
  };
}

// The model-assisted miner's language model: the workspace's provider, asked
// through the structured path's chat call (the built-in model needs the data
// folder).
learning::LlmMiningServices llm_mining_services(std::shared_ptr<database::AppState> state,
                                                std::optional<std::filesystem::path> data_dir,
                                                std::shared_ptr<learning::LlmMiningRuns> runs,
                                                llm::LlmClientSettings settings) {
  // The result bundles everything the miner needs from outside: the shared record of runs, a way
  // to find the provider and a way to ask it. Each part is owned by value or shared pointer,
  // because the bundle is used on a background task after the approving command has ended.
  learning::LlmMiningServices services;
  services.runs = std::move(runs);
  services.resolve_provider = [state = std::move(state)](const AuthContext& ctx, const std::string& provider,
                                                         const std::string& model) {
    // The context arrives as an argument at each call and is not captured, so the miner decides
    // for which workspace the provider is looked up.
    return summary::resolve_provider_config(*state, ctx, provider, model);
  };
  services.complete = [data_dir = std::move(data_dir), settings = std::move(settings)](
                          const llm::ProviderConfig& config, const std::string& system,
                          const std::string& user) -> std::expected<std::string, std::string> {
    // The data folder goes along as an optional, empty or not, for every provider. It is captured
    // once when the services are built, so a bundle works with one folder throughout its life.
    auto reply = llm::complete_with_provider_config(config, system, user, data_dir, settings);
    // The miner's interface speaks plain text, so the chat call's error is reduced to its message
    // and a cause wrapped inside it is not carried along.
    if (!reply) return std::unexpected(reply.error().message());
    return std::move(*reply);
  };
  return services;
}

// What an approval sets off once it is committed: the deterministic mining
// pass, awaited, then the model-assisted one as a task of its own.
summary::review::ApprovalFollowUp approval_follow_up(const Call& c, const std::shared_ptr<database::AppState>& state) {
  // Two hooks with different weight are prepared. mine_rules returns the mining's result to the
  // approval code, which can therefore wait for it and see it fail. start_model_mining returns
  // nothing and only starts a task, so its outcome cannot reach the approval.
  summary::review::ApprovalFollowUp follow_up;
  follow_up.mine_rules = [pool = state->db_manager->pool()](const AuthContext& ctx) {
    return learning::mine_learned_rules(*pool, ctx);
  };
  auto services = c.services();
  // Sharing the runs object of the services is what lets separate approvals see each other's
  // mining. Without services a private one is made, so the hook still works but knows of no other
  // run.
  auto runs = services ? (*services)->llm_mining : std::make_shared<learning::LlmMiningRuns>();
  // The call is gone by the time the hook runs, so everything taken from it is captured now,
  // including the chat settings. The application is held weakly: a hook still waiting to be called
  // must not keep it alive.
  follow_up.start_model_mining = [app = std::weak_ptr<framework::App>(c.app()), state, runs,
                                  settings = llm_settings_of(c)](AuthContext ctx) {
    auto a = app.lock();
    // An application that is already gone means no runtime to run on. The model-assisted pass is
    // then skipped without a message.
    if (!a) return;
    // As with a question about a meeting, a missing data folder does not stop the work: the
    // optional stays empty and the mining is started anyway.
    std::optional<std::filesystem::path> data_dir;
    if (auto dir = shell::app_data_folder(*a)) data_dir = std::move(*dir);
    // The captures are copies or moved values, with no reference to the hook or its locals, since
    // the task runs after both are gone. The services bundle is built inside the task from these
    // captures, and the shared state keeps the database pool available meanwhile.
    a->runtime().spawn([state, runs, data_dir = std::move(data_dir), ctx = std::move(ctx), settings] {
      auto services = llm_mining_services(state, data_dir, runs, settings);
      // The variable in the condition is tested by its negation, so the branch is entered on
      // failure only. A failure ends in the log; a success is not reported anywhere here.
      if (auto mined = learning::mine_rules_with_llm(*state->db_manager->pool(), ctx, services); !mined) {
        log::Logger("app_lib::summary::commands")
            .error("Background LLM rule mining failed (approval stands): {}", mined.error());
      }
    });
  };
  return follow_up;
}

// The review of a meeting's structured draft: the draft, one block, the
// action items, and the approval of the whole summary.
std::vector<Command> summary_review_commands() {
  namespace review = summary::review;
  // Makes a row body from any function that takes the pool, the context, a meeting id and a block
  // id. The function is passed by value and decays to a pointer, so it must not be overloaded, or
  // the type of the parameter could not be deduced. Actions with a further argument, such as a
  // reason or new content, have their own bodies below.
  auto block = [](auto change) {
    return [change](Call& c) -> Reply {
      PELKO_ARG(meeting, c.text("meetingId"));
      PELKO_ARG(block_id, c.text("blockId"));
      PELKO_ARG(state, app_state(c));
      return reply_of(change(*state->db_manager->pool(), resolve_auth_context(), meeting, block_id));
    };
  };
  // The same idea for an action item, which is addressed by its own id alone. The page does not
  // send the meeting for it.
  auto item = [](auto change) {
    return [change](Call& c) -> Reply {
      PELKO_ARG(id, c.text("itemId"));
      PELKO_ARG(state, app_state(c));
      return reply_of(change(*state->db_manager->pool(), resolve_auth_context(), id));
    };
  };
  return {
      {"api_get_summary_draft", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         return reply_of(review::api_get_summary_draft(*state->db_manager->pool(), resolve_auth_context(), meeting));
       }},
      {"api_edit_summary_block", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(block_id, c.text("blockId"));
         PELKO_ARG(content, c.text("content"));
         PELKO_ARG(state, app_state(c));
         // The edit sends the whole new content of one block. The meeting id goes along with the
         // block id, as in the other block actions, so the function can check that the two belong
         // together.
         return reply_of(review::api_edit_summary_block(*state->db_manager->pool(), resolve_auth_context(), meeting,
                                                        block_id, content));
       }},
      {"api_approve_summary_block", Mode::Async, block(review::api_approve_summary_block)},
      {"api_reject_summary_block", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(block_id, c.text("blockId"));
         // The reason may be missing, and that absence is passed on as it is. This extra argument
         // is why rejecting does not use the shared block helper although approving and restoring
         // do.
         PELKO_ARG(reason, c.optional_text("reason"));
         PELKO_ARG(state, app_state(c));
         return reply_of(review::api_reject_summary_block(*state->db_manager->pool(), resolve_auth_context(), meeting,
                                                          block_id, reason));
       }},
      {"api_restore_summary_block", Mode::Async, block(review::api_restore_summary_block)},
      {"api_approve_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         // The hooks are built before the approval starts, because they are one of its arguments.
         // Building them starts no mining, so an approval that fails has not set anything off at
         // this point.
         return reply_of(review::api_approve_summary(*state->db_manager->pool(), resolve_auth_context(), meeting,
                                                     approval_follow_up(c, state)));
       }},
      {"api_list_approved_action_items", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(limit, c.optional_u32("limit"));
         PELKO_ARG(offset, c.optional_u32("offset"));
         PELKO_ARG(state, app_state(c));
         return reply_of(review::api_list_approved_action_items(*state->db_manager->pool(), resolve_auth_context(),
                                                                limit, offset));
       }},
      {"api_get_open_action_items", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(limit, c.optional_count("limit", "The limit"));
         PELKO_ARG(state, app_state(c));
         return reply_of(review::api_get_open_action_items(*state->db_manager->pool(), resolve_auth_context(), limit));
       }},
      {"api_approve_action_item", Mode::Async, item(review::api_approve_action_item)},
      {"api_reject_action_item", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("itemId"));
         PELKO_ARG(reason, c.optional_text("reason"));
         PELKO_ARG(state, app_state(c));
         return reply_of(review::api_reject_action_item(*state->db_manager->pool(), resolve_auth_context(), id, reason));
       }},
      {"api_restore_action_item", Mode::Async, item(review::api_restore_action_item)},
      {"api_edit_action_item", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("itemId"));
         PELKO_ARG(req, c.any("req"));
         // The object is decoded before the database is asked for, so a malformed edit is refused
         // as a bad "req" even while the database is unavailable. The long form of the reader's
         // error goes into that refusal to say which part was wrong.
         auto request = database::repositories::EditActionItemRequest::from_json(req);
         if (!request) return std::unexpected(c.invalid("req", request.error().long_form()));
         PELKO_ARG(state, app_state(c));
         return reply_of(
             review::api_edit_action_item(*state->db_manager->pool(), resolve_auth_context(), id, *request));
       }},
  };
}

// The summary-language commands: a meeting's chosen and detected language,
// and the language of the transcript texts the interface sends.
std::vector<Command> summary_language_commands() {
  using summary::language::MeetingLanguage;
  // The chosen and the detected language share their code and differ in the enum value alone. The
  // outer lambda fixes that value when the table is built; the inner one is the row's body.
  auto get = [](MeetingLanguage which) {
    return [which](Call& c) -> Reply {
      PELKO_ARG(id, c.text("meetingId"));
      PELKO_ARG(state, app_state(c));
      return reply_of(summary::language::get_meeting_language(*state->db_manager->pool(), resolve_auth_context(), id,
                                                              which, {recording::default_recordings_folder()}));
    };
  };
  // The key is captured as a view and read each time the row runs, long after the table was built.
  // It must therefore point at text that lives as long as the program, which the string literals
  // below do.
  auto save = [](MeetingLanguage which, std::string_view key) {
    return [which, key](Call& c) -> Reply {
      PELKO_ARG(id, c.text("meetingId"));
      // A missing language is handed on as an empty optional, not refused, so the save function
      // can tell clearing a language from setting one.
      PELKO_ARG(language, c.optional_text(key));
      PELKO_ARG(state, app_state(c));
      return reply_of(summary::language::save_meeting_language(*state->db_manager->pool(), resolve_auth_context(),
                                                               id, which, language,
                                                               {recording::default_recordings_folder()}));
    };
  };
  return {
      {"api_get_meeting_summary_language", Mode::Async, get(MeetingLanguage::Chosen)},
      {"api_save_meeting_summary_language", Mode::Async, save(MeetingLanguage::Chosen, "summaryLanguage")},
      {"api_get_meeting_detected_summary_language", Mode::Async, get(MeetingLanguage::Detected)},
      {"api_save_meeting_detected_summary_language", Mode::Async,
       save(MeetingLanguage::Detected, "detectedSummaryLanguage")},
      {"api_detect_transcript_summary_language", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(texts, c.text_array("transcriptTexts"));
         // The detection works on the texts in the argument alone. It asks for no database state,
         // so it answers for a transcript that has not been stored.
         return summary::language::api_detect_transcript_summary_language(texts);
       }},
  };
}

// The Ollama server's models: list, pull, delete and context size.
std::vector<Command> ollama_commands() {
  return {
      {"get_ollama_models", Mode::Async,
       [](Call& c) -> Reply {
         // The endpoint is optional in all four Ollama rows and is passed on unchanged, so the
         // choice of a default server lies with the functions called.
         PELKO_ARG(endpoint, c.optional_text("endpoint"));
         auto models = ollama::get_ollama_models(endpoint);
         // The list has its own conversion, hence the explicit check in place of reply_of: the
         // error text goes to fail and the models go through ollama::to_json.
         if (!models) return fail(std::move(models.error()));
         return ollama::to_json(*models);
       }},
      {"pull_ollama_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(endpoint, c.optional_text("endpoint"));
         // The emitter lets the pull report while it runs, through events to the windows, whereas
         // this reply comes when the function has returned. Deleting a model takes no emitter and
         // has nothing but its reply.
         return reply_of(ollama::pull_ollama_model(emitter_of(c), name, endpoint));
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
         return reply_of(ollama::get_ollama_model_context(name, endpoint));
       }},
  };
}

// Runs a job as a task of the application's runtime, not waited for.
builtin_ai::Spawner background_of(const Call& c) {
  // Without an application the caller gets a default-constructed spawner and no error, because it
  // is used as a side argument when settings are saved. Code that receives it has to allow for a
  // spawner with nothing behind it.
  if (!c.app()) return {};
  std::weak_ptr<framework::App> app = c.app();
  return [app](std::function<void()> job) {
    // If the application has gone in the meantime the job is discarded, not run on the calling
    // thread. What spawn returns is dropped on purpose, as nobody waits for the job.
    if (auto a = app.lock()) (void)a->runtime().spawn(std::move(job));
  };
}

// A decoded object argument, or the dispatch's refusal naming it (the
// reader's cause goes to the log).
template <class T>
Arg<T> decoded(const Call& c, std::string_view key, Result<T> value) {
  // The reader has already run when this function is called; it only translates the outcome. A row
  // can so nest the reader inside decoded and the whole inside PELKO_ARG, and a bad object ends
  // the row with a message naming its key.
  if (!value) {
    const Error& e = value.error();
    // The refusal is built by the call, so it has the same form as the refusal of a simple
    // argument. Without a cause it is returned as it stands; with one, its message is put on top
    // of the cause.
    Error refusal = c.invalid(key, e.message());
    // The reader's message is part of the refusal; its causes go to the log.
    return std::unexpected(e.cause() ? Error::wrap(*e.cause(), refusal.message(), ErrorKind::InvalidData) : refusal);
  }
  return std::move(*value);
}

// The application's config folder, where the onboarding store file lives.
Arg<std::filesystem::path> config_dir(const Call& c) {
  // The folder belongs to the application, not to the services or the database. The onboarding
  // rows can therefore read and write their file while no database is open.
  if (!c.app()) return fail("Failed to access store: no application handle");
  return c.app()->config_dir();
}

// The model, transcript, custom endpoint and redaction settings, and the
// onboarding status.
// The diarization service of the running application, over its data folder.
Arg<diarization::DiarizationService*> diarization_service(const Call& c) {
  // PELKO_ARG works in this helper as it does in a row: the services' error is returned from here,
  // and the row's own PELKO_ARG passes it on to the page.
  PELKO_ARG(services, c.services());
  if (!c.app()) return fail("resolve app data directory: no application");
  auto dir = shell::app_data_folder(*c.app());
  if (!dir) return fail(with_cause_shown(Error::wrap(dir.error(), "resolve app data directory")));
  // The pointer is borrowed: the diarization slot in the services owns the object, and the caller
  // must neither delete nor store it. The slot is asked by folder, so the folder has to be known
  // before a service can be had.
  return &services->diarization->service(*dir);
}

// The names are part of the agreement with the page, so renaming one here needs the same change
// there. The switch has no default, which lets a compiler with switch warnings point at a value
// added to the enum and forgotten here.
const char* availability_status(diarization::AvailabilityStatus status) {
  switch (status) {
    case diarization::AvailabilityStatus::NoAudio: return "noAudio";
    case diarization::AvailabilityStatus::Ready: return "ready";
    case diarization::AvailabilityStatus::ModelsMissing: return "modelsMissing";
    case diarization::AvailabilityStatus::Done: return "done";
  }
  // Reached only for a value outside the listed ones. The answer is then the same as for a meeting
  // without audio, so the page offers nothing to run.
  return "noAudio";
}

// The learned rules the user reviews, mining on demand, the correction
// burden, the evidence behind a rule and the workspace's learning policy.
std::vector<Command> learning_commands() {
  // Builds the body for an action on one rule, for functions taking the pool, the context and a
  // rule id. Activating, dismissing and deleting a rule and reading its evidence fit this form;
  // creating and editing also need text and are written out.
  auto on_rule = [](auto command) {
    return [command](Call& c) -> Reply {
      PELKO_ARG(rule_id, c.text("ruleId"));
      PELKO_ARG(state, app_state(c));
      return reply_of(command(*state->db_manager->pool(), resolve_auth_context(), rule_id));
    };
  };
  // Builds the body for functions that need no argument from the page. Which workspace is meant
  // comes from the resolved context, so a page cannot ask for another one by sending an id.
  auto on_workspace = [](auto command) {
    return [command](Call& c) -> Reply {
      PELKO_ARG(state, app_state(c));
      return reply_of(command(*state->db_manager->pool(), resolve_auth_context()));
    };
  };
  return {
      {"api_list_learned_rules", Mode::Async, on_workspace(learning::api_list_learned_rules)},
      {"api_create_learned_rule", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(text, c.text("ruleText"));
         PELKO_ARG(scope, c.optional_text("scope"));
         PELKO_ARG(state, app_state(c));
         return reply_of(learning::api_create_learned_rule(*state->db_manager->pool(), resolve_auth_context(), text,
                                                           scope));
       }},
      {"api_edit_learned_rule", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(rule_id, c.text("ruleId"));
         PELKO_ARG(text, c.text("ruleText"));
         PELKO_ARG(state, app_state(c));
         return reply_of(learning::api_edit_learned_rule(*state->db_manager->pool(), resolve_auth_context(), rule_id,
                                                         text));
       }},
      {"api_activate_learned_rule", Mode::Async, on_rule(learning::api_activate_learned_rule)},
      {"api_dismiss_learned_rule", Mode::Async, on_rule(learning::api_dismiss_learned_rule)},
      {"api_delete_learned_rule", Mode::Async, on_rule(learning::api_delete_learned_rule)},
      {"api_mine_learned_rules", Mode::Async, on_workspace(learning::api_mine_learned_rules)},
      {"api_get_learning_stats", Mode::Async, on_workspace(learning::api_get_learning_stats)},
      {"api_get_rule_evidence", Mode::Async, on_rule(learning::api_get_rule_evidence)},
      {"api_get_learning_config", Mode::Async, on_workspace(learning::api_get_learning_config)},
      {"api_set_learning_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(value, c.any("config"));
         // The policy is turned into its typed form before the state is fetched, so an unreadable
         // one is refused by name and nothing is stored. The row takes any JSON value first and
         // leaves the check of its shape to the reader.
         PELKO_ARG(config, decoded(c, "config", database::repositories::learning_config_from_json(value)));
         PELKO_ARG(state, app_state(c));
         return reply_of(learning::api_set_learning_config(*state->db_manager->pool(), resolve_auth_context(), config));
       }},
  };
}

// Speaker diarization: what a meeting can offer, the models, runs and their turns.
std::vector<Command> diarization_commands() {
  // With static storage the logger can be used by the rows without being captured, and it is there
  // for as long as they are. It is constructed once, when the list is first built.
  static const log::Logger log("app_lib::diarization::commands");
  return {
      {"api_diarization_availability", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         // Needing the service means needing the data folder as well, so this query fails when the
         // folder cannot be found. The reading of finished turns further down avoids that
         // requirement.
         PELKO_ARG(service, diarization_service(c));
         auto r = service->availability(*state->db_manager->pool(), resolve_auth_context(), id);
         if (!r) {
           // The log gets the long form, while the page gets the message with its cause shown. The
           // two texts differ in detail on purpose of their readers.
           log.error("diarization availability failed: {}", r.error().long_form());
           return fail(with_cause_shown(r.error()));
         }
         Json reply{{"status", availability_status(r->status)}};
         // The time and the turns exist only for a finished run. A meeting that could be run
         // answers {"status": "ready"} and nothing else, so the page must look at the status
         // before it reads the other two fields.
         if (r->status == diarization::AvailabilityStatus::Done) {
           reply["diarized_at"] = r->diarized_at;
           reply["turns"] = r->turns;
         }
         return reply;
       }},
      {"api_diarization_download_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(service, diarization_service(c));
         // The row answers when download_models has returned, so the null below means that it
         // succeeded. The row is given no emitter, so it reports nothing along the way.
         if (auto r = service->download_models(); !r) {
           log.error("diarization model download failed: {}", r.error().long_form());
           return fail(with_cause_shown(r.error()));
         }
         return nullptr;
       }},
      {"api_diarize_meeting", Mode::Async,
       [](Call& c) -> Reply {
         log.info("api_diarize_meeting called");
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         PELKO_ARG(service, diarization_service(c));
         // The meeting is worked on inside this call, and the reply carries the result itself. The
         // row is a task of its own, so the wait does not hold up the window.
         auto r = service->diarize_meeting(*state->db_manager->pool(), resolve_auth_context(), id);
         if (!r) {
           log.error("diarization failed: {}", r.error().long_form());
           return fail(with_cause_shown(r.error()));
         }
         return Json(*r);
       }},
      {"api_get_speaker_turns", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(state, app_state(c));
         // This is a static function that reads stored turns from the database. No service object
         // or data folder is needed, so earlier results can be shown even where a new run could
         // not be started.
         auto r = diarization::DiarizationService::speaker_turns(*state->db_manager->pool(), resolve_auth_context(), id);
         if (!r) return fail(with_cause_shown(r.error()));
         // Starting from an explicit array matters for a meeting without turns: the reply is then
         // [] and not null, and the page can loop over it without a special case.
         Json turns = Json::array();
         for (const auto& turn : *r) turns.push_back(Json(database::repositories::to_json(turn)));
         return turns;
       }},
  };
}

// The rows for the model, transcript and custom endpoint settings pass the credential store next
// to the pool, since they deal with API keys. The redaction rows need the pool alone, and the
// onboarding and theme rows work on files in the config folder.
std::vector<Command> settings_commands() {
  return {
      {"api_get_model_config", Mode::Async,
       [](Call& c) -> Reply {
         // Decoding the token has the single effect that a value of the wrong type is refused. The
         // configuration is read for the resolved context, with or without a token.
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         return reply_of(api::api_get_model_config(*db.pool(), resolve_auth_context(), db.credentials()));
       }},
      {"api_save_model_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         // The two model names are read with name() where the provider uses text(). Keep the
         // reader when adding a field, because the kind of reader decides what is accepted.
         PELKO_ARG(model, c.name("model"));
         PELKO_ARG(whisper_model, c.name("whisperModel"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(endpoint, c.optional_text("ollamaEndpoint"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         PELKO_ARG(services, c.services());
         auto& db = *state->db_manager;
         // Besides storing the settings, the function is given the built-in model's helper and a
         // way to run work in the background. That is why this row requires the services, which
         // saving the transcript settings does not.
         return reply_of(api::api_save_model_config(
             *db.pool(), resolve_auth_context(), db.credentials(),
             {.provider = std::move(provider), .model = std::move(model), .whisperModel = std::move(whisper_model),
              .apiKey = std::move(key), .ollamaEndpoint = std::move(endpoint)},
             *services->helper, background_of(c)));
       }},
      {"api_has_api_key", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         // The page learns whether a key is there, not the key. The transcript side has its own
         // query below, because the two sides keep separate settings.
         return reply_of(api::api_has_api_key(*db.pool(), resolve_auth_context(), db.credentials(), provider));
       }},
      {"api_has_transcript_api_key", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         return reply_of(
             api::api_has_transcript_api_key(*db.pool(), resolve_auth_context(), db.credentials(), provider));
       }},
      {"api_get_transcript_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         return reply_of(api::api_get_transcript_config(*db.pool(), resolve_auth_context(), db.credentials()));
       }},
      {"api_save_transcript_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("provider"));
         PELKO_ARG(model, c.name("model"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         return reply_of(api::api_save_transcript_config(*db.pool(), resolve_auth_context(), db.credentials(),
                                                         provider, model, key));
       }},
      {"api_get_custom_openai_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         return reply_of(api::api_get_custom_openai_config(*db.pool(), resolve_auth_context(), db.credentials()));
       }},
      {"api_save_custom_openai_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(endpoint, c.text("endpoint"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(model, c.text("model"));
         // The three tuning values are optional and stay empty when left out, so the stored
         // configuration can tell a value that was not set from a temperature of zero.
         PELKO_ARG(max_tokens, c.optional_count32("maxTokens", "The token limit"));
         PELKO_ARG(temperature, c.optional_f32("temperature"));
         PELKO_ARG(top_p, c.optional_f32("topP"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         return reply_of(api::api_save_custom_openai_config(
             *db.pool(), resolve_auth_context(), db.credentials(),
             {.endpoint = std::move(endpoint), .apiKey = std::move(key), .model = std::move(model),
              .maxTokens = max_tokens, .temperature = temperature, .topP = top_p}));
       }},
      {"api_test_custom_openai_connection", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(endpoint, c.text("endpoint"));
         PELKO_ARG(key, c.optional_text("apiKey"));
         PELKO_ARG(model, c.text("model"));
         PELKO_ARG(state, app_state(c));
         auto& db = *state->db_manager;
         // The test runs with the endpoint, key and model typed on the page, which need not have
         // been saved. The client is a temporary made for this one test and is gone when the call
         // ends.
         return reply_of(api::api_test_custom_openai_connection(*db.pool(), resolve_auth_context(), db.credentials(),
                                                                http::Client(), endpoint, key, model));
       }},
      {"api_get_redaction_config", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, app_state(c));
         return reply_of(api::api_get_redaction_config(*state->db_manager->pool(), resolve_auth_context()));
       }},
      {"api_set_redaction_config", Mode::Async,
       [](Call& c) -> Reply {
         // The redaction settings must already be a JSON object here, whereas the learning policy
         // is taken as any value. The reader below then checks the fields, and both refusals name
         // "config".
         PELKO_ARG(value, c.object("config"));
         PELKO_ARG(config, decoded(c, "config", database::repositories::redaction_config_from_json(value)));
         PELKO_ARG(state, app_state(c));
         return reply_of(api::api_set_redaction_config(*state->db_manager->pool(), resolve_auth_context(), config));
       }},
      {"get_onboarding_status", Mode::Async,
       [](Call& c) -> Reply {
         // A missing application is the only failure of this line. The status then comes from the
         // file alone, so the page can ask for it at the first launch, before a database has been
         // made.
         PELKO_ARG(dir, config_dir(c));
         return reply_of(api::get_onboarding_status(dir));
       }},
      {"save_onboarding_status_cmd", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(value, c.any("status"));
         // The status is decoded completely before the folder is looked up, so a malformed one
         // does not lead to a partly written file.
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
         // The parser's outcome goes straight into PELKO_ARG, so a text that is no known theme
         // ends the row here and the file keeps its former theme.
         PELKO_ARG(theme, api::parse_interface_theme(text));
         PELKO_ARG(dir, config_dir(c));
         return reply_of(api::save_interface_theme(dir, theme));
       }},
      {"complete_onboarding", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(model, c.text("model"));
         // Completing the onboarding touches both the database and the status file, so it needs
         // the state, the folder and the services together. Any one missing refuses the row before
         // something has been written.
         PELKO_ARG(state, app_state(c));
         PELKO_ARG(dir, config_dir(c));
         PELKO_ARG(services, c.services());
         // The engines' own look at the disk; one that cannot answer counts its model as missing.
         api::OnboardingModelsOnDisk on_disk;
         if (auto has = parakeet_engine::parakeet_has_available_models(*services->parakeet)) on_disk.parakeet = *has;
         // The last argument asks for a refresh, as the row builtin_ai_is_model_ready shows, so
         // the answer reflects the disk and not an earlier look. The reply is JSON and may be
         // something other than a boolean; get<bool>() throws on another type, so the type is
         // tested first.
         if (auto ready = builtin_ai::builtin_ai_is_model_ready(*services->builtin->models, model, true); ready && ready->is_boolean())
           on_disk.summary = ready->get<bool>();
         return reply_of(
             api::complete_onboarding(dir, *state->db_manager->pool(), resolve_auth_context(), model, on_disk));
       }},
  };
}

// A Yes/No question, asked on the runtime's blocking pool and waited for:
// true for Yes, an error when no answer came.
std::function<Result<bool>()> yes_no_dialog(const framework::AppHandle& app, std::string_view title,
                                            std::string_view message) {
  // The title and the message arrive as views and are copied into strings, because the question
  // may be asked after the caller's text is gone. Nothing is shown when this function runs; the
  // dialog opens when the returned callable is invoked, so its receiver decides whether to ask at
  // all.
  return [app, title = std::string(title), message = std::string(message)]() -> Result<bool> {
    return recording::ask_yes_no(app, title, message);
  };
}

// A start command's arguments (snake_case keys) and the consent state; the
// ticket is required, the rest optional.
struct StartArgs {
  // An empty device name means that the page sent none. It is passed on like that, so the
  // recording code can choose a device itself.
  std::optional<std::string> microphone;
  std::optional<std::string> system;
  // Empty in two cases: the page sent no name, or the command is the one that takes no meeting
  // name and start_args was told not to read it.
  std::optional<std::string> meeting_name;
  std::string ticket;
  // Shared ownership keeps the consent state alive for the whole start. The ticket above is only a
  // text; it has a meaning together with this state, so the rows pass both to the recording code.
  std::shared_ptr<recording::RecordingConsentTicketState> consent;
};

// The three start commands share this reader, and the flag is what differs. The keys here use
// snake_case, unlike the camelCase keys of other rows, and must stay so to match what the page
// sends.
Arg<StartArgs> start_args(const Call& c, bool with_meeting) {
  StartArgs a;
  PELKO_ARG(microphone, c.optional_text("mic_device_name"));
  PELKO_ARG(system, c.optional_text("system_device_name"));
  // With the flag off the key is not looked at, so a meeting name of the wrong type does not
  // refuse that command.
  if (with_meeting) {
    PELKO_ARG(meeting, c.optional_text("meeting_name"));
    // The decoded value lives only inside this block, so it has to be stored in the result at
    // once. The others are moved further down, when the remaining checks have passed.
    a.meeting_name = std::move(meeting);
  }
  PELKO_ARG(ticket, c.text("consent_ticket"));
  PELKO_ARG(consent, c.state<recording::RecordingConsentTicketState>("consent_state"));
  // The rows hand c.app() to shell::recording_services without a test of their own. This check,
  // made before they do so, is what they rely on, and it must stay if the reader is changed.
  if (!c.app()) return fail("Failed to start recording: no application handle");
  a.microphone = std::move(microphone);
  a.system = std::move(system);
  a.ticket = std::move(ticket);
  a.consent = std::move(consent);
  return a;
}

// The notification commands; a failure shows its cause after the command's own message.
std::vector<Command> notification_commands() {
  namespace n = notifications::commands;
  using Slot = notifications::NotificationSlot;
  // Wraps a body so that each of these rows gets its services and its error form in one place. The
  // name is kept as a view inside the command, so it has to be a string literal or other text that
  // lasts as long as the table.
  auto row = [](std::string_view name, std::function<Result<Json>(Call&, Slot&)> body) {
    return Command{name, Mode::Async, [body = std::move(body)](Call& c) -> Reply {
                     // The services are fetched before the body reads its arguments. A call with a
                     // bad argument and no services is thus refused for the services, the reverse
                     // of the order in many other rows.
                     PELKO_ARG(services, c.services());
                     auto answer = body(c, *services->notifications);
                     // Refusals of arguments made inside a body pass through here too, not just
                     // failures of the command. Their causes, if there are any, become part of the
                     // text the page sees.
                     if (!answer) return fail(with_cause_shown(answer.error()));
                     return answer;
                   }};
  };
  return {
      row("get_notification_settings", [](Call&, Slot& s) { return n::get_notification_settings(s); }),
      row("set_notification_settings",
          [](Call& c, Slot& s) -> Result<Json> {
            PELKO_ARG(value, c.any("settings"));
            // The settings are read completely before the slot is touched, so settings that cannot
            // be read leave the present ones as they are.
            auto settings = notifications::settings_from_json(value);
            if (!settings) return std::unexpected(c.invalid("settings", settings.error().message()));
            return n::set_notification_settings(s, *settings);
          }),
      row("get_notification_stats", [](Call&, Slot& s) { return n::get_notification_stats(s); }),
      row("is_notification_system_ready", [](Call&, Slot& s) { return n::is_notification_system_ready(s); }),
      row("set_notification_consent",
          [](Call& c, Slot& s) -> Result<Json> {
            PELKO_ARG(consent, c.boolean("consent"));
            return n::set_notification_consent(s, consent);
          }),
      row("request_notification_permission", [](Call&, Slot& s) { return n::request_notification_permission(s); }),
      row("show_notification",
          [](Call& c, Slot& s) -> Result<Json> {
            PELKO_ARG(value, c.any("notification"));
            // The notification comes from the page as free JSON. It is turned into the typed form
            // first, and one that cannot be read is refused under its key and not shown.
            auto notification = notifications::notification_from_json(value);
            if (!notification) return std::unexpected(c.invalid("notification", notification.error().message()));
            return n::show_notification(s, *notification);
          }),
      row("show_test_notification", [](Call&, Slot& s) { return n::show_test_notification(s); }),
      row("test_notification_with_auto_consent",
          [](Call&, Slot& s) { return n::test_notification_with_auto_consent(s); }),
      row("clear_notifications", [](Call&, Slot& s) { return n::clear_notifications(s); }),
      row("is_dnd_active", [](Call&, Slot& s) { return n::is_dnd_active(s); }),
      row("get_system_dnd_status", [](Call&, Slot& s) { return n::get_system_dnd_status(s); }),
      row("set_manual_dnd",
          [](Call& c, Slot& s) -> Result<Json> {
            // The flag is required, so the page states the wanted condition and this is not a
            // toggle: sending true twice asks for the same thing twice.
            PELKO_ARG(enabled, c.boolean("enabled"));
            return n::set_manual_dnd(s, enabled);
          }),
      row("initialize_notification_manager_manual",
          [](Call&, Slot& s) { return n::initialize_notification_manager_manual(s); }),
  };
}

// The recording start commands.
std::vector<Command> recording_commands() {
  return {
      {"start_recording", Mode::Async,
       [](Call& c) -> Reply {
         // The arguments and the application are checked in this one step, and the devices and
         // ticket are then read from the result. The consent state in it is of the same type as
         // the one the authorize_recording_start row uses, so that command has to come first to
         // supply a ticket.
         PELKO_ARG(a, start_args(c, true));
         return reply_of(recording::start_recording(shell::recording_services(c.app()), *a.consent, a.ticket, a.microphone,
                                                a.system, a.meeting_name));
       }},
      {"start_recording_with_devices", Mode::Async,
       [](Call& c) -> Reply {
         // False leaves the meeting name out, and the function called has no parameter for it.
         PELKO_ARG(a, start_args(c, false));
         return reply_of(recording::start_recording_with_devices(shell::recording_services(c.app()), *a.consent, a.ticket,
                                                             a.microphone, a.system));
       }},
      {"start_recording_with_devices_and_meeting", Mode::Async,
       [](Call& c) -> Reply {
         // This row reads the same arguments as start_recording and differs in the function it
         // calls.
         PELKO_ARG(a, start_args(c, true));
         return reply_of(recording::start_recording_with_devices_and_meeting(
             shell::recording_services(c.app()), *a.consent, a.ticket, a.microphone, a.system, a.meeting_name));
       }},
  };
}

// Pause, resume and the queries about the running recording, its devices and
// the capture backend.
std::vector<Command> recording_control_commands() {
  return {
      {"stop_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(args, c.any("args"));
         // The save path sits inside a free-form object. It is extracted before the application is
         // tested and before anything is stopped, so a malformed argument leaves the recording
         // running.
         auto save_path = recording::recording_args_save_path(args);
         if (!save_path) return std::unexpected(c.invalid("args", save_path.error()));
         if (!c.app()) return fail("Failed to stop recording: no application handle");
         // The stop is given its own set of services, not the one used for starting, pausing and
         // resuming. The reply is built by stop_reply from the stop's result, so its shape is
         // decided there.
         auto stopped = recording::stop_recording(shell::stop_services(c.app()), *save_path);
         if (!stopped) return fail(std::move(stopped.error()));
         return recording::stop_reply(*stopped);
       }},
      {"pause_recording", Mode::Async,
       [](Call& c) -> Reply { return reply_of(recording::pause_recording(shell::recording_services(c.app()))); }},
      {"resume_recording", Mode::Async,
       [](Call& c) -> Reply { return reply_of(recording::resume_recording(shell::recording_services(c.app()))); }},
      {"is_recording", Mode::Async,
       [](Call& c) -> Reply {
         // The queries read the session slot itself and need no application handle. The slot
         // exists whether or not a recording runs, so asking while idle gets an answer instead of
         // an error.
         PELKO_ARG(session, recording_session(c));
         return recording::is_recording(*session);
       }},
      {"is_recording_paused", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         return recording::is_recording_paused(*session);
       }},
      {"get_recording_state", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         return Json(recording::get_recording_state(*session));
       }},
      {"get_meeting_folder_path", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         auto folder = recording::get_meeting_folder_path(*session);
         // No folder is an ordinary answer, sent as null. The page can tell it from an error,
         // which would mean that the session could not be reached.
         return folder ? Json(*folder) : Json(nullptr);
       }},
      {"get_transcript_history", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         return Json(recording::get_transcript_history(*session));
       }},
      {"get_recording_meeting_name", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         auto name = recording::get_recording_meeting_name(*session);
         return name ? Json(*name) : Json(nullptr);
       }},
      {"attempt_device_reconnect", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("deviceName"));
         PELKO_ARG(type, c.text("deviceType"));
         // Reconnecting runs on the application's runtime, so the handle is required. Its absence
         // is reported as no active recording, since without an application none can be running.
         if (!c.app()) return fail(std::string(recording::kRecordingNotActive));
         PELKO_ARG(session, recording_session(c));
         return reply_of(recording::attempt_device_reconnect(c.app()->runtime(), *session, name, type));
       }},
      {"get_reconnection_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         return Json(recording::get_reconnection_status(*session));
       }},
      {"poll_audio_device_events", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         // The page asks for device events by polling. An answer goes to the caller and is not
         // sent to the windows as an event.
         return Json(recording::poll_audio_device_events(*session));
       }},
      {"get_active_audio_output", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // Getting the audio host can itself fail, so it is tested before use. The double
         // dereference further down first opens the outcome and then follows the pointer in it.
         auto host = services->audio_host->get();
         if (!host) return fail(with_cause_shown(Error::wrap(host.error(), "Failed to get audio output info")));
         return reply_of(recording::get_active_audio_output(**host));
       }},
      {"set_audio_backend", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(backend, c.text("backend"));
         return reply_of(recording::set_audio_backend(backend));
       }},
      {"get_available_audio_backends", Mode::Async,
       [](Call&) -> Reply { return recording::get_available_audio_backends(); }},
      {"get_audio_backend_info", Mode::Async, [](Call&) -> Reply { return recording::get_audio_backend_info(); }},
      {"get_current_audio_backend", Mode::Async, [](Call&) -> Reply { return recording::get_current_audio_backend(); }},
  };
}

// The consent question before a recording starts.
recording::ConsentDialog consent_dialog(const framework::AppHandle& app) {
  // Turns the fixed consent texts into the question that authorize_recording_start may ask.
  // Creating it shows no dialog.
  return yes_no_dialog(app, recording::kConsentDialogTitle, recording::kConsentDialogText);
}

// Saving a stopped recording's meeting and closing its completion.
std::vector<Command> recording_save_commands() {
  return {
      {"api_save_transcript", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(title, c.text("meetingTitle"));
         PELKO_ARG(transcripts, c.json_array("transcripts"));
         PELKO_ARG(folder, c.optional_text("folderPath"));
         // The completion token is present when the transcript belongs to a stopped recording.
         // Without it the save is a plain one, and there is no stop to bring to its end.
         PELKO_ARG(completion_token, c.optional_text("completionToken"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(session, recording_session(c));
         const AuthContext ctx = resolve_auth_context();
         // The first answer to a stopped recording's save ends its stop, whether the meeting was stored or
         // not (a locked database included): a failed save then waits for the page's Retry, and the tray
         // offers what it offers when idle.
         auto end_stop = [&, refresh = tray_refresh(c)] {
           // The tray is refreshed only if end_stop says that this call ended the stop. A save
           // without a token, or one whose stop had ended before, leaves the tray as it is.
           if (completion_token && session->completions.end_stop(ctx, *completion_token)) refresh();
         };
         // The state is not read with PELKO_ARG here, because its early return would skip
         // end_stop. With the database unavailable the stop must still be ended before the error
         // is returned, or the tray would go on as if the recording were being saved.
         auto state = app_state(c);
         if (!state) {
           end_stop();
           return std::unexpected(state.error());
         }
         // The title and the transcripts are moved into the request, but the completion token is
         // copied. end_stop refers to the same variable and reads it after the save, so moving it
         // would leave that step with an emptied text.
         auto reply = reply_of(api::api_save_transcript(*(*state)->db_manager->pool(), session->completions, ctx,
                                                        {.meeting_title = std::move(title),
                                                         .transcripts = std::move(transcripts),
                                                         .folder_path_present = folder.has_value(),
                                                         .completion_token = completion_token,
                                                         .auth_token_present = token.has_value()}));
         // This comes after the save and before the return, for a good reply and a failed one
         // alike. Called earlier, it would let the tray show the idle choices while the meeting
         // was still being written.
         end_stop();
         return reply;
       }},
      {"api_get_interrupted_recordings", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         // The pass is copied out in the first part of the condition, so what lock() gave is
         // released before the waiting starts and others can reach the slot meanwhile. valid() is
         // tested because waiting on a handle without a pass behind it is not allowed.
         if (auto pass = *session->unfinished_pass.lock(); pass.valid()) pass.wait();
         const AuthContext ctx = resolve_auth_context();
         // Without the database every unsaved-looking folder is offered.
         std::function<bool(const std::filesystem::path&)> saved;
         // The test for saved folders stays an empty function when the state cannot be had, so the
         // list is still produced. The error is dropped here, unlike in the save row.
         if (auto state = app_state(c)) saved = api::saved_recording_folders(*(*state)->db_manager->pool(), ctx);
         return reply_of(recording::api_get_interrupted_recordings(recording::default_recordings_folder(), ctx,
                                                                   session->completions, session->started_at, saved));
       }},
      {"api_recover_interrupted_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(folder_path, c.text("folderPath"));
         PELKO_ARG(session, recording_session(c));
         // Recovery gets the completions and the tray refresh, as the recording it brings back is
         // a completion again and changes what the tray can offer. The folder given by the page is
         // passed along with the recordings folder, so the function can compare the two.
         return reply_of(recording::api_recover_interrupted_recording(session->completions,
                                                                      recording::default_recordings_folder(),
                                                                      resolve_auth_context(), folder_path,
                                                                      tray_refresh(c)));
       }},
      {"api_delete_interrupted_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(folder_path, c.text("folderPath"));
         PELKO_ARG(session, recording_session(c));
         // The start's pass may be joining this folder's audio: it ends first.
         if (auto pass = *session->unfinished_pass.lock(); pass.valid()) pass.wait();
         const AuthContext ctx = resolve_auth_context();
         std::function<bool(const std::filesystem::path&)> saved;
         // The deletion uses the same saved test, start time and recordings folder as the listing.
         // The function can so apply the same judgement as the list the page showed, instead of
         // relying on the path it was sent.
         if (auto state = app_state(c)) saved = api::saved_recording_folders(*(*state)->db_manager->pool(), ctx);
         return reply_of(recording::api_delete_interrupted_recording(recording::default_recordings_folder(), ctx,
                                                                     session->completions, session->started_at,
                                                                     saved, folder_path));
       }},
      {"api_get_pending_recording_post_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         // The context goes along with the completions, so the pending ones can be limited to
         // those of the present workspace.
         return reply_of(recording::api_get_pending_recording_post_processing(session->completions, resolve_auth_context()));
       }},
      {"api_acknowledge_recording_post_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(completion_token, c.text("completionToken"));
         PELKO_ARG(session, recording_session(c));
         // Acknowledging and abandoning need a completion token, where saving accepts none. Both
         // get the tray refresh as a callable, so it can be run when the completion has been
         // closed and left out when nothing changed.
         return reply_of(recording::api_acknowledge_recording_post_processing(
             session->completions, resolve_auth_context(), completion_token, tray_refresh(c)));
       }},
      {"api_abandon_recording_post_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(completion_token, c.text("completionToken"));
         PELKO_ARG(session, recording_session(c));
         // Giving up a completion is put to the user first: the question is passed as a callable,
         // with its own texts, and asked by the function at the moment it needs the answer.
         return reply_of(recording::api_abandon_recording_post_processing(
             session->completions, resolve_auth_context(), completion_token,
             yes_no_dialog(c.app(), recording::kUnlockDialogTitle, recording::kUnlockDialogText), tray_refresh(c)));
       }},
  };
}

// The application's analytics slot, or the dispatch error naming the services.
Arg<std::shared_ptr<analytics::AnalyticsSlot>> analytics_slot(const Call& c) {
  // The rows below take this slot and nothing else from the services. Being a shared pointer, it
  // stays valid for a row even if the services are released while it runs.
  auto services = c.services();
  if (!services) return std::unexpected(services.error());
  return (*services)->analytics;
}

// The analytics commands: opt-in and opt-out, identity and sessions, and the
// events. Each answers at once; sending is the capture client's.
std::vector<Command> analytics_commands() {
  using namespace analytics;
  // The list is kept in a variable instead of being returned directly, because the rows for plain
  // events are added to it afterwards.
  std::vector<Command> t = {
      {"init_analytics", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         // Starting analytics has no outcome to report: the answer is null whether or not it was
         // on before. A page that wants to know asks is_analytics_enabled.
         slot->init();
         return nullptr;
       }},
      {"disable_analytics", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         slot->disable();
         return nullptr;
       }},
      {"is_analytics_enabled", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         return is_analytics_enabled(*slot);
       }},
      {"is_analytics_session_active", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         return is_analytics_session_active(*slot);
       }},
      {"identify_user", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(user, c.text("userId"));
         PELKO_ARG(properties, c.optional_text_object("properties"));
         PELKO_ARG(slot, analytics_slot(c));
         // Missing properties are replaced by an empty set, so leaving them out and sending {}
         // have the same effect. A value of another type is still refused by the reader above.
         return reply_of(identify_user(*slot, user, properties.value_or(Properties{})));
       }},
      {"start_analytics_session", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(user, c.text("userId"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(start_analytics_session(*slot, user));
       }},
      {"end_analytics_session", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(end_analytics_session(*slot));
       }},
      {"track_event", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(event, c.text("eventName"));
         PELKO_ARG(properties, c.optional_text_object("properties"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_event(*slot, event, properties.value_or(Properties{})));
       }},
      {"track_feature_used", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(feature, c.text("featureName"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_feature_used(*slot, feature));
       }},
      {"track_settings_changed", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(setting, c.text("settingType"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_settings_changed(*slot, setting));
       }},
      {"track_recording_stopped", Mode::Async,
       [](Call& c) -> Reply {
         // A duration that is not known stays empty here and is not sent as zero, which would look
         // like a recording of no length.
         PELKO_ARG(duration, c.optional_u64("durationSeconds"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_recording_stopped(*slot, duration));
       }},
      {"track_custom_prompt_used", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(length, c.u64("promptLength"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_custom_prompt_used(*slot, length));
       }},
      {"track_summary_regenerated", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_summary_regenerated(*slot, provider, model));
       }},
      {"track_model_changed", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(old_provider, c.text("oldProvider"));
         PELKO_ARG(old_model, c.text("oldModel"));
         PELKO_ARG(new_provider, c.text("newProvider"));
         PELKO_ARG(new_model, c.text("newModel"));
         PELKO_ARG(slot, analytics_slot(c));
         // The four texts fill the structure by position: old provider, old model, new provider,
         // new model. They have the same type, so a swapped pair would compile and silently report
         // the change the wrong way round.
         return reply_of(track_model_changed(*slot, {old_provider, old_model, new_provider, new_model}));
       }},
      {"track_summary_generation_started", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(length, c.u64("transcriptLength"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_summary_generation_started(*slot, provider, model, length));
       }},
      {"track_summary_generation_completed", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(provider, c.text("modelProvider"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(success, c.boolean("success"));
         PELKO_ARG(duration, c.optional_u64("durationSeconds"));
         PELKO_ARG(slot, analytics_slot(c));
         return reply_of(track_summary_generation_completed(*slot, provider, model, success, duration));
       }},
      {"track_meeting_ended", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(transcription_provider, c.text("transcriptionProvider"));
         PELKO_ARG(transcription_model, c.text("transcriptionModel"));
         PELKO_ARG(summary_provider, c.text("summaryProvider"));
         PELKO_ARG(summary_model, c.text("summaryModel"));
         // Only the total may be missing; the active and the paused time are required numbers. The
         // total is therefore not calculated from the other two when it is left out.
         PELKO_ARG(total, c.optional_number("totalDurationSeconds"));
         PELKO_ARG(active, c.number("activeDurationSeconds"));
         PELKO_ARG(pause, c.number("pauseDurationSeconds"));
         PELKO_ARG(microphone, c.text("microphoneDeviceType"));
         PELKO_ARG(system_audio, c.text("systemAudioDeviceType"));
         PELKO_ARG(chunks, c.u64("chunksProcessed"));
         PELKO_ARG(segments, c.u64("transcriptSegmentsCount"));
         PELKO_ARG(fatal, c.boolean("hadFatalError"));
         PELKO_ARG(slot, analytics_slot(c));
         // The structure has several neighbouring fields of the same type, so they are filled by
         // name. Designated initialisers must follow the order of the declaration, which matters
         // when a field is added.
         return reply_of(track_meeting_ended(*slot, {.transcription_provider = transcription_provider,
                                                     .transcription_model = transcription_model,
                                                     .summary_provider = summary_provider,
                                                     .summary_model = summary_model,
                                                     .total_duration_seconds = total,
                                                     .active_duration_seconds = active,
                                                     .pause_duration_seconds = pause,
                                                     .microphone_device_type = microphone,
                                                     .system_audio_device_type = system_audio,
                                                     .chunks_processed = chunks,
                                                     .transcript_segments_count = segments,
                                                     .had_fatal_error = fatal}));
       }},
  };
  // The commands that send one named event without properties.
  constexpr std::pair<std::string_view, std::string_view> kPlainEvents[] = {
      {"track_meeting_started", "meeting_started"},
      {"track_recording_started", "recording_started"},
      {"track_meeting_deleted", "meeting_deleted"},
      {"track_analytics_transparency_viewed", "analytics_transparency_viewed"},
      {"track_analytics_enabled", "analytics_enabled"},
      {"track_analytics_disabled", "analytics_disabled"},
      {"track_daily_active_user", "daily_active_user"},
      {"track_user_first_launch", "user_first_launch"},
  };
  // Each pair becomes a row of its own: the page calls track_meeting_started, for example, and the
  // event sent is meeting_started. The array is a local, but its views point at string literals,
  // so the names and the events remain valid after this function has returned.
  for (const auto& [name, event] : kPlainEvents) {
    // The event is captured by value, as the loop variable is gone when the row runs. Capturing it
    // by reference would leave every one of these rows with a dangling name.
    t.push_back({name, Mode::Async, [event](Call& c) -> Reply {
                   PELKO_ARG(slot, analytics_slot(c));
                   return reply_of(track_event(*slot, event));
                 }});
  }
  return t;
}

// The built-in models: list, inspect, pick, recommend, download, cancel, delete.
std::vector<Command> builtin_ai_commands() {
  using namespace builtin_ai;
  return {
      {"builtin_ai_cancel_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         // Cancelling also gets an emitter, so the windows that follow the download through events
         // can be told of its end and not only the page that made the call.
         return reply_of(builtin_ai_cancel_download(*builtin->models, emitter_of(c), name));
       }},
      {"builtin_ai_delete_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_delete_model(*builtin->models, name));
       }},
      {"builtin_ai_download_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         // The emitter holds the application weakly, so a long download does not by itself keep it
         // from closing.
         return reply_of(builtin_ai_download_model(*builtin->models, emitter_of(c), name));
       }},
      {"builtin_ai_get_available_summary_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(builtin, builtin_ai_of(c));
         // The function looks only at the models' own state. Unlike the recommendation below, it
         // does not ask how much memory the machine has.
         return reply_of(builtin_ai_get_available_summary_model(*builtin->models));
       }},
      {"builtin_ai_get_model_info", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_get_model_info(*builtin->models, name));
       }},
      {"builtin_ai_get_recommended_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         // The memory comes from the monitor of the parallel processing state. Its figure is in MB
         // and is shifted left by 20 bits to give bytes: 16384 MB becomes 17179869184 bytes, above
         // the threshold, which at 14336 MB is 15032385536 bytes.
         auto resources = state->system_monitor->get_system_resources();
         if (!resources) return std::unexpected(resources.error());
         // Whole MB lose nothing here: the 14 GiB threshold is a whole number of them.
         return reply_of(builtin_ai_get_recommended_model(resources->total_memory_mb << 20));
       }},
      {"builtin_ai_is_model_ready", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(refresh, c.optional_boolean("refresh"));
         PELKO_ARG(builtin, builtin_ai_of(c));
         // Without the argument no refresh is asked for. The onboarding passes true for the same
         // parameter, because it must know what is on the disk at that moment.
         return reply_of(builtin_ai_is_model_ready(*builtin->models, name, refresh.value_or(false)));
       }},
      {"builtin_ai_list_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(builtin, builtin_ai_of(c));
         return reply_of(builtin_ai_list_models(*builtin->models));
       }},
  };
}

// Joins the rows written here with those of the group functions above and sorts the whole. A
// command becomes callable by being in one of these lists, so a new group function also needs its
// line at the end.
std::vector<Command> build_table() {
  // A braced list hands its elements out as constants, so these rows are copied into the vector. A
  // command must therefore stay copyable, and so must whatever a body captures.
  std::vector<Command> t = {
      {"api_get_current_workspace_id", Mode::Sync, [](Call&) -> Reply { return resolve_auth_context().tenant_id; }},
      {"hide_console", Mode::Sync,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The console object belongs to the services and is shared by the three console rows, so
         // toggling knows what showing and hiding did.
         return reply_of(shell::hide_console(*services->console));
       }},
      {"show_console", Mode::Sync,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(shell::show_console(*services->console));
       }},
      {"toggle_console", Mode::Sync,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(shell::toggle_console(*services->console));
       }},
      {"set_language_preference", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(language, c.name("language"));
         PELKO_ARG(services, c.services());
         // The preference is stored in the services, where the whisper rows and the parallel
         // transcriber read it at the time they need it. Models that are already loaded are not
         // touched by this row.
         return reply_of(services->language->set(std::move(language)));
       }},
      {"check_first_launch", Mode::Async,
       [](Call& c) -> Reply {
         // The data folder can only be found through the application, so its absence is reported
         // with the same wording as a failed lookup.
         if (!c.app()) return fail("failed to get app data dir");
         auto folder = shell::app_data_folder(*c.app());
         // The wrapping puts what was being attempted in front of the reason, and with_cause_shown
         // makes both visible in one message for the page.
         if (!folder) return fail(with_cause_shown(Error::wrap(std::move(folder.error()), "failed to get app data dir")));
         auto first = database::check_first_launch(*folder);
         if (!first) return fail(with_cause_shown(first.error()));
         return *first;
       }},
      {"get_database_directory", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return fail("Failed to get app data dir: no application handle");
         auto folder = shell::app_data_folder(*c.app());
         if (!folder) return fail(with_cause_shown(Error::wrap(std::move(folder.error()), "Failed to get app data dir")));
         return database::get_database_directory(*folder);
       }},
      {"get_db_encryption_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, c.state<database::AppState>("state"));
         return database::get_db_encryption_status(*state);
       }},
      {"initialize_fresh_database", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         database::FreshDatabaseOptions fresh;
         // The credential store is lent as a plain pointer for the creation of the database. The
         // services own it and stay in scope here until the call has returned.
         fresh.manager.credentials = services->credentials.get();
         // This row does not ask for the database state, because it is the one that is to bring
         // the database into being. Requiring the state would refuse the command in the very
         // situation it is for.
         if (auto r = shell::initialize_fresh_database(c.app(), fresh); !r) return fail(with_cause_shown(r.error()));
         return nullptr;
       }},
      {"open_database_folder", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return fail("Failed to get app data dir: no application handle");
         if (auto r = shell::open_database_folder(*c.app()); !r) return fail(with_cause_shown(r.error()));
         return nullptr;
       }},
      {"api_list_templates", Mode::Async,
       [](Call& c) -> Reply { return summary::templates::api_list_templates(shell::template_folders(c.app())); }},
      {"api_get_template_details", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("templateId"));
         // The folders are worked out anew for each call from the application handle, so the
         // listing and the details look in the same places.
         auto details = summary::templates::api_get_template_details(id, shell::template_folders(c.app()));
         return reply_of(std::move(details));
       }},
      {"api_validate_template", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(text, c.text("templateJson"));
         // The template is checked as text and needs no folder or database, so it can be tested
         // before it has been saved anywhere.
         return reply_of(summary::templates::api_validate_template(text));
       }},
      {"authorize_recording_start", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, c.state<recording::RecordingConsentTicketState>("state"));
         // The consent state given here is the same kind the start commands ask for under
         // "consent_state". The dialog and the context are passed along, so the decision and the
         // resulting ticket are made inside the function.
         return reply_of(recording::authorize_recording_start(*state, consent_dialog(c.app()), resolve_auth_context()));
       }},
      {"get_audio_devices", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto host = services->audio_host->get();
         if (!host) return fail(with_cause_shown(Error::wrap(host.error(), "Failed to list audio devices")));
         // The explicit array makes a machine without devices answer [] and not null.
         Json devices = Json::array();
         for (const auto& d : audio::list_audio_devices(**host)) devices.push_back(audio::to_json(d));
         return devices;
       }},
      {"list_system_audio_devices_command", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto host = services->audio_host->get();
         // A host that cannot be opened and a list that cannot be read are brought into one
         // outcome. The single check below then gives both the same leading message with their own
         // cause behind it.
         auto names = host ? audio::list_system_audio_devices(**host) : std::unexpected(host.error());
         if (!names) return fail(with_cause_shown(Error::wrap(names.error(), "Failed to list system audio devices")));
         return *names;
       }},
      {"start_audio_level_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(names, c.text_array("deviceNames"));
         // The handle is needed twice below, for the runtime and for the events, so it is tested
         // before the monitor is touched.
         if (!c.app()) return fail("Failed to start audio level monitoring: no application handle");
         PELKO_ARG(services, c.services());
         std::weak_ptr<framework::App> app = c.app();
         // The monitor receives its own share of the runtime and the list of device names, both of
         // which it needs after this row has answered. The levels reach the page as events and not
         // through this reply.
         services->levels->start(c.app()->runtime().shared_from_this(), std::move(names),
                                 [app](const nlohmann::ordered_json& payload) {
                                   auto a = app.lock();
                                   // The return value tells the monitor whether the levels could
                                   // be delivered: false once the application is gone, true after
                                   // an event was sent. The weak handle is what makes that first
                                   // case possible.
                                   if (!a) return false;
                                   a->emit("audio-levels", payload);
                                   return true;
                                 });
         return nullptr;
       }},
      {"stop_audio_level_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // Stopping has no argument and no outcome: it concerns the one monitor in the services,
         // whichever devices it was started with.
         services->levels->stop();
         return nullptr;
       }},
      {"is_audio_level_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return services->levels->active();
       }},
      {"trigger_microphone_permission", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto host = services->audio_host->get();
         // A host that cannot be opened is answered with false and not with an error. The order
         // matters, since the right side dereferences the host and runs only when there is one.
         return host && audio::trigger_audio_permission(**host);
       }},
      {"trigger_system_audio_permission_command", Mode::Async,
       [](Call&) -> Reply { return audio::trigger_system_audio_permission(); }},
      {"request_screen_recording_permission_command", Mode::Async, [](Call&) -> Reply { return nullptr; }},
      {"check_screen_recording_permission_command", Mode::Async,
       [](Call&) -> Reply { return audio::check_screen_recording_permission(); }},
      {"check_system_audio_permissions_command", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto host = services->audio_host->get();
         // As with the microphone, the page gets a plain yes or no here. The reason why a host
         // could not be opened is not passed on.
         return host && audio::check_system_audio_permissions(**host);
       }},
      {"start_system_audio_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(services->system_audio->start());
       }},
      {"stop_system_audio_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(services->system_audio->stop());
       }},
      {"get_system_audio_monitoring_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The state is read from the same object that the start and stop rows act on, so the
         // answer covers monitoring begun by any window.
         return services->system_audio->active();
       }},
      {"get_transcription_status", Mode::Sync,
       [](Call&) -> Reply { return Json(transcription::get_transcription_status()); }},
      {"whisper_init", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_init(*services->whisper));
       }},
      {"whisper_get_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The whisper rows work on one slot in the services, which is how a model loaded by one
         // command is found by the next. The slot is passed rather than an engine, so the
         // functions can deal with an engine that has not been set up.
         return reply_of(whisper_engine::whisper_get_available_models(*services->whisper));
       }},
      {"whisper_has_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_has_available_models(*services->whisper));
       }},
      {"whisper_load_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // The name is copied from the argument before the slot is touched. Loading can take long,
         // so the emitter is given along for reports to the windows.
         return reply_of(whisper_engine::whisper_load_model(*services->whisper, emitter_of(c), name));
       }},
      {"whisper_validate_model_ready", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_validate_model_ready(*services->whisper));
       }},
      {"whisper_transcribe_audio", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(samples, c.f32_array("audioData"));
         PELKO_ARG(services, c.services());
         // The language is read from the preference at this moment and passed as a value. A change
         // made while the transcription runs affects the next call only.
         return reply_of(
             whisper_engine::whisper_transcribe_audio(*services->whisper, samples, services->language->get()));
       }},
      {"whisper_download_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_download_model(*services->whisper, emitter_of(c), name));
       }},
      {"whisper_cancel_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // No emitter is passed here, in contrast to the cancel row of the Parakeet engine, so the
         // page learns of the cancellation from the reply.
         return reply_of(whisper_engine::whisper_cancel_download(*services->whisper, name));
       }},
      {"whisper_delete_corrupted_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_delete_corrupted_model(*services->whisper, name));
       }},
      {"whisper_get_models_directory", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_get_models_directory(*services->whisper));
       }},
      {"whisper_is_model_loaded", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_is_model_loaded(*services->whisper));
       }},
      {"whisper_get_current_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto name = whisper_engine::whisper_get_current_model(*services->whisper);
         return reply_of(std::move(name));
       }},
      {"get_system_resources", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         // The three resource rows read the monitor that belongs to the parallel processing state,
         // so its figures and the worker count derive from one source.
         return reply_of(whisper_engine::get_system_resources(*state->system_monitor));
       }},
      {"check_resource_constraints", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(whisper_engine::check_resource_constraints(*state->system_monitor));
       }},
      {"calculate_optimal_workers", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(whisper_engine::calculate_optimal_workers(*state->system_monitor));
       }},
      {"open_models_folder", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The opener for the file manager is given as an argument, so the function can find the
         // folder first and then open it.
         return reply_of(whisper_engine::open_models_folder(*services->whisper, common::file_manager_opener()));
       }},
      {"get_recording_preferences", Mode::Async,
       [](Call& c) -> Reply {
         // Without an application there is no file to read, and the defaults are a truthful
         // answer. Saving below treats the same situation as an error, because there the user's
         // change would be lost.
         if (!c.app()) return recording::to_json(recording::default_recording_preferences());
         // A damaged file is refused, not read back as the defaults: the page
         // then says the preferences cannot be changed, and the file stays.
         auto p = recording::read_recording_preferences(c.app()->config_dir());
         if (!p) return fail(with_cause_shown(p.error()));
         return recording::to_json(*p);
       }},
      {"set_recording_preferences", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(value, c.any("preferences"));
         auto preferences = recording::recording_preferences_from_json(value);
         // The reader's long message is part of the refusal, so the page can show which preference
         // was wrong. Nothing has been written at this point.
         if (!preferences) return std::unexpected(c.invalid("preferences", preferences.error().long_form()));
         // Both device names are checked before the save, so one that exceeds the bound refuses
         // the whole set and the file keeps its former content. A device that was not chosen is
         // skipped, as an empty optional is a valid preference.
         for (const auto& device : {preferences->preferred_mic_device, preferences->preferred_system_device}) {
           if (!device) continue;
           if (auto bounded = c.within_bound("deviceName", *device); !bounded) return std::unexpected(bounded.error());
         }
         if (!c.app()) return fail("Failed to save recording preferences: no application handle");
         // Saving replaces nothing in a running recording from here: the row writes to the config
         // folder and answers null when that has succeeded.
         if (auto r = recording::save_recording_preferences(c.app()->config_dir(), *preferences); !r)
           return fail(with_cause_shown(Error::wrap(r.error(), "Failed to save recording preferences")));
         return nullptr;
       }},
      {"get_default_recordings_folder_path", Mode::Async,
       [](Call&) -> Reply { return recording::default_recordings_folder().string(); }},
      {"select_recording_folder", Mode::Async,
       [](Call&) -> Reply {
         // Recordings always go below the managed root: there is nothing to pick.
         log::Logger("app_lib::audio::recording_preferences")
             .warn("Folder selection not yet implemented - using dialog plugin");
         return nullptr;
       }},
      {"open_recordings_folder", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return fail("Failed to create directory: no application handle");
         // The config folder is passed and not the recordings folder, so the function can take the
         // preferences into account when it finds and creates the folder.
         if (auto r = recording::open_recordings_folder(c.app()->config_dir()); !r) return fail(with_cause_shown(r.error()));
         return nullptr;
       }},
      // Parakeet engine.
      {"parakeet_init", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The Parakeet rows mirror those for whisper but work on a slot of their own, so the two
         // engines are set up and loaded independently.
         return reply_of(parakeet_engine::parakeet_init(*services->parakeet));
       }},
      {"parakeet_get_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_get_available_models(*services->parakeet));
       }},
      {"parakeet_has_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // complete_onboarding asks this same function, so the page and the onboarding judge the
         // presence of a model alike.
         return reply_of(parakeet_engine::parakeet_has_available_models(*services->parakeet));
       }},
      {"parakeet_validate_model_ready", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_validate_model_ready(*services->parakeet));
       }},
      {"parakeet_load_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_load_model(*services->parakeet, emitter_of(c), name));
       }},
      {"parakeet_transcribe_audio", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(samples, c.f32_array("audioData"));
         PELKO_ARG(services, c.services());
         // The samples are moved in, which avoids copying a long recording. No language is passed,
         // unlike in the whisper row, so the language preference has no effect here.
         return reply_of(parakeet_engine::parakeet_transcribe_audio(*services->parakeet, std::move(samples)));
       }},
      {"parakeet_download_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // The tray refresh goes along as a callable, for the function to use when the set of
         // models changes. The whisper download has no such argument.
         return reply_of(
             parakeet_engine::parakeet_download_model(*services->parakeet, emitter_of(c), name, tray_refresh(c)));
       }},
      {"parakeet_retry_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // A retry takes the same arguments as a first download, and the page has to name the
         // model again: the row keeps nothing from the failed attempt.
         return reply_of(
             parakeet_engine::parakeet_retry_download(*services->parakeet, emitter_of(c), name, tray_refresh(c)));
       }},
      {"parakeet_cancel_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // The emitter allows the windows showing the progress to be told that it has ended.
         return reply_of(parakeet_engine::parakeet_cancel_download(*services->parakeet, emitter_of(c), name));
       }},
      {"parakeet_delete_corrupted_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_delete_corrupted_model(*services->parakeet, name));
       }},
      {"parakeet_get_models_directory", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_get_models_directory(*services->parakeet));
       }},
      {"parakeet_is_model_loaded", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // Asking whether a model is loaded is a separate query from asking whether one is on the
         // disk, and the page needs both to know if it has to load or to download.
         return reply_of(parakeet_engine::parakeet_is_model_loaded(*services->parakeet));
       }},
      {"parakeet_get_current_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto name = parakeet_engine::parakeet_get_current_model(*services->parakeet);
         return reply_of(std::move(name));
       }},
      {"open_parakeet_models_folder", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::open_parakeet_models_folder(*services->parakeet, common::file_manager_opener()));
       }},
  };
  // The temporary list lives until its loop ends, and its elements are not constant, so each row
  // can be moved instead of copied. The order of these lines has no effect on the result because
  // of the sort that follows.
  for (auto& command : meeting_commands()) t.push_back(std::move(command));
  for (auto& command : summary_language_commands()) t.push_back(std::move(command));
  for (auto& command : recording_save_commands()) t.push_back(std::move(command));
  for (auto& command : parallel_processing_commands()) t.push_back(std::move(command));
  for (auto& command : ollama_commands()) t.push_back(std::move(command));
  for (auto& command : recording_commands()) t.push_back(std::move(command));
  for (auto& command : recording_control_commands()) t.push_back(std::move(command));
  for (auto& command : summary_process_commands()) t.push_back(std::move(command));
  for (auto& command : ask_commands()) t.push_back(std::move(command));
  for (auto& command : builtin_ai_commands()) t.push_back(std::move(command));
  for (auto& command : summary_review_commands()) t.push_back(std::move(command));
  for (auto& command : model_list_commands()) t.push_back(std::move(command));
  for (auto& command : settings_commands()) t.push_back(std::move(command));
  for (auto& command : diarization_commands()) t.push_back(std::move(command));
  for (auto& command : analytics_commands()) t.push_back(std::move(command));
  for (auto& command : learning_commands()) t.push_back(std::move(command));
  for (auto& command : notification_commands()) t.push_back(std::move(command));
  // The names are compared byte by byte, so start_recording comes before
  // start_recording_with_devices, being its beginning. The sort must come after the last group has
  // been added. Names have to be unique: two rows of one name would both remain, in an order that
  // std::sort does not fix.
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}

}  // namespace

// The span gives a view of constant rows, without ownership, so callers cannot change or reorder
// the table.
std::span<const Command> command_table() {
  // The table is built on the first call and then kept until the program ends, which keeps the
  // returned span valid. The initialisation of a local static runs once even if several threads
  // arrive together; the others wait until it is finished.
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace pelko::commands
