/*
 * Records one meeting to disk while it runs and closes it at the stop. start_accumulation prepares
 * the folder and spawns a task that feeds queued audio chunks to the incremental saver, while
 * transcript segments arrive separately and rewrite transcripts.json. stop_and_save drains the
 * queue, finalizes the audio, then writes the transcript and metadata whatever the audio's fate.
 * The task, the encode listener and the stop share one AudioSaver, whose mutex guards the saver
 * and whose atomic flags carry stopping and already-reported states; the segments have a mutex of
 * their own.
 */
#include "recording/recording_saver.hpp"

#include <system_error>
#include <utility>

#include "platform/base/json_optional.hpp"
#include "audio/ffmpeg.hpp"
#include "recording/files/managed_folders.hpp"
#include "platform/base/log.hpp"
#include "common/context.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
const log::Logger kLog("app_lib::audio::recording_saver");

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "é" is C3 A9, only C3
// counts, so the result is 1. This lets the log give a title's length without its text.
std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string now_text() { return rfc3339_utc(std::chrono::system_clock::now()); }

// Below this much free room an encode that failed ran out of disk.
constexpr std::uintmax_t kDiskFullBelow = 1 << 20;

}  // namespace

// Free space is looked at before the error kind, because a full disk can surface as any FFmpeg
// failure: with 500 KiB left even a Timeout reads "the disk is full". Without a folder, or when
// the space query fails, the kind alone decides.
std::string unsaved_audio_reason(const Error& error, const std::optional<fs::path>& folder) {
  std::error_code ec;
  if (folder) {
    if (const auto space = fs::space(*folder, ec); !ec && space.available < kDiskFullBelow) return "the disk is full";
  }
  switch (error.kind()) {
    case ErrorKind::NotFound: return "FFmpeg is missing";
    case ErrorKind::Timeout: return "FFmpeg stopped responding";
    default: return "FFmpeg failed";
  }
}

RecordingSaver::RecordingSaver(std::shared_ptr<runtime::Runtime> runtime, Options options)
    : runtime_(std::move(runtime)), options_(std::move(options)) {}

RecordingSaver::~RecordingSaver() {
  // The task holds only shared state; it ends with its channel.
  accumulating_->store(false);
}

// The channel is created and drained even without audio saving, so the sender works the same
// either way. A failed init is logged and does not stop the recording. init must run before the
// spawn, because the task copies the meeting folder as it is at that moment.
std::shared_ptr<audio::AudioChunkChannel> RecordingSaver::start_accumulation(bool save_audio) {
  if (save_audio)
    kLog.info("Initializing incremental audio saver for recording (auto-save ENABLED)");
  else
    kLog.info("Starting recording without audio saving (auto-save DISABLED - transcripts only)");
  auto channel = std::make_shared<audio::AudioChunkChannel>();
  if (meeting_name_) {
    if (auto r = init(*meeting_name_, save_audio); !r)
      kLog.error("Failed to initialize meeting folder: {}", r.error());
    else if (save_audio)
      kLog.info("Successfully initialized meeting folder with checkpoints");
    else
      kLog.info("Successfully initialized meeting folder (transcripts only)");
  }
  accumulation_ = runtime_->spawn([channel, accumulating = accumulating_, audio = audio_, save_audio, emit = emit_,
                                    folder = meeting_folder_] {
    kLog.info("Recording saver accumulation task started (save_audio: {})", save_audio);
    while (auto chunk = channel->recv()) {
      // Skips the chunk rather than leaving the loop: the queue goes on being emptied until the
      // channel closes, and that ending is what stop_and_save waits for.
      if (!accumulating->load() || !save_audio) continue;
      std::optional<std::string> problem;
      {
        // Held while samples are added, which may include an encode, so finalizing in
        // stop_and_save cannot overlap with it.
        std::lock_guard lock(audio->mutex);
        if (!audio->saver) {
          kLog.error("Incremental saver not available while accumulating");
          continue;
        }
        // Only the samples count: the saver's audio is 48 kHz mono by construction.
        if (auto r = audio->saver->add_samples(std::move(chunk->data), audio->stop.get_token(),
                                               !audio->stopping.load());
            !r) {
          kLog.error("Failed to add chunk to incremental saver: {}", r.error());
          // exchange lets only the first failure of a run through. With failure, failure,
          // recovery, failure, the interface gets two events: the flag is cleared once a chunk
          // succeeds and the saver no longer reports failing.
          if (!audio->reported.exchange(true))
            problem = unsaved_audio_reason(r.error(), folder) + ": audio is not being saved";
        } else if (!audio->saver->failing()) {
          audio->reported.store(false);
        }
      }
      // The interface hears of it once per run of failures, outside the lock.
      if (problem && emit) (void)emit("recording-error", nlohmann::ordered_json(*problem));
    }
    kLog.info("Recording saver accumulation task ended");
  });
  // Set before the caller receives the sending end, so no chunk it sends can meet a false flag and
  // be skipped.
  accumulating_->store(true);
  return runtime::sending_end(channel);
}

