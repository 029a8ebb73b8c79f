/*
 * Carries a running recording to its end in one straight sequence and reports the result to the
 * interface. shutdown_recording() claims the session's shutdown flag, moves the manager out of the
 * session into a local owner, then flushes, drains, unloads, measures and saves before it issues
 * the token and sends the event. The order matters: the drain needs the speech model, transcripts
 * that arrive during it need the manager, and the measurements need the manager before it is
 * destroyed. The saver's AudioOutcome is copied out and becomes the event's fields, the
 * StopOutcome of stop_recording() and finally the JSON of stop_reply(). Failures in the steps
 * between are logged and the sequence goes on; only a failed "recording-stopped" send is returned
 * as an error.
 */
#include "recording/recording_shutdown.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json_optional.hpp"
#include "recording/recording_completions.hpp"
#include "platform/base/log.hpp"
#include "common/context.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("app_lib::audio::recording_commands");

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The result of the send is dropped, so a sink that fails cannot hold up the shutdown.
void progress(const ShutdownServices& s, std::string_view stage, std::string_view message, unsigned value) {
  if (s.emit) (void)s.emit("recording-shutdown-progress", Json{{"stage", stage}, {"message", message}, {"progress", value}});
}

// Clears the shutdown flag when the shutdown that claimed it returns.
struct ShutdownClaim {
  // Build one only after winning the exchange on shutdown_in_progress. The destructor clears the
  // flag unconditionally, so a caller that lost the exchange would release the winner's claim.
  explicit ShutdownClaim(RecordingSlot& session) : session(session) {}
  ShutdownClaim(const ShutdownClaim&) = delete;
  ShutdownClaim& operator=(const ShutdownClaim&) = delete;
  ~ShutdownClaim() { session.shutdown_in_progress.store(false); }
  RecordingSlot& session;
};

// Waits for the transcription task to end, reporting progress meanwhile. A
// task still running at the time limit is cancelled and waited for: the
// model it uses is unloaded next. True when it transcribed everything.
bool drain_transcription(const ShutdownServices& s) {
  // The handle is moved out of the slot and the lock ends with this statement, so the long wait
  // below does not hold it and a later shutdown cannot wait on the same task.
  std::optional<TranscriptionTaskHandle> task = std::exchange(*s.session->transcription_task.lock(), std::nullopt);
  if (!task || !task->done.valid()) {
    kLog.info("ℹ️ No transcription task found to wait for");
    return true;
  }
  const auto start = Clock::now();
  const auto deadline = start + s.timeouts.transcription_drain;
  auto next_report = start + s.timeouts.progress_interval;
  bool ended = false;
  for (;;) {
    // Sleeps until the next report or the deadline, whichever is earlier. With the default 500 ms
    // interval the first report shows "0s elapsed" and the second about 1s, because the elapsed
    // time is cut to whole seconds.
    if (task->done.wait_until(std::min(next_report, deadline)) == std::future_status::ready) {
      ended = true;
      break;
    }
    const auto now = Clock::now();
    // Leaves `ended` false, so the result is false even if the task then finishes without an
    // error.
    if (now >= deadline) break;
    if (now >= next_report) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      if (s.emit) {
        (void)s.emit("recording-shutdown-progress",
                     Json{{"stage", "processing_transcripts"},
                          {"message", fmt::format("Processing transcripts... ({}s elapsed)", elapsed)},
                          {"progress", 40},
                          {"detailed", true},
                          {"elapsed_seconds", elapsed}});
      }
      // Counted from now rather than from the previous due time, so a late wake-up is not followed
      // by a burst of reports.
      next_report = now + s.timeouts.progress_interval;
    }
  }
  if (!ended) {
    kLog.warn("⏱️ Transcription timeout ({} s) reached, cancelling the transcription task before the model is unloaded",
              std::chrono::duration_cast<std::chrono::seconds>(s.timeouts.transcription_drain).count());
    task->stop.request_stop();
    // This wait has no limit of its own: the transcription task has to react to its stop request
    // for the shutdown to go on.
    task->done.wait();
    kLog.warn("Transcription task ended after its cancellation; speech still queued was not transcribed");
  }
  try {
    // get() rethrows what the task threw. A task that failed counts as not drained even when it
    // ended in time.
    task->done.get();
  } catch (const std::exception& e) {
    kLog.warn("⚠️ Transcription task completed with error: {}", e.what());
    return false;
  }
  if (ended) kLog.info("✅ ALL transcription chunks processed successfully - no data lost");
  return ended;
}

