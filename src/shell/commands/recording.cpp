// The recording commands: consent, start, stop, pause and resume, the running recording, the
// save of a stopped one and what was left unfinished, the audio devices and the preferences.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands/rows.hpp"
#include "api/transcript_save.hpp"
#include "audio/devices/discovery.hpp"
#include "audio/permissions.hpp"
#include "audio/simple_level_monitor.hpp"
#include "common/context.hpp"
#include "database/manager.hpp"
#include "platform/base/log.hpp"
#include "recording/device_reconnection.hpp"
#include "recording/files/managed_folders.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_completions.hpp"
#include "recording/recording_consent.hpp"
#include "recording/recording_post_processing.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_shutdown.hpp"
#include "recording/recording_status.hpp"
#include "recording/recordings_folder.hpp"
#include "shell/services.hpp"
#include "shell/tray.hpp"

namespace pelko::commands {
namespace {

// The application's recording session, or the dispatch error naming the services.
Arg<std::shared_ptr<recording::RecordingSlot>> recording_session(const Call& c) {
  // The services are checked by hand here because the error is handed on as an Arg, so a handler
  // can use this call directly as the source of its own argument.
  auto services = c.services();
  if (!services) return std::unexpected(services.error());
  // The caller gets shared ownership, so the session stays alive while its handler runs.
  return (*services)->recording;
}

// A Yes/No question, asked on the runtime's blocking pool and waited for:
// true for Yes, an error when no answer came.
std::function<Result<bool>()> yes_no_dialog(const framework::AppHandle& app, std::string_view title,
                                            std::string_view message) {
  // Both texts are copied into strings because the views may not outlive this call, while the
  // question is asked later, when the returned function is invoked. Building the function shows no
  // dialog.
  return [app, title = std::string(title), message = std::string(message)]() -> Result<bool> {
    return shell::ask_yes_no(app, title, message);
  };
}

// A start command's arguments (snake_case keys) and the consent state; the
// ticket is required, the rest optional.
struct StartArgs {
  // Empty when the caller named no microphone. The empty value is passed on as it is, and no
  // default is chosen here.
  std::optional<std::string> microphone;
  std::optional<std::string> system;
  // Filled only by the commands that call start_args with with_meeting set. It stays empty for
  // start_recording_with_devices.
  std::optional<std::string> meeting_name;
  std::string ticket;
  // Held as a shared pointer so that the state outlasts the start call, which receives it by
  // reference together with the ticket.
  std::shared_ptr<recording::RecordingConsentTicketState> consent;
};

// Reads and checks what the three start commands have in common. With with_meeting false, the
// meeting_name argument is not read at all, so a bad value there cannot refuse the command.
Arg<StartArgs> start_args(const Call& c, bool with_meeting) {
  StartArgs a;
  PELKO_ARG(microphone, c.optional_text("mic_device_name"));
  PELKO_ARG(system, c.optional_text("system_device_name"));
  if (with_meeting) {
    PELKO_ARG(meeting, c.optional_text("meeting_name"));
    // Moved into the result at once, because the local declared by the macro ends with this block.
    a.meeting_name = std::move(meeting);
  }
  PELKO_ARG(ticket, c.text("consent_ticket"));
  PELKO_ARG(consent, c.state<recording::RecordingConsentTicketState>("consent_state"));
  // The start handlers pass the application to recording_services after this returns, so a missing
  // one is refused here with a message that fits a start.
  if (!c.app()) return fail("Failed to start recording: no application handle");
  a.microphone = std::move(microphone);
  a.system = std::move(system);
  a.ticket = std::move(ticket);
  a.consent = std::move(consent);
  return a;
}

// The recording start commands.
std::vector<Command> recording_start_commands() {
  return {
      {"start_recording", Mode::Async,
       [](Call& c) -> Reply {
         // The arguments come before the services, so a bad argument is reported ahead of missing
         // services.
         PELKO_ARG(a, start_args(c, true));
         PELKO_ARG(services, c.services());
         return reply_of(recording::start_recording(shell::recording_services(c.app(), *services), *a.consent,
                                                    a.ticket, a.microphone, a.system, a.meeting_name));
       }},
      {"start_recording_with_devices", Mode::Async,
       [](Call& c) -> Reply {
         // This variant takes no meeting name: false keeps the argument unread, and the call below
         // has no parameter for it.
         PELKO_ARG(a, start_args(c, false));
         PELKO_ARG(services, c.services());
         return reply_of(recording::start_recording_with_devices(shell::recording_services(c.app(), *services),
                                                                 *a.consent, a.ticket, a.microphone, a.system));
       }},
      {"start_recording_with_devices_and_meeting", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(a, start_args(c, true));
         PELKO_ARG(services, c.services());
         return reply_of(recording::start_recording_with_devices_and_meeting(
             shell::recording_services(c.app(), *services), *a.consent, a.ticket, a.microphone, a.system,
             a.meeting_name));
       }},
  };
}

// Pause, resume and the queries about the running recording, its devices and
// the capture backend.
std::vector<Command> recording_control_commands() {
  return {
      {"stop_recording", Mode::Async,
       [](Call& c) -> Reply {
         // The whole args object is taken as JSON, and recording_args_save_path picks the path out
         // of it. A failure there becomes a refusal naming args, before the recording is touched.
         PELKO_ARG(args, c.any("args"));
         auto save_path = recording::recording_args_save_path(args);
         if (!save_path) return std::unexpected(c.invalid("args", save_path.error().message()));
         // Checked before stop_services is built from the application, so the recording is left as
         // it is when there is none.
         if (!c.app()) return fail("Failed to stop recording: no application handle");
         PELKO_ARG(services, c.services());
         auto stopped = recording::stop_recording(shell::stop_services(c.app(), *services), *save_path);
         // The error is passed on unchanged, without adding its cause to the text. A success needs
         // stop_reply to shape the answer, which is why reply_of is not used here.
         if (!stopped) return fail(std::move(stopped.error()));
         return recording::stop_reply(*stopped);
       }},
      {"pause_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(recording::pause_recording(shell::recording_services(c.app(), *services)));
       }},
      {"resume_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(recording::resume_recording(shell::recording_services(c.app(), *services)));
       }},
      {"is_recording", Mode::Async,
       [](Call& c) -> Reply {
         // The query needs only the session, not an application handle, so it can answer where a
         // start would be refused.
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
         // Having no folder is a normal answer, sent as JSON null and not as an error. The page
         // has to tell null from a path.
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
         // As with the folder, a missing name becomes null, so the caller can distinguish it from
         // an error reply.
         return name ? Json(*name) : Json(nullptr);
       }},
      {"attempt_device_reconnect", Mode::Async,
       [](Call& c) -> Reply {
         // These keys are camelCase, unlike the snake_case keys of the start commands. Renaming
         // either set breaks the callers that send them.
         PELKO_ARG(name, c.text("deviceName"));
         PELKO_ARG(type, c.text("deviceType"));
         // Reconnecting needs the application's runtime. Without an application the reply is the
         // usual text for no active recording, not one about a missing handle.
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
         return Json(recording::poll_audio_device_events(*session));
       }},
      {"get_active_audio_output", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // Getting the host can fail by itself, so it is tested before use. The double dereference
         // below first opens the result and then the pointer it holds.
         auto host = services->audio_host->get();
         if (!host) return fail(with_cause_shown(Error::wrap(host.error(), "Failed to get audio output info")));
         return reply_of(recording::get_active_audio_output(**host));
       }},
      {"set_audio_backend", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(backend, c.text("backend"));
         // No services are needed: the choice of backend is made without the session or the audio
         // host.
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
         PELKO_ARG(completion_token, c.optional_text("completionToken"));
         PELKO_ARG(token, c.optional_text("authToken"));
         PELKO_ARG(session, recording_session(c));
         // Resolved once and shared by the save and by end_stop, so both work on completions under
         // the same context.
         const AuthContext ctx = resolve_auth_context();
         // The first answer to a stopped recording's save ends its stop, whether the meeting was stored or
         // not (a locked database included): a failed save then waits for the page's Retry, and the tray
         // offers what it offers when idle.
         auto end_stop = [&, refresh = tray_refresh(c)] {
           // Without a completion token there is no stop to end. The tray is refreshed only when
           // end_stop reports true, so a repeated save whose stop has already ended does not
           // refresh it again.
           if (completion_token && session->completions.end_stop(ctx, *completion_token)) refresh();
         };
         // Not read through PELKO_ARG like the arguments above, because a failure here still has
         // to run end_stop before the error is returned.
         auto ws = c.workspace();
         if (!ws) {
           end_stop();
           return std::unexpected(ws.error());
         }
         // The title and transcripts are moved, but completion_token is copied, since end_stop
         // reads it again after the save. Of the folder path and the auth token only their
         // presence is passed on: a call with folderPath set gives folder_path_present = true, and
         // the path itself goes no further.
         auto reply = reply_of(api::api_save_transcript(ws->pool, session->completions, ctx,
                                                        {.meeting_title = std::move(title),
                                                         .transcripts = std::move(transcripts),
                                                         .folder_path_present = folder.has_value(),
                                                         .completion_token = completion_token,
                                                         .auth_token_present = token.has_value()}));
         // Runs after the save and whatever its result, so the reply is kept in a variable first.
         // Returning the save directly would skip this step.
         end_stop();
         return reply;
       }},
      {"api_get_interrupted_recordings", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         // Waits for the pass over unfinished recordings, so the list is not taken halfway through
         // it. The future is copied out and the temporary from lock() ends with that statement, so
         // the wait itself does not hold it. An invalid future means there is nothing to wait for.
         if (auto pass = *session->unfinished_pass.lock(); pass.valid()) pass.wait();
         const AuthContext ctx = resolve_auth_context();
         // Without the database every unsaved-looking folder is offered.
         std::function<bool(const std::filesystem::path&)> saved;
         if (auto ws = c.workspace()) saved = api::saved_recording_folders(ws->pool, ctx);
         // The completions and the session's start time go along with the folder, so the listing
         // can take account of what this run of the application is itself working on.
         return reply_of(recording::api_get_interrupted_recordings(recording::default_recordings_folder(), ctx,
                                                                   session->completions, session->started_at, saved));
       }},
      {"api_recover_interrupted_recording", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(folder_path, c.text("folderPath"));
         PELKO_ARG(session, recording_session(c));
         // The tray refresh is handed over as a callback, so the recovery decides whether and when
         // the menu is updated.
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
         // Stays an empty std::function when there is no workspace. Calling an empty one throws
         // std::bad_function_call, so the receiver has to test it before use.
         std::function<bool(const std::filesystem::path&)> saved;
         if (auto ws = c.workspace()) saved = api::saved_recording_folders(ws->pool, ctx);
         // Gets the same folder, context, completions, start time and saved test as the listing
         // command, so both judge a folder from the same inputs. Change them together, or a folder
         // could be offered and then refused.
         return reply_of(recording::api_delete_interrupted_recording(recording::default_recordings_folder(), ctx,
                                                                     session->completions, session->started_at,
                                                                     saved, folder_path));
       }},
      {"api_get_pending_recording_post_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(session, recording_session(c));
         // Only reads what is pending, so unlike the two commands below it takes no token and no
         // tray refresh.
         return reply_of(recording::api_get_pending_recording_post_processing(session->completions, resolve_auth_context()));
       }},
      {"api_acknowledge_recording_post_processing", Mode::Async,
       [](Call& c) -> Reply {
         // Required here, while api_save_transcript accepts a save without one: there is nothing
         // to acknowledge unless a completion is named.
         PELKO_ARG(completion_token, c.text("completionToken"));
         PELKO_ARG(session, recording_session(c));
         return reply_of(recording::api_acknowledge_recording_post_processing(
             session->completions, resolve_auth_context(), completion_token, tray_refresh(c)));
       }},
      {"api_abandon_recording_post_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(completion_token, c.text("completionToken"));
         PELKO_ARG(session, recording_session(c));
         // The question is passed as a function, so it is asked only if the abandon calls it. This
         // handler does not ask beforehand.
         return reply_of(recording::api_abandon_recording_post_processing(
             session->completions, resolve_auth_context(), completion_token,
             yes_no_dialog(c.app(), recording::kUnlockDialogTitle, recording::kUnlockDialogText), tray_refresh(c)));
       }},
  };
}