// Explicit options win over the authenticated workspace, the default root and the default FFmpeg.
// meeting_folder_ and metadata_ are set last, once metadata.json is written; until then the
// methods that depend on them do nothing to the disk.
Status RecordingSaver::init(const std::string& meeting_name, bool save_audio) {
  const std::string workspace = options_.workspace_id ? *options_.workspace_id : resolve_auth_context().tenant_id;
  if (workspace.empty()) return fail("workspace id cannot be empty", ErrorKind::InvalidData);
  const fs::path root = options_.recordings_root ? *options_.recordings_root : default_recordings_folder();
  auto folder = create_meeting_folder(root / workspace_folder_name(workspace), meeting_name, save_audio);
  if (!folder) return fail(folder.error());
  if (save_audio) {
    // The rate of 48000 must agree with the divisions in stop_and_save that turn sample counts
    // into seconds.
    auto saver = IncrementalAudioSaver::create(*folder, 48000, options_.ffmpeg ? *options_.ffmpeg : audio::ffmpeg_path(),
                                               options_.checkpoint_interval, options_.tuning);
    if (!saver) return fail(saver.error());
    // A stuck FFmpeg is told within seconds, not only when its encode's limit
    // (a minute or more) ends it; the listener takes no lock of the saver.
    saver->set_slow_encode_listener([audio = std::weak_ptr<AudioSaver>(audio_), emit = emit_] {
      // A weak pointer, because AudioSaver owns the saver and the saver holds this listener: a
      // shared one would form a cycle and keep all of them alive.
      const auto held = audio.lock();
      // The flag is the one the accumulation task uses, so a stuck encode and the failure that
      // follows it produce one message. It is tested last, so that a stop under way does not set
      // it.
      if (!held || held->stopping.load() || held->reported.exchange(true)) return;
      kLog.warn("A checkpoint's encode is taking far too long; FFmpeg appears stuck");
      if (emit) (void)emit("recording-error", nlohmann::ordered_json("FFmpeg stopped responding: audio is not being saved"));
    });
    std::lock_guard lock(audio_->mutex);
    audio_->saver = std::move(*saver);
    kLog.info("✅ Incremental audio saver initialized (meeting_title_chars={})", char_count(meeting_name));
  } else {
    kLog.info("⚠️  Skipped incremental audio saver (auto-save disabled)");
  }
  RecordingMetadata metadata;
  metadata.workspace_id = workspace;
  metadata.meeting_name = meeting_name;
  metadata.created_at = now_text();
  // Names the file before it exists; stop_and_save blanks the name if no audio came out.
  metadata.audio_file = save_audio ? "audio.mp4" : "";
  if (auto r = write_metadata_json(*folder, metadata); !r) return r;
  metadata_ = std::move(metadata);
  meeting_folder_ = std::move(*folder);
  return {};
}

// Undoes init for a recording that never started. Removal is not recursive: a .checkpoints folder
// with content survives, the loop then finds it, and everything stays, as it does with any entry
// other than metadata.json. The members are reset only when the folder is really gone.
void RecordingSaver::discard_folder() {
  if (!meeting_folder_) return;
  std::error_code ec;
  fs::remove(*meeting_folder_ / ".checkpoints", ec);  // only an empty one
  for (const auto& entry : fs::directory_iterator(*meeting_folder_, ec))
    if (entry.path().filename() != "metadata.json") return;
  fs::remove(*meeting_folder_ / "metadata.json", ec);
  if (fs::remove(*meeting_folder_, ec)) {
    kLog.info("Removed the folder of a recording that did not start");
    meeting_folder_.reset();
    metadata_.reset();
  }
}

// Has no effect before init has succeeded. If the write fails, the names remain in metadata_ and
// reach the disk with the final metadata at the stop.
void RecordingSaver::set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio) {
  if (!metadata_) return;
  metadata_->devices = {std::move(microphone), std::move(system_audio)};
  if (meeting_folder_) {
    if (auto r = write_metadata_json(*meeting_folder_, *metadata_); !r)
      kLog.warn("Failed to update metadata with device info: {}", r.error());
  }
}