// One configuration read, abandoned after the settings time limit.
std::optional<ConfiguredModel> read_configuration(const ShutdownServices& s, const ConfiguredModelReader& read,
                                                  std::string_view what) {
  // None stands for several cases the callers cannot tell apart: no reader set, nothing
  // configured, a failed read, an exception or a timeout.
  if (!read) return std::nullopt;
  Result<std::optional<ConfiguredModel>> result = std::nullopt;
  try {
    if (!s.runtime) {
      result = read();
    } else {
      // The closure holds its own copy of the reader, since a read given up at the limit may still
      // be running when this function returns. An exception thrown by the read comes out of get()
      // below and is logged like a returned failure.
      auto pending = s.runtime->spawn([read] { return read(); });
      if (pending.wait_for(s.timeouts.transcript_config) != std::future_status::ready) {
        kLog.warn("⏱️ {} config timeout ({}s), continuing shutdown", what,
                  std::chrono::duration_cast<std::chrono::seconds>(s.timeouts.transcript_config).count());
        return std::nullopt;
      }
      result = pending.get();
    }
  } catch (const std::exception& e) {
    result = fail(std::string(e.what()));
  }
  if (!result) {
    kLog.warn("⚠️ Failed to get {} config: {}", what == "Transcript" ? "transcript" : "model", result.error());
    return std::nullopt;
  }
  return *result;
}

void unload_model(const ShutdownServices& s, const std::optional<ConfiguredModel>& transcription) {
  // Only the exact provider "parakeet" selects that engine. Any other provider, and also a missing
  // or timed-out configuration, selects the Whisper slot.
  const bool parakeet = transcription && transcription->provider == "parakeet";
  const char* name = parakeet ? "Parakeet" : "Whisper";
  kLog.info("{}", parakeet ? "🦜 Unloading Parakeet model..." : "🎤 Unloading Whisper model...");
  const auto& slot = parakeet ? s.parakeet_engine : s.whisper_engine;
  std::optional<SpeechEngineHandle> engine = slot ? slot() : std::nullopt;
  if (!engine) {
    kLog.warn("⚠️ No {} engine found to unload model", name);
    return;
  }
  std::optional<std::string> current = engine->current_model ? engine->current_model() : std::nullopt;
  const std::string model = current.value_or("unknown");
  kLog.info("Current {} model before unload: '{}'", name, log::untrusted(model));
  // False also covers an engine that had no model loaded; either way it is only logged and the
  // shutdown continues.
  if (engine->unload_model && engine->unload_model()) {
    kLog.info("✅ {} model '{}' unloaded successfully", name, log::untrusted(model));
  } else {
    kLog.warn("⚠️ Failed to unload {} model '{}'", name, log::untrusted(model));
  }
}

// Needs the live manager, so it runs before the save and the reset. Its own configuration read has
// the same limit as the transcript one: with the default 30 s, two stalled reads add up to about a
// minute to the stop.
void record_meeting_end(const ShutdownServices& s, const RecordingManager& manager,
                        const MeetingEndMeasurements& measured, const std::optional<ConfiguredModel>& transcription) {
  kLog.info("📊 Collecting analytics for meeting end");
  const auto summary = read_configuration(s, s.read_summary_config, "Model");
  const MeetingEndMetrics m = meeting_end_metrics(manager, measured, transcription, summary);
  kLog.info(
      "Meeting ended: active {:.1f}s, paused {:.1f}s, {} chunks, {} transcript segments, microphone {}, system audio "
      "{}, fatal error {}",
      m.active_duration_seconds, m.pause_duration_seconds, m.chunks_processed, m.transcript_segments_count,
      m.microphone_device_type, m.system_audio_device_type, m.had_fatal_error);
  if (!s.record_meeting_end) {
    kLog.warn("⚠️ Failed to track analytics: {}", "Analytics client not initialized");
    return;
  }
  if (auto tracked = s.record_meeting_end(m); !tracked) {
    kLog.warn("⚠️ Failed to track analytics: {}", tracked.error().message());
    return;
  }
  kLog.info("✅ Analytics tracked successfully for meeting end");
}