// The consent before a start, the audio devices, their levels and permissions, and the
// recording preferences and folder.
std::vector<Command> recording_device_commands() {
  return {
      {"authorize_recording_start", Mode::Async,
       [](Call& c) -> Reply {
         // The same type of state that start_args reads, but under the key "state" instead of
         // "consent_state". Authorizing and starting must be given the same state object for a
         // ticket to be found again.
         PELKO_ARG(state, c.state<recording::RecordingConsentTicketState>("state"));
         return reply_of(recording::authorize_recording_start(*state, consent_dialog(c.app()), resolve_auth_context()));
       }},
      {"get_audio_devices", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto host = services->audio_host->get();
         if (!host) return fail(with_cause_shown(Error::wrap(host.error(), "Failed to list audio devices")));
         // Created explicitly as an array, because a default Json is null. With no devices the
         // page gets [] and can still loop over it.
         Json devices = Json::array();
         for (const auto& d : audio::list_audio_devices(**host)) devices.push_back(audio::to_json(d));
         return devices;
       }},
      {"list_system_audio_devices_command", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto host = services->audio_host->get();
         // A missing host is folded into the same result as a failed listing, so the single check
         // below covers both and gives them the same leading message.
         auto names = host ? audio::list_system_audio_devices(**host) : std::unexpected(host.error());
         if (!names) return fail(with_cause_shown(Error::wrap(names.error(), "Failed to list system audio devices")));
         return *names;
       }},
      {"start_audio_level_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(names, c.text_array("deviceNames"));
         if (!c.app()) return fail("Failed to start audio level monitoring: no application handle");
         PELKO_ARG(services, c.services());
         // The callback keeps only a weak reference, so a monitor that is still running does not
         // keep the application alive.
         std::weak_ptr<framework::App> app = c.app();
         // The runtime is passed as a shared pointer so that the monitor can hold on to it after
         // this handler has returned. The names are moved, as they are not needed again here.
         services->levels->start(c.app()->runtime().shared_from_this(), std::move(names),
                                 [app](const nlohmann::ordered_json& payload) {
                                   auto a = app.lock();
                                   // False tells the monitor that the application is gone and the
                                   // levels were not delivered. True follows each payload that was
                                   // emitted.
                                   if (!a) return false;
                                   a->emit("audio-levels", payload);
                                   return true;
                                 });
         // JSON null is the success reply of a command with no result. Failures travel as errors,
         // so null does not signal one.
         return nullptr;
       }},
      {"stop_audio_level_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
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
         // Without a host the answer is plain false, not an error as in get_audio_devices. The &&
         // also keeps the host from being dereferenced when it could not be obtained.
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
         // Follows the same rule as the microphone trigger: no host counts as no permission.
         return host && audio::check_system_audio_permissions(**host);
       }},
      {"start_system_audio_monitoring", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // Through reply_of, a start that yields no value answers null, and an error is returned
         // unchanged.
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
         return services->system_audio->active();
       }},
      {"get_recording_preferences", Mode::Async,
       [](Call& c) -> Reply {
         // With no application there is no configuration folder to read, so the defaults are the
         // answer. This differs from a file that exists but cannot be read, which is an error
         // below.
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
         // The refusal carries the long form of the reader's error, not just its message as for
         // the stop arguments.
         if (!preferences) return std::unexpected(c.invalid("preferences", preferences.error().long_form()));
         // Both preferred devices are held to the bound of "deviceName", so a refusal uses that
         // key and does not say which of the two was too long. The loop runs over copies, leaving
         // the preferences unchanged.
         for (const auto& device : {preferences->preferred_mic_device, preferences->preferred_system_device}) {
           // An unset device means no preference, so there is nothing to measure.
           if (!device) continue;
           if (auto bounded = c.within_bound("deviceName", *device); !bounded) return std::unexpected(bounded.error());
         }
         // Tested only after the value has been decoded and bounded, so a bad argument is reported
         // first. Up to this point nothing has been written.
         if (!c.app()) return fail("Failed to save recording preferences: no application handle");
         if (auto r = recording::save_recording_preferences(c.app()->config_dir(), *preferences); !r)
           return fail(with_cause_shown(Error::wrap(r.error(), "Failed to save recording preferences")));
         // Reached only when the save succeeded, so null confirms that the preferences were
         // stored.
         return nullptr;
       }},
      {"get_default_recordings_folder_path", Mode::Async,
       [](Call&) -> Reply { return recording::default_recordings_folder().string(); }},
      {"select_recording_folder", Mode::Async,
       [](Call&) -> Reply {
         // Recordings always go below the managed root: there is nothing to pick.
         log::Logger("app_lib::audio::recording_preferences")
             .warn("Folder selection not yet implemented - using dialog plugin");
         // Null tells the page that no folder was chosen. It is not an error, and the recordings
         // folder stays the same.
         return nullptr;
       }},
      {"open_recordings_folder", Mode::Async,
       [](Call& c) -> Reply {
         if (!c.app()) return fail("Failed to create directory: no application handle");
         // The configuration folder is passed in, and the error is shown with its own message and
         // cause, without the extra wrapping used when saving preferences.
         if (auto r = recording::open_recordings_folder(c.app()->config_dir()); !r) return fail(with_cause_shown(r.error()));
         return nullptr;
       }},
  };
}

}  // namespace

// Every recording command.
std::vector<Command> recording_commands() {
  // Starts from the first group and moves the others in behind it. A new group function must be
  // added here, or its commands never reach the table.
  std::vector<Command> t = recording_start_commands();
  // The temporary vector lives until the loop ends, so moving its elements is valid and spares
  // copying the handlers.
  for (auto& command : recording_control_commands()) t.push_back(std::move(command));
  for (auto& command : recording_save_commands()) t.push_back(std::move(command));
  for (auto& command : recording_device_commands()) t.push_back(std::move(command));
  // The groups' order does not affect dispatch, since command_table() sorts the rows once it has
  // gathered them.
  return t;
}

}  // namespace pelko::commands