// A segment with a known sequence_id replaces the earlier one in place, so a second version of
// number 7 keeps its position and the total. The file is written after the block ends because
// write_transcripts_json takes segments_mutex_ again.
void RecordingSaver::add_transcript_segment(RecordingTranscriptSegment segment) {
  {
    std::lock_guard lock(segments_mutex_);
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const auto& s) { return s.sequence_id == segment.sequence_id; });
    if (it != segments_.end()) {
      *it = std::move(segment);
      kLog.info("Updated transcript segment {} (seq: {}) - total segments: {}", it->id, it->sequence_id,
                segments_.size());
    } else {
      segments_.push_back(std::move(segment));
      kLog.info("Added new transcript segment {} (seq: {}) - total segments: {}", segments_.back().id,
                segments_.back().sequence_id, segments_.size());
    }
  }
  if (meeting_folder_) {
    if (auto r = write_transcripts_json(*meeting_folder_); !r)
      kLog.warn("Failed to write incremental transcript update: {}", r.error());
  }
}

// Returns a copy, so callers can use the list while new segments arrive.
std::vector<RecordingTranscriptSegment> RecordingSaver::get_transcript_segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

Status RecordingSaver::write_transcripts_json(const fs::path& folder) const {
  const auto segments = get_transcript_segments();  // the file work runs without the lock
  kLog.info("Writing {} transcript segments to JSON", segments.size());
  if (auto r = replace_file(folder, "transcripts.json", transcripts_json_text(segments, now_text())); !r) {
    kLog.error("Failed to finalize transcript file: {}", r.error());
    return r;
  }
  kLog.info("✅ Successfully wrote transcripts.json with {} segments", segments.size());
  return {};
}