// Finishes the folder's files within the save time limit. A save still
// running then is cancelled (its FFmpeg killed) and waited for, since it works
// on the manager. False when the save was cut short.
bool save_files(const ShutdownServices& s, RecordingManager& manager, std::optional<double> active_duration) {
  std::stop_source cancel;
  // The launch policy must be explicit: for a deferred task wait_for() returns at once with a
  // status other than ready, which would be taken for a timeout here. The manager is captured by
  // reference, which holds because get() below waits for the thread before this function returns.
  auto saving = std::async(std::launch::async, [&manager, active_duration, emit = s.emit, token = cancel.get_token()] {
    return save_recording_with_transcripts(manager, active_duration, emit, token);
  });
  if (saving.wait_for(s.timeouts.file_save) != std::future_status::ready) {
    kLog.warn("⏱️ File I/O timeout ({} s) reached during save, stopping the save",
              std::chrono::duration_cast<std::chrono::seconds>(s.timeouts.file_save).count());
    cancel.request_stop();
  }
  Status saved;
  try {
    // The verdict comes from the save's own result, not from the timeout: a save that still
    // completes after the stop request counts as saved.
    saved = saving.get();
  } catch (const std::exception& e) {
    saved = fail(e.what());
  }
  if (saved) {
    kLog.info("✅ Recording data saved successfully during cleanup");
    return true;
  }
  if (saved.error().kind() == ErrorKind::Cancelled) {
    kLog.warn("⚠️ The recording's audio was not finished in time; its folder is marked failed: {}",
              saved.error().long_form());
    return false;
  }
  // Still true: false is kept for a cancelled save, and the caller only uses it to log that the
  // audio is joined later.
  kLog.warn("⚠️ Error during recording cleanup (transcripts preserved): {}", saved.error().long_form());
  return true;
}

// `path` lies within `root` once both are resolved.
bool lies_within(const fs::path& path, const fs::path& root) {
  // Only `root` is resolved here; the caller passes a path it has already resolved. With root
  // /a/rec, /a/rec/x gives "x" and passes, /a/rec itself gives "." and passes, and /a/other gives
  // "../other" and is refused. Paths with no common root give an empty result and are refused too.
  std::error_code ec;
  const fs::path resolved_root = fs::weakly_canonical(root, ec);
  if (ec || resolved_root.empty()) return false;
  const fs::path relative = path.lexically_relative(resolved_root);
  return !relative.empty() && *relative.begin() != "..";
}

// The parent folder of the page's save path, created only inside the
// application's own folders.
void prepare_save_folder(std::string_view save_path, const std::vector<fs::path>& own_folders) {
  // A bare file name such as "meeting.wav" has no parent, so nothing is created for it.
  const fs::path parent = fs::path(save_path).parent_path();
  if (parent.empty()) {
    kLog.info("Creating the managed recording directory");
    return;
  }
  std::error_code ec;
  // A relative parent is left empty and so refused, as it would depend on the process's working
  // directory. The check and the creation below both use the resolved path, so links and ".."
  // cannot make them differ.
  const fs::path resolved = parent.is_absolute() ? fs::weakly_canonical(parent, ec) : fs::path();
  if (resolved.empty() || ec ||
      std::none_of(own_folders.begin(), own_folders.end(), [&](const fs::path& root) { return lies_within(resolved, root); })) {
    kLog.warn("Ignoring a save folder outside the application's folders");
    return;
  }
  if (fs::exists(resolved, ec)) return;
  kLog.info("Creating the managed recording directory");
  if (fs::create_directories(resolved, ec); ec)
    kLog.error("Failed to create the legacy save directory: {}", ec.message());
}

// Words for the argument errors below. Booleans and numbers show their value, such as "number
// `12`"; texts, arrays and objects are named by type only, so their content stays out of the
// message.
std::string describe(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return fmt::format("number `{}`", v.dump());
  }
}

}  // namespace

std::optional<std::string> audio_loss_text(const AudioOutcome& audio) {
  // The problem text alone decides whether there is anything to tell; the seconds only choose the
  // wording.
  if (audio.problem.empty()) return std::nullopt;
  // Below 0.05 the figure would print as "0.0 s", so a loss of 0.03 s falls through to the next
  // wording, which names no seconds.
  if (audio.awaiting_join && audio.lost_seconds >= 0.05)
    return fmt::format(
        "Recording stopped, but {:.1f} s of its audio were lost ({}); the other {:.1f} s are kept in the recording's "
        "folder and saved at the next start",
        audio.lost_seconds, audio.problem, audio.kept_seconds);
  if (audio.awaiting_join)
    return fmt::format(
        "Recording stopped, but its audio could not be saved ({}): it is kept in the recording's folder and saved at "
        "the next start",
        audio.problem);
  if (audio.lost_seconds > 0)
    return fmt::format("Recording stopped, but {:.1f} s of its audio were lost: {}", audio.lost_seconds, audio.problem);
  // Reached when nothing is counted as lost and no join is pending, so unlike the wordings above
  // it promises no save at the next start.
  return fmt::format("Recording stopped, but its audio could not be saved ({}): it is kept in the recording's folder",
                     audio.problem);
}

