#pragma once
// Everything a recording leaves on disk: its folder below the managed root,
// metadata.json, the running list of transcript segments rewritten into
// transcripts.json after each one, and the accumulation task that hands the
// pipeline's mixed audio to the checkpoint saver. stop_and_save() closes the
// folder at the end of the recording.
//
// Lock order: the segment list is never held across file work; the audio
// saver's lock is held while FFmpeg takes a window of audio (or encodes a
// backlog) and for the whole final join.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/incremental_saver.hpp"
#include "recording/files/recording_files.hpp"
#include "audio/recording_state.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::recording {

// Sends an event to the interface.
using RecordingEventSink = std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)>;

// What became of a recording's audio at its stop.
struct AudioOutcome {
  // Seconds of audio no file holds any more.
  double lost_seconds = 0;
  // With awaiting_join: the seconds kept in ".checkpoints" for that join.
  double kept_seconds = 0;
  // The audio is not in audio.mp4 yet but kept in the folder's
  // ".checkpoints"; metadata.json says "not_joined" (or "failed" when the
  // save was cut short) and the join is tried again at the next start.
  bool awaiting_join = false;
  // Why, in the interface's words ("the disk is full"); empty when all of the
  // audio was saved.
  std::string problem;
};

// Why a checkpoint failed, in the interface's words: "the disk is full" when
// the folder's file system has (almost) no room left, else what FFmpeg did.
std::string unsaved_audio_reason(const Error& error, const std::optional<std::filesystem::path>& folder);

class RecordingSaver {
 public:
  struct Options {
    // Defaults: the managed root and the local request's workspace.
    std::optional<std::filesystem::path> recordings_root;
    std::optional<std::string> workspace_id;
    // The FFmpeg for the audio; unset: the one beside the executable.
    std::optional<std::optional<std::filesystem::path>> ffmpeg;
    // How long a stop waits for the audio still queued for the saver.
    std::chrono::milliseconds drain_limit{60000};
    // The audio each checkpoint holds.
    std::chrono::milliseconds checkpoint_interval = kCheckpointInterval;
    // The checkpoints' time limits, back-off and memory bound.
    IncrementalAudioSaver::Tuning tuning;
  };

  RecordingSaver(std::shared_ptr<runtime::Runtime> runtime, Options options);
  explicit RecordingSaver(std::shared_ptr<runtime::Runtime> runtime) : RecordingSaver(std::move(runtime), Options{}) {}
  ~RecordingSaver();

  void set_meeting_name(std::string name) { meeting_name_ = std::move(name); }
  // Where "recording-error" goes when a checkpoint starts failing (first
  // failure after a success, or the first at all): "<reason>: audio is not
  // being saved"; and, sooner, when FFmpeg takes no audio or completes no
  // checkpoint it owes for the tuning's slow_encode: "FFmpeg stopped
  // responding: audio is not being saved" (once for that run of failures). Set before start_accumulation().
  void set_event_sink(RecordingEventSink emit) { emit_ = std::move(emit); }
  const std::optional<std::string>& meeting_name() const { return meeting_name_; }

  // Creates the folder (when the meeting name is set; a failure is logged and
  // the recording goes on without one), starts the accumulation task and
  // returns the sending end of the audio channel for the pipeline. The task
  // ends when every copy of that sending end is gone.
  std::shared_ptr<audio::AudioChunkChannel> start_accumulation(bool save_audio);
  // The folder, the audio saver when `save_audio`, and metadata.json.
  // Errors: "workspace id cannot be empty", the folder's, the audio saver's,
  // the metadata file's.
  Status init(const std::string& meeting_name, bool save_audio);

  // Records the device names in metadata.json (a write failure is logged).
  void set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio);
  // Adds the segment, or replaces the one with its sequence id, then rewrites
  // transcripts.json (a write failure is logged; the next segment retries).
  void add_transcript_segment(RecordingTranscriptSegment segment);
  std::vector<RecordingTranscriptSegment> get_transcript_segments() const;
  // Errors: "Failed to write temp file: ...", "Failed to rename transcripts.json: ...".
  Status write_transcripts_json(const std::filesystem::path& folder) const;

  // Ends the recording's files: waits for the audio still queued for the
  // saver (the pipeline has dropped its sender by now), joins the audio into
  // audio.mp4, writes the final transcripts.json and completes metadata.json
  // (with `duration`, else the last segment's end), sends "recording-saved"
  // and empties the list. The path of audio.mp4, or none without saved audio.
  // Transcripts and metadata are completed even when auto-save was off or the
  // audio failed; the first failure is returned: "Failed to finalize audio:
  // ...", "Failed to save transcripts: ...", "Transcript file verification
  // failed", "Failed to update metadata: ...".
  // A stop requested on `cancel` ends the wait for queued audio and kills the
  // FFmpeg run under way; metadata.json then gets the status "failed" (no
  // completion time) and the error's kind is Cancelled. From the call on no
  // new checkpoint is started while queued audio drains, so a failing FFmpeg
  // is not waited for over and over. What became of the audio is
  // audio_outcome() afterwards: a last checkpoint that failed still lets the
  // ones before it be joined (its seconds are lost); a join that failed, or a
  // recording without any checkpoint, leaves the audio in ".checkpoints" and
  // metadata.json "not_joined".
  Result<std::optional<std::string>> stop_and_save(std::optional<double> duration, const RecordingEventSink& emit,
                                                   std::stop_token cancel = {});

  // Removes the folder init() created when nothing but its empty
  // ".checkpoints" and metadata.json is in it (a start that failed); any
  // other entry keeps it.
  void discard_folder();

  const std::optional<std::filesystem::path>& meeting_folder() const { return meeting_folder_; }
  const std::optional<RecordingMetadata>& metadata() const { return metadata_; }
  bool is_accumulating() const { return accumulating_->load(); }
  const AudioOutcome& audio_outcome() const { return audio_outcome_; }

 private:
  struct AudioSaver {
    std::mutex mutex;
    std::optional<IncrementalAudioSaver> saver;
    // Kills the checkpoint encode under way when the stop is cancelled.
    std::stop_source stop;
    std::atomic<bool> stopping{false};
    // "recording-error" was sent for the current run of failures (or for the
    // encode under way, which is too slow). Also set from an encode's watcher
    // thread, which never takes `mutex`.
    std::atomic<bool> reported{false};
  };

  std::shared_ptr<runtime::Runtime> runtime_;
  Options options_;
  std::optional<RecordingMetadata> metadata_;
  std::optional<std::filesystem::path> meeting_folder_;
  std::optional<std::string> meeting_name_;
  mutable std::mutex segments_mutex_;
  std::vector<RecordingTranscriptSegment> segments_;
  std::shared_ptr<std::atomic<bool>> accumulating_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AudioSaver> audio_ = std::make_shared<AudioSaver>();
  std::optional<std::future<void>> accumulation_;
  RecordingEventSink emit_;
  AudioOutcome audio_outcome_;
};

}  // namespace pelko::recording