// Gives the audio path, an empty optional when there is no audio, or the first error met. An error
// does not cut the work short: later steps still run, and audio_outcome_ tells separately how much
// audio was kept, lost or left to join.
Result<std::optional<std::string>> RecordingSaver::stop_and_save(std::optional<double> duration,
                                                                 const RecordingEventSink& emit,
                                                                 std::stop_token cancel) {
  kLog.info("Stopping recording saver");
  audio_outcome_ = {};
  // Raised before the wait, so the slow-encode listener stays quiet from here on.
  audio_->stopping.store(true);
  // Forwards the caller's cancellation to the stop source whose token add_samples received, which
  // ends an encode the task is busy with. If cancellation was already requested, the callback runs
  // at once.
  std::stop_callback kill_encode(cancel, [audio = audio_] { audio->stop.request_stop(); });
  // Audio the pipeline handed over before it ended is still queued, possibly
  // behind a checkpoint encode: wait for the task to take all of it rather
  // than dropping it. Only a sender that never goes away, or a cancellation,
  // ends the wait.
  if (accumulation_ && accumulation_->valid()) {
    const auto limit = std::chrono::steady_clock::now() + options_.drain_limit;
    while (accumulation_->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (cancel.stop_requested() || std::chrono::steady_clock::now() >= limit) {
        kLog.warn("Audio still arriving after {} ms; the rest is not saved", options_.drain_limit.count());
        break;
      }
    }
  }
  // Must follow the wait: cleared earlier, it would make the task skip the chunks still queued.
  // After a timeout it makes the task discard whatever comes later.
  accumulating_->store(false);

  std::optional<Error> failure;
  std::optional<std::string> audio_path;
  bool cancelled = false;
  {
    // Bounded: a checkpoint encode under way ends at its time limit or at
    // the cancellation forwarded above.
    std::lock_guard lock(audio_->mutex);
    if (!audio_->saver) {
      kLog.info("⚠️  No audio saver initialized (auto-save was disabled) - skipping audio finalization");
    } else {
      auto& saver = *audio_->saver;
      // Read before finalize, which may change the count; the branch for a failure with nothing on
      // disk needs the earlier value.
      const double pending_seconds = double(saver.pending_samples()) / 48000.0;
      auto finalized = saver.finalize(cancel);
      std::error_code ec;
      if (!finalized) {
        kLog.error("❌ Failed to finalize incremental saver: {}", finalized.error());
        cancelled = finalized.error().kind() == ErrorKind::Cancelled;
        failure = Error::wrap(finalized.error(), "Failed to finalize audio");
        // What is on disk waits for the next start's join; what only memory
        // held (the disk took no more) ends with this recording.
        const double on_disk = double(saver.checkpointed_samples() + saver.spilled_samples()) / 48000.0;
        const double lost = double(saver.lost_samples() + saver.memory_only_samples()) / 48000.0;
        if (cancelled) {
          // The checkpoints and the raw audio stay for the next start's join.
          audio_outcome_.awaiting_join = true;
          audio_outcome_.kept_seconds = on_disk;
          audio_outcome_.lost_seconds = lost;
          audio_outcome_.problem = "saving it took too long";
        } else if (on_disk > 0) {
          audio_outcome_.awaiting_join = true;
          audio_outcome_.kept_seconds = on_disk;
          audio_outcome_.lost_seconds = lost;
          audio_outcome_.problem = unsaved_audio_reason(finalized.error(), meeting_folder_);
        } else if (pending_seconds > 0 || lost > 0) {
          // With 96000 samples pending before finalize and 48000 lost, this gives 2 s + 1 s = 3 s.
          // The larger figure is taken because `lost` also counts samples that only memory held,
          // which may exceed that sum.
          audio_outcome_.lost_seconds = std::max(pending_seconds + double(saver.lost_samples()) / 48000.0, lost);
          audio_outcome_.problem = unsaved_audio_reason(finalized.error(), meeting_folder_);
        }
      } else {
        kLog.info("✅ Successfully finalized audio: {}", finalized->string());
        audio_path = finalized->string();
        // A successful finalize can still lack samples, so the outcome may carry a problem
        // although a path is returned.
        if (saver.unsaved_samples() > 0) {
          audio_outcome_.lost_seconds = double(saver.unsaved_samples()) / 48000.0;
          audio_outcome_.problem = saver.tail_error() ? unsaved_audio_reason(*saver.tail_error(), meeting_folder_)
                                                      : std::string("the disk is full");
        }
      }
    }
  }

  // The transcript and the metadata are the meeting's record whatever became
  // of its audio.
  if (meeting_folder_) {
    if (auto r = write_transcripts_json(*meeting_folder_); !r) {
      kLog.error("❌ Failed to write final transcripts: {}", r.error());
      // An audio error found earlier is kept; a transcript error is reported only when it is the
      // first.
      if (!failure) failure = Error::wrap(r.error(), "Failed to save transcripts");
    } else if (std::error_code ec; !fs::exists(*meeting_folder_ / "transcripts.json", ec)) {
      kLog.error("❌ Transcript file was not created");
      if (!failure) failure = Error("Transcript file verification failed", ErrorKind::Io);
    } else {
      kLog.info("✅ Transcripts saved and verified at: {}", (*meeting_folder_ / "transcripts.json").string());
    }
  }
  if (metadata_ && meeting_folder_) {
    // Works on a copy, so metadata_ keeps the values it had while recording.
    RecordingMetadata completed = *metadata_;
    // A save cut short says so: the folder's audio is not the recording.
    // Audio waiting for its join is found by that mark at the next start.
    completed.status = cancelled ? "failed" : audio_outcome_.awaiting_join ? "not_joined" : "completed";
    // A cancelled save is marked "failed" even when its audio awaits a join, and gets no
    // completion time.
    if (!cancelled) completed.completed_at = now_text();
    if (!audio_path) completed.audio_file = "";  // nothing there to point at
    if (duration) {
      completed.duration_seconds = duration;
    } else {
      std::lock_guard lock(segments_mutex_);
      // Without a given duration, the end of the last segment in the list stands in; with no
      // segments either, the duration stays unset.
      if (!segments_.empty()) completed.duration_seconds = segments_.back().audio_end_time;
    }
    if (auto r = write_metadata_json(*meeting_folder_, completed); !r) {
      kLog.error("❌ Failed to update metadata to completed: {}", r.error());
      if (!failure) failure = Error::wrap(r.error(), "Failed to update metadata");
    } else {
      kLog.info("✅ Metadata updated with duration: {}s",
                completed.duration_seconds ? fmt::format("{}", *completed.duration_seconds) : "none");
    }
  }
  // From here only a stop with finalized audio and no error goes on to the event and the clearing
  // of segments. After an error or a transcript-only stop, the segments stay readable through
  // get_transcript_segments.
  if (failure) return fail(*failure);
  if (!audio_path) {
    kLog.info("✅ Transcripts and metadata saved");
    return std::optional<std::string>();
  }

  nlohmann::ordered_json payload;
  payload["audio_file"] = *audio_path;
  payload["meeting_folder"] = meeting_folder_ ? nlohmann::ordered_json(meeting_folder_->string()) : nullptr;
  payload["meeting_name"] = meeting_name_;
  payload["transcript_file"] =
      meeting_folder_ ? nlohmann::ordered_json((*meeting_folder_ / "transcripts.json").string()) : nullptr;
  if (emit) {
    // The files are already written, so an event that cannot be delivered is logged and does not
    // fail the save.
    if (auto r = emit("recording-saved", payload); !r) kLog.warn("Failed to emit recording-saved event: {}", r.error());
  }
  {
    std::lock_guard lock(segments_mutex_);
    segments_.clear();
  }
  return audio_path;
}

}  // namespace pelko::recording
