// The summary commands: the summary process, questions about a meeting, the review of
// drafts, summary languages and templates.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/commands/rows.hpp"
#include "ask/commands.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "learning/llm_miner.hpp"
#include "learning/miner.hpp"
#include "platform/base/log.hpp"
#include "recording/files/managed_folders.hpp"
#include "shell/database_folder.hpp"
#include "shell/database_setup.hpp"
#include "shell/services.hpp"
#include "summary/language/commands.hpp"
#include "summary/review/commands.hpp"
#include "summary/service/commands.hpp"
#include "summary/service/provider_config.hpp"
#include "summary/templates/commands.hpp"

namespace pelko::commands {
namespace {

// The summary process commands: start a meeting's summary in the background,
// cancel it, and read where it stands.
std::vector<Command> summary_process_commands() {
  return {
      {"api_process_transcript", Mode::Async,
       [](Call& c) -> Reply {
         // The request starts out empty and is filled only after the arguments and the workspace
         // have been read, so an argument error cannot leave a half-filled request in use.
         summary::ProcessTranscriptRequest request;
         PELKO_ARG(text, c.text("text"));
         PELKO_ARG(model, c.text("model"));
         PELKO_ARG(model_name, c.text("modelName"));
         PELKO_ARG(meeting_id, c.optional_text("meetingId"));
         PELKO_ARG(chunk_size, c.optional_count32("chunkSize", "The chunk size"));
         PELKO_ARG(overlap, c.optional_count32("overlap", "The overlap"));
         PELKO_ARG(custom_prompt, c.optional_text("customPrompt"));
         PELKO_ARG(template_id, c.optional_text("templateId"));
         PELKO_ARG(language, c.optional_text("summaryLanguage"));
         // Every run is a structured one; the flag is checked and then has no effect.
         PELKO_ARG(structured, c.optional_boolean("structured"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         (void)structured;
         (void)token;
         // From here on the request owns the strings. The locals are moved from, and the request
         // itself is moved into the service call below.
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
         // The function owns a copy of the application handle, so the runtime stays reachable for
         // as long as the service keeps the function, even after this handler has returned.
         auto spawn = [app = c.app()](std::function<void()> task) { app->runtime().spawn(std::move(task)); };
         // The service gets the shared run registry that api_cancel_summary also uses, which is
         // how a later cancel finds this run. The generator is passed as a raw pointer and stays
         // owned by the services.
         return reply_of(summary::api_process_transcript(ws.state->db_manager->pool(), ws.context,
                                                         std::move(request), services->summary_runs,
                                                         services->summary_generation.get(), spawn,
                                                         services->summary_time_limit));
       }},
      {"api_cancel_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         PELKO_ARG(services, c.services());
         // This must be the same registry that the start command was given: the meeting id is the
         // only link between the two calls.
         return reply_of(summary::api_cancel_summary(ws.pool, ws.context, *services->summary_runs, id));
       }},
      {"api_get_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         (void)token;
         // Only the pool is passed, not the run registry, so the standing of a summary is read
         // from the database and can be asked for when no run is active.
         return reply_of(summary::api_get_summary(ws.pool, ws.context, id));
       }},
      {"api_save_meeting_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("meetingId"));
         // Any JSON value is accepted as the summary here; its shape is left to the service call.
         PELKO_ARG(document, c.any("summary"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(ws, c.workspace());
         (void)token;
         return reply_of(
             summary::api_save_meeting_summary(ws.pool, ws.context, id, document));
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
         PELKO_ARG(ws, c.workspace());
         // Without a data folder only the built-in model fails, inside its call.
         std::optional<std::filesystem::path> data_dir;
         if (c.app()) {
           // A failed folder lookup is deliberately not returned as an error: data_dir stays empty
           // and the question goes on, because other providers do not need the folder.
           if (auto dir = shell::app_data_folder(*c.app())) data_dir = std::move(*dir);
         }
         // This captures the workspace by reference, so it may be called only while the handler is
         // still running. The background miner further down cannot use such a closure and owns its
         // state instead.
         auto resolve = [&](std::string_view name, std::string_view model) {
           return summary::resolve_provider_config(*ws.state, ws.context, name, model);
         };
         // The resolver turns the provider and model names into a configuration when the service
         // asks for it, so a resolving error arises inside the call and comes back through its
         // result.
         return reply_of(ask::api_ask_meeting(ws.pool, ws.context,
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
  // The bundle is used from a background task, after the command that led to it has returned. Both
  // callbacks therefore own what they use and hold no reference to the Call or the workspace.
  learning::LlmMiningServices services;
  services.runs = std::move(runs);
  // The shared pointer moved into the callback keeps the application state, and with it the
  // database manager, alive for as long as the miner may resolve a provider.
  services.resolve_provider = [state = std::move(state)](const AuthContext& ctx, const std::string& provider,
                                                         const std::string& model) {
    return summary::resolve_provider_config(*state, ctx, provider, model);
  };
  // The folder and the client settings are fixed when the bundle is built, so the completions of
  // one mining run share the same values. Only the configuration and the two prompts vary from
  // call to call.
  services.complete = [data_dir = std::move(data_dir), settings = std::move(settings)](
                          const llm::ProviderConfig& config, const std::string& system,
                          const std::string& user) -> Result<std::string> {
    auto reply = llm::complete_with_provider_config(config, system, user, data_dir, settings);
    // Only the message text of the chat error is carried over, since the miner expects a plain
    // Result and not the error type of the language model client.
    if (!reply) return fail(reply.error().message());
    return std::move(*reply);
  };
  return services;
}

// What an approval sets off once it is committed: the deterministic mining
// pass, awaited, then the model-assisted one as a task of its own.
summary::review::ApprovalFollowUp approval_follow_up(const Call& c, const std::shared_ptr<database::AppState>& state) {
  // Nothing is mined here. This only prepares two callbacks, and the approval decides when to call
  // them, so creating the follow-up has no effect if the approval fails.
  summary::review::ApprovalFollowUp follow_up;
  // The callback keeps its own pool handle and receives the access context when it is called. Its
  // result goes back to the approval, unlike that of the model-assisted pass, which is only
  // logged.
  follow_up.mine_rules = [pool = state->db_manager->pool()](const AuthContext& ctx) {
    return learning::mine_learned_rules(*pool, ctx);
  };
  auto services = c.services();
  // Approvals normally share the services' run registry. If the services are unavailable, a new
  // registry known only to this follow-up takes its place, so the approval can still go ahead.
  auto runs = services ? (*services)->llm_mining : std::make_shared<learning::LlmMiningRuns>();
  // The client settings are read now because the callback has no access to the Call later. The
  // application is held weakly, so a pending follow-up does not prolong its life.
  follow_up.start_model_mining = [app = std::weak_ptr<framework::App>(c.app()), state, runs,
                                  settings = llm_settings_of(c)](AuthContext ctx) {
    auto a = app.lock();
    // Without the application there is no runtime for the task, so the mining is skipped without
    // an error.
    if (!a) return;
    std::optional<std::filesystem::path> data_dir;
    // The folder is looked up when mining starts. If that fails, the task still runs with an empty
    // folder, which matters only to the built-in model.
    if (auto dir = shell::app_data_folder(*a)) data_dir = std::move(*dir);
    // The task owns copies or moved values of all it needs, because this callback and the command
    // around it may be finished before the task runs. Holding the state also keeps the pool usable
    // until the mining ends.
    a->runtime().spawn([state, runs, data_dir = std::move(data_dir), ctx = std::move(ctx), settings] {
      auto services = llm_mining_services(state, data_dir, runs, settings);
      // The error ends in the log because the approval is already committed and its caller no
      // longer waits for this task.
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
  // Builds a handler for block changes that need only the meeting and the block id, which fits
  // approving and restoring. Editing and rejecting take a further argument and are written out in
  // the table. The change is captured by value because the handler outlives this factory.
  auto block = [](auto change) {
    return [change](Call& c) -> Reply {
      PELKO_ARG(meeting, c.text("meetingId"));
      PELKO_ARG(block_id, c.text("blockId"));
      PELKO_ARG(ws, c.workspace());
      return reply_of(change(ws.pool, ws.context, meeting, block_id));
    };
  };
  // The same idea for action items, which are addressed by their own id without the meeting. For
  // example, item(review::api_approve_action_item) yields a handler that reads itemId and passes
  // it to that function.
  auto item = [](auto change) {
    return [change](Call& c) -> Reply {
      PELKO_ARG(id, c.text("itemId"));
      PELKO_ARG(ws, c.workspace());
      return reply_of(change(ws.pool, ws.context, id));
    };
  };
  return {
      {"api_get_summary_draft", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(review::api_get_summary_draft(ws.pool, ws.context, meeting));
       }},
      {"api_edit_summary_block", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(block_id, c.text("blockId"));
         PELKO_ARG(content, c.text("content"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(review::api_edit_summary_block(ws.pool, ws.context, meeting,
                                                        block_id, content));
       }},
      {"api_approve_summary_block", Mode::Async, block(review::api_approve_summary_block)},
      {"api_reject_summary_block", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(block_id, c.text("blockId"));
         // The reason is optional, so a rejection without one is passed on and not refused here.
         PELKO_ARG(reason, c.optional_text("reason"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(review::api_reject_summary_block(ws.pool, ws.context, meeting,
                                                          block_id, reason));
       }},
      {"api_restore_summary_block", Mode::Async, block(review::api_restore_summary_block)},
      {"api_approve_summary", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(meeting, c.text("meetingId"));
         PELKO_ARG(ws, c.workspace());
         // The follow-up is built before the approval starts and passed in with it, so the
         // approval can run the callbacks at the right moment after its commit.
         return reply_of(review::api_approve_summary(ws.pool, ws.context, meeting,
                                                     approval_follow_up(c, ws.state)));
       }},
      {"api_list_approved_action_items", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(limit, c.optional_u32("limit"));
         PELKO_ARG(offset, c.optional_u32("offset"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(review::api_list_approved_action_items(ws.pool, ws.context,
                                                                limit, offset));
       }},
      {"api_get_open_action_items", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(limit, c.optional_count("limit", "The limit"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(review::api_get_open_action_items(ws.pool, ws.context, limit));
       }},
      {"api_approve_action_item", Mode::Async, item(review::api_approve_action_item)},
      {"api_reject_action_item", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("itemId"));
         PELKO_ARG(reason, c.optional_text("reason"));
         PELKO_ARG(ws, c.workspace());
         return reply_of(review::api_reject_action_item(ws.pool, ws.context, id, reason));
       }},
      {"api_restore_action_item", Mode::Async, item(review::api_restore_action_item)},
      {"api_edit_action_item", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("itemId"));
         PELKO_ARG(req, c.any("req"));
         auto request = database::repositories::EditActionItemRequest::from_json(req);
         // Decoding is done by hand here so that the long form of the error can be attached to the
         // req argument. It comes before the workspace lookup, and past this line the request is
         // known to hold a value.
         if (!request) return std::unexpected(c.invalid("req", request.error().long_form()));
         PELKO_ARG(ws, c.workspace());
         return reply_of(
             review::api_edit_action_item(ws.pool, ws.context, id, *request));
       }},
  };
}

// The summary-language commands: a meeting's chosen and detected language,
// and the language of the transcript texts the interface sends.
std::vector<Command> summary_language_commands() {
  using summary::language::MeetingLanguage;
  // One handler serves both languages: the captured value tells the shared function whether to
  // read the chosen or the detected one.
  auto get = [](MeetingLanguage which) {
    return [which](Call& c) -> Reply {
      PELKO_ARG(id, c.text("meetingId"));
      PELKO_ARG(ws, c.workspace());
      // The recordings folder is asked for on each call and not captured when the table is built,
      // so the table holds no path that could go stale.
      return reply_of(summary::language::get_meeting_language(ws.pool, ws.context, id,
                                                              which, {recording::default_recordings_folder()}));
    };
  };
  // The key is captured as a view, not a copy, while the handlers stay in the table for the life
  // of the program. It must therefore be a string literal, as both uses below are; a view of a
  // temporary string would dangle.
  auto save = [](MeetingLanguage which, std::string_view key) {
    return [which, key](Call& c) -> Reply {
      PELKO_ARG(id, c.text("meetingId"));
      // The argument name differs between the two rows: the chosen language arrives as
      // summaryLanguage, the detected one as detectedSummaryLanguage. An omitted value is passed
      // on as an empty optional.
      PELKO_ARG(language, c.optional_text(key));
      PELKO_ARG(ws, c.workspace());
      return reply_of(summary::language::save_meeting_language(ws.pool, ws.context,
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
         // Detection works on the texts alone and needs no workspace. The function already returns
         // a Reply, so reply_of is not applied.
         return summary::language::api_detect_transcript_summary_language(texts);
       }},
  };
}

// The summary templates: the list, one template, and the check of a template text.
std::vector<Command> template_commands() {
  return {
      {"api_list_templates", Mode::Async,
       [](Call& c) -> Reply { return summary::templates::api_list_templates(shell::template_folders(c.app())); }},
      {"api_get_template_details", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(id, c.text("templateId"));
         // The template folders are worked out from the application on each call, the same way as
         // for the list, so an id from the list is looked up in the same places.
         return summary::templates::api_get_template_details(id, shell::template_folders(c.app()));
       }},
      {"api_validate_template", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(text, c.text("templateJson"));
         // The check sees only the text it is given and neither the folders nor the database, so a
         // template can be checked before it is stored.
         return reply_of(summary::templates::api_validate_template(text));
       }},
  };
}

}  // namespace

// Every summary command.
std::vector<Command> summary_commands() {
  // The order of the groups does not matter, as the full table is sorted by name later. Each
  // temporary vector lives until its loop ends, so its commands can be moved out instead of
  // copied.
  std::vector<Command> t = summary_process_commands();
  for (auto& command : ask_commands()) t.push_back(std::move(command));
  for (auto& command : summary_review_commands()) t.push_back(std::move(command));
  for (auto& command : summary_language_commands()) t.push_back(std::move(command));
  for (auto& command : template_commands()) t.push_back(std::move(command));
  return t;
}

}  // namespace pelko::commands