Result<bool> shutdown_recording(const ShutdownServices& s, std::string_view /*save_path*/, AudioOutcome* audio_out) {
  kLog.info("🛑 Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
  auto& g = *s.session;
  // Test and claim are one atomic step, so of two simultaneous callers exactly one goes on and the
  // other returns false without touching anything.
  if (bool idle = false; !g.shutdown_in_progress.compare_exchange_strong(idle, true)) {
    kLog.info("Recording shutdown is already in progress");
    return false;
  }
  ShutdownClaim claim(g);
  // Checked after the claim, not before: a caller that looked earlier could see a running
  // recording, then claim the flag just after another shutdown had finished, and stop it a second
  // time.
  if (!g.is_recording.load()) {
    kLog.info("Recording was not active");
    return false;
  }

  progress(s, "stopping_audio", "Stopping audio capture...", 20);
  std::unique_ptr<RecordingManager> manager;
  {
    // The hand-over to stopping_manager happens under the manager slot's lock, which is released
    // at the end of this block, before the long waits. stopping_manager holds a plain pointer that
    // owns nothing; it must be set back to null before the local manager is destroyed.
    auto slot = g.manager.lock();
    manager = std::move(*slot);
    // Transcripts of the queue the stop drains still belong to this recording.
    if (manager) *g.stopping_manager.lock() = manager.get();
  }
  std::optional<MeetingEndMeasurements> measured;
  if (!manager) {
    kLog.warn("No recording manager found to stop");
  } else {
    kLog.info("🚀 Using FORCE FLUSH to eliminate pipeline accumulation delays");
    // Noted before the streams stop. It is set exactly when there is a manager, which is what
    // makes the later uses of *measured valid; its active duration is also what the save receives.
    measured = MeetingEndMeasurements::note(*manager);
    manager->stop_streams_with_flush();
  }
  kLog.info("✅ Audio streams stopped successfully - no more chunks will be created");

  progress(s, "processing_transcripts", "Processing remaining transcript chunks...", 40);
  // Has to follow the flush, which may still add speech to the queue, and precede the unload. The
  // result only picks the closing log line: missing transcripts do not fail the shutdown.
  const bool drained = drain_transcription(s);
  // Nothing is transcribed any more: the listener and the draining slot go.
  if (auto id = std::exchange(*g.transcript_update_listener.lock(), std::nullopt)) {
    if (s.unlisten) s.unlisten(*id);
    kLog.info("✅ Transcript-update listener removed");
  }
  *g.stopping_manager.lock() = nullptr;

  progress(s, "unloading_model", "Unloading speech recognition model...", 70);
  kLog.info("🧠 All transcript chunks processed. Now safely unloading transcription model...");
  const auto transcription = read_configuration(s, s.read_transcript_config, "Transcript");
  unload_model(s, transcription);
  if (manager) record_meeting_end(s, *manager, *measured, transcription);

  progress(s, "finalizing", "Finalizing recording and cleaning up resources...", 90);
  std::optional<fs::path> folder;
  std::optional<std::string> meeting_name;
  bool folder_whole = true;
  AudioOutcome audio;
  if (manager) {
    kLog.info("🧹 Performing final cleanup and saving recording data");
    // Folder and name are copied because the saver that owns them goes away with the manager.
    folder = manager->saver().meeting_folder();
    meeting_name = manager->saver().meeting_name();
    folder_whole = save_files(s, *manager, measured->active_duration_seconds);
    // Read after the save, which determines the outcome, and before reset() destroys the saver.
    audio = manager->saver().audio_outcome();
    manager.reset();
  } else {
    kLog.info("ℹ️ No recording manager available for cleanup");
  }

  kLog.info("🔍 Setting IS_RECORDING to false");
  // Cleared only once the files are finished and the manager is gone. The send below can still
  // fail, and the flag stays cleared then.
  g.is_recording.store(false);
  // A folder whose save was cut short still goes with the token: its audio
  // is joined at the next start, into the meeting saved with it.
  if (!folder_whole) kLog.warn("The recording's audio is joined at the next start");
  // The hook, when set, replaces the session's registry entirely. A token is requested even
  // without a manager, with no folder.
  const std::optional<std::string> token = s.issue_completion_token ? s.issue_completion_token(folder)
                                                                    : g.completions.issue(folder, resolve_auth_context());
  kLog.info("Preparing recording metadata for frontend save");
  kLog.info("Recording metadata present: folder={}, meeting_name={}", folder.has_value(), meeting_name.has_value());
  kLog.info("The meeting is saved to the database by the interface with the completion token");

  progress(s, "complete", "Recording stopped successfully", 100);
  // Without a manager the event is still sent, with a null folder, no audio problem and 0 lost
  // seconds.
  const Json payload{{"message", "Recording stopped - frontend will save after all transcripts received"},
                     {"folder_path", folder ? Json(folder->string()) : Json(nullptr)},
                     {"meeting_name", meeting_name},
                     {"completion_token", token},
                     {"audio_problem", audio_loss_text(audio)},
                     {"audio_lost_seconds", audio.lost_seconds}};
  // Filled in before the send, so the caller has it even if that fails. The early returns of false
  // leave it untouched.
  if (audio_out) *audio_out = audio;
  // A missing sink counts as a failed send, because the interface would never learn of the token.
  // The files are finished and the token is issued by this point; an error here undoes neither.
  const Status sent = s.emit ? s.emit("recording-stopped", payload) : fail("no event sink");
  if (!sent) return fail(sent.error().long_form());

  if (s.refresh_tray) s.refresh_tray();
  if (drained)
    kLog.info("🎉 Recording stopped successfully with ZERO transcript chunks lost");
  else
    kLog.warn("Recording stopped; some of its speech was not transcribed");
  return true;
}

Result<StopOutcome> stop_recording(const StopServices& s, std::string_view save_path) {
  kLog.info("Attempting to stop recording...");
  // A quick way out only; the check that counts is repeated under the claim in
  // shutdown_recording().
  if (!s.shutdown.session->is_recording.load()) {
    kLog.info("Recording is already stopped");
    return StopOutcome{};
  }
  AudioOutcome audio;
  auto stopped = shutdown_recording(s.shutdown, save_path, &audio);
  if (!stopped) {
    kLog.error("Failed to stop audio recording: {}", stopped.error());
    // On an error shutdown_recording() returns before its own tray refresh, so it is done here.
    if (s.shutdown.refresh_tray) s.shutdown.refresh_tray();
    return fail(fmt::format("Failed to stop recording: {}", stopped.error()));
  }
  // The caller that owns the shutdown shows the notification and prepares the folder; doing it
  // here too would repeat both.
  if (!*stopped) {
    kLog.info("Recording stop is owned by another caller; skipping duplicate completion");
    return StopOutcome{};
  }
  if (s.shutdown.refresh_tray) s.shutdown.refresh_tray();
  prepare_save_folder(save_path, s.own_folders);
  if (s.notify_stopped) {
    if (auto shown = s.notify_stopped(); !shown)
      kLog.error("Failed to show recording stopped notification: {}", shown.error());
    else
      kLog.info("Successfully showed recording stopped notification");
  }
  StopOutcome outcome{.stopped = true, .audio_problem = audio_loss_text(audio), .audio_lost_seconds = audio.lost_seconds};
  if (outcome.audio_problem) kLog.warn("Recording stopped with losses: {}", *outcome.audio_problem);
  return outcome;
}

nlohmann::ordered_json stop_reply(const StopOutcome& outcome) {
  if (!outcome.stopped) return false;
  // Decided by the problem text alone, so the reply is an object exactly when there are words to
  // show.
  if (!outcome.audio_problem) return true;
  return nlohmann::ordered_json{{"stopped", true},
                                {"audio_problem", *outcome.audio_problem},
                                {"audio_lost_seconds", outcome.audio_lost_seconds}};
}

// {"save_path": "a"} and ["a"] both give "a", and other keys in an object are ignored. [] fails
// with "invalid length 0, ...", and {"save_path": 5} with "invalid type: number `5`, expected a
// string".
Result<std::string> recording_args_save_path(const nlohmann::ordered_json& args) {
  // Points into `args`, so both accepted shapes share the type check at the end without copying
  // the value first.
  const nlohmann::ordered_json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find("save_path");
    if (it == args.end()) return fail(std::string("missing field `save_path`"));
    value = &*it;
  } else if (args.is_array()) {
    if (args.size() != 1)
      return fail(fmt::format("invalid length {}, expected struct RecordingArgs with 1 element", args.size()));
    value = &args[0];
  } else {
    return fail(fmt::format("invalid type: {}, expected struct RecordingArgs", describe(args)));
  }
  if (!value->is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(*value)));
  return value->get<std::string>();
}

}  // namespace pelko::recording
