// The stop of a recording on the scripted audio host: its stages in order,
// the completion token and "recording-stopped", the engine it unloads, the
// refusals, two stops at once, and each of the three time limits (shortened
// here) with what happens when it runs out. Also the stop command's argument
// forms and its save folder, created only inside the application's folders.

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/recording_shutdown.hpp"
#include "recording_session.hpp"
#include "support/own_children.hpp"

namespace pelko::recording {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordingSession;

// A missing or malformed file gives a discarded value here instead of a parse exception. Indexing
// that value by key then throws, so a test that expects a file still fails when the file is
// absent.
json read_json(const fs::path& file) {
  std::ifstream in(file);
  return json::parse(in, nullptr, false);
}

class RecordingShutdown : public RecordingSession {
 protected:
  // The stages of the progress events, the periodic ones left out.
  std::vector<std::pair<std::string, int>> stages() {
    // Periodic progress events carry "detailed", and their number depends on how long the drain
    // takes. Leaving them out makes the result the same on a slow and a fast machine, so it can be
    // compared whole with kStages.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : events("recording-shutdown-progress"))
      if (!e.contains("detailed")) out.emplace_back(e["stage"].get<std::string>(), e["progress"].get<int>());
    return out;
  }
  // The token's folder, as the meeting's save would see it.
  std::optional<std::string> token_folder(const std::string& token) {
    // An empty answer can mean a refused reservation or a token without a folder. The expectation
    // below tells the two apart by failing the test for the first.
    auto reservation = slot_->completions.reserve(AuthContext::local(), token);
    EXPECT_TRUE(reservation.has_value());
    return reservation ? reservation->meeting_folder() : std::nullopt;
  }
  // Takes the pending tokens one at a time until none is left. The loop ends only because
  // abandoning a token stops it from being pending. Tests that run several recordings through one
  // slot call this between rounds, since each stop leaves a token behind.
  void clear_tokens() {
    while (auto pending = slot_->completions.get_pending(AuthContext::local()))
      slot_->completions.abandon(AuthContext::local(), pending->completion_token);
  }
  // A transcript update as the transcription task sends it.
  json update(std::uint64_t sequence, const std::string& text) const {
    // The recording id is the one the fixture stored when the transcription was started, so call
    // this after start(). Before that the id is still 0 and names no recording of the test.
    return json{{"text", text},          {"timestamp", "00:01"},    {"source", "mixed"},
                {"sequence_id", sequence}, {"chunk_start_time", 1.0}, {"is_partial", false},
                {"confidence", 0.9},     {"audio_start_time", 1.0}, {"audio_end_time", 2.0},
                {"duration", 1.0},       {"recording_id", recording_id_}};
  }

  // Compared as a whole vector, so a stage that is missing, repeated, out of order or sent with
  // another percentage fails the test.
  const std::vector<std::pair<std::string, int>> kStages = {{"stopping_audio", 20},
                                                            {"processing_transcripts", 40},
                                                            {"unloading_model", 70},
                                                            {"finalizing", 90},
                                                            {"complete", 100}};
};

TEST_F(RecordingShutdown, AStopRunsItsStagesInOrderAndHandsTheFinishedFolderToTheToken) {
  start();
  // The folder is read before the stop because the stop takes the manager out of the slot, after
  // which folder() returns an empty path. The "this->" is needed because the local variable hides
  // the method of the same name.
  const fs::path folder = this->folder();
  ASSERT_FALSE(folder.empty());

  // The save path points somewhere else on purpose: the folder reported below must be the
  // recording's own, not one derived from this argument.
  auto stopped = shutdown_recording(shutdown_services(), "/elsewhere/recording.wav");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(*stopped);

  EXPECT_EQ(stages(), kStages);
  const auto all = all_events();
  ASSERT_FALSE(all.empty());
  // The event must be the very last one, after the "complete" stage.
  EXPECT_EQ(all.back()["event"], "recording-stopped");
  const json payload = all.back()["payload"];
  EXPECT_EQ(payload["message"], "Recording stopped - frontend will save after all transcripts received");
  EXPECT_EQ(payload["folder_path"], folder.string());
  EXPECT_EQ(payload["meeting_name"], "Standup");
  ASSERT_TRUE(payload["completion_token"].is_string());
  EXPECT_EQ(token_folder(payload["completion_token"]), std::optional<std::string>(folder.string()));

  // The transcription ended before the model went; the listener went with the drain.
  EXPECT_LT(position("transcription:ended"), position("unload:Whisper"));
  // The 7 is the listener id the fixture's listen_transcript_updates returned at the start.
  EXPECT_LT(position("unlisten:7"), position("unload:Whisper"));
  // position() gives the log's size for an entry that is absent, so a missing left side fails such
  // a comparison but a missing right side passes. "meeting-end" is therefore backed by the metrics
  // count below, and "unload:Whisper" by being the left side here.
  EXPECT_LT(position("unload:Whisper"), position("meeting-end"));
  // A position equal to the log's size means the entry was never written: the Parakeet engine was
  // offered but not unloaded.
  EXPECT_EQ(position("unload:Parakeet"), log().size());
  ASSERT_EQ(metrics_.size(), 1u);
  EXPECT_EQ(metrics_[0].transcription_provider, "localWhisper");
  // The fixture's summary configuration is empty, and an empty one is reported as "unknown" rather
  // than failing the metrics.
  EXPECT_EQ(metrics_[0].summary_provider, "unknown");
  EXPECT_EQ(metrics_[0].microphone_device_type, "Wired");
  EXPECT_EQ(metrics_[0].system_audio_device_type, "Wired");
  EXPECT_TRUE(metrics_[0].total_duration_seconds.has_value());

  auto& g = *slot_;
  EXPECT_FALSE(g.is_recording);
  EXPECT_FALSE(g.shutdown_in_progress);
  EXPECT_EQ(*g.manager.lock(), nullptr);
  EXPECT_FALSE(g.transcription_task.lock()->has_value());
  // This recording ran with auto_save off, and its folder still ends as "completed". The tests
  // with a stuck FFmpeg below end as "failed" or "not_joined".
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");
  EXPECT_TRUE(read_json(folder / "transcripts.json")["segments"].is_array());
}

TEST_F(RecordingShutdown, OnlyTheProviderParakeetUnloadsTheParakeetEngine) {
  using Read = std::function<Result<std::optional<ConfiguredModel>>()>;
  struct Case {
    const char* what;
    Read read;
    const char* unloaded;
  };
  // The provider is matched with its exact case, so "Parakeet" counts as some other provider.
  // Whisper is the fallback for everything else: no configuration, a read that fails and a read
  // that does not answer in time.
  const Case cases[] = {
      {"parakeet",
       [] {
         return std::optional(ConfiguredModel{"parakeet", "parakeet-tdt-0.6b-v3-int8"});
       },
       "unload:Parakeet"},
      {"capital Parakeet",
       [] {
         return std::optional(ConfiguredModel{"Parakeet", "x"});
       },
       "unload:Whisper"},
      {"nothing configured", [] { return std::optional<ConfiguredModel>(); }, "unload:Whisper"},
      {"a failed read", []() -> Result<std::optional<ConfiguredModel>> { return fail("locked"); }, "unload:Whisper"},
      // Waited for, the read would name Parakeet.
      {"a read slower than its limit",
       [] {
         std::this_thread::sleep_for(3s);
         return std::optional(ConfiguredModel{"parakeet", "x"});
       },
       "unload:Whisper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    // The log keeps growing over all cases of the loop. Only entries from this index on belong to
    // the current case; without it the second case would also count the first one's unload.
    const std::size_t first = log().size();
    read_config_ = c.read;
    auto s = shutdown_services();
    // Far below the 3 s the slow read sleeps, so that case runs into the limit, while the other
    // reads return at once and stay well within it.
    s.timeouts.transcript_config = 200ms;
    ASSERT_EQ(shutdown_recording(s, ""), true);
    const auto all = log();
    std::vector<std::string> unloads;
    for (std::size_t i = first; i < all.size(); ++i)
      if (all[i].starts_with("unload:")) unloads.push_back(all[i]);
    // The whole list is compared, so unloading both engines, or the same one twice, fails as well.
    EXPECT_EQ(unloads, std::vector<std::string>{c.unloaded});
    clear_tokens();
  }
}

TEST_F(RecordingShutdown, NothingRecordingOrAStopUnderWayAnswersFalseAndChangesNothing) {
  auto& g = *slot_;
  EXPECT_EQ(shutdown_recording(shutdown_services(), ""), false);
  EXPECT_FALSE(g.shutdown_in_progress);
  // With nothing recording, the stop command answers with a default outcome, not an error. It gets
  // no allowed folders and no callback here.
  EXPECT_EQ(stop_recording(StopServices{shutdown_services(), {}, {}}, "x.wav"), StopOutcome{});

  start();
  // Set by hand to stand for a stop that is still running. The refused call must return before its
  // first stage, leaving the flag, the manager and the events as they were; the fixture's teardown
  // then stops the recording.
  g.shutdown_in_progress = true;  // another stop owns it
  EXPECT_EQ(shutdown_recording(shutdown_services(), ""), false);
  EXPECT_TRUE(g.shutdown_in_progress) << "the flag is the owner's to clear";
  EXPECT_NE(*g.manager.lock(), nullptr);
  EXPECT_TRUE(events("recording-shutdown-progress").empty());
  EXPECT_TRUE(events("recording-stopped").empty());
}

TEST_F(RecordingShutdown, WithoutAManagerEveryStageAndATokenStillCome) {
  // Only the flag is raised, with no start, so the slot holds no manager and no transcription
  // task. The stop still goes ahead, but has no source for a folder, a meeting name or metrics:
  // the first two are sent as null and no metrics are recorded.
  slot_->is_recording = true;
  ASSERT_EQ(shutdown_recording(shutdown_services(), ""), true);
  EXPECT_EQ(stages(), kStages);
  const auto stopped = events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0]["folder_path"].is_null());
  EXPECT_TRUE(stopped[0]["meeting_name"].is_null());
  EXPECT_TRUE(stopped[0]["completion_token"].is_string());
  EXPECT_TRUE(metrics_.empty());
  EXPECT_FALSE(slot_->is_recording);
}

TEST_F(RecordingShutdown, OfTwoStopsAtOnceOneStopsAndTheOtherIsRefused) {
  // The drain takes a while, so that both stops are under way together.
  transcription_ = [](audio::AudioChunkChannel& segments, std::stop_token stop) {
    while (segments.recv(stop)) {
    }
    // Runs after the channel has closed, so it lengthens the drain stage of the stop that won,
    // giving the other one time to arrive while the shutdown is still in progress.
    std::this_thread::sleep_for(300ms);
  };
  start();
  // The second member lists the folders in which a save folder may be created, and the third is
  // the callback whose runs are counted below. "data" does not exist yet and lies inside the
  // allowed folder.
  StopServices services{shutdown_services(), {dir_.path()}, [this] {
                          note("notified");
                          return CommandOutcome{};
                        }};
  auto stop_once = [&] { return stop_recording(services, (dir_.path() / "data" / "recording-1.wav").string()); };
  // The async policy is needed: with the default one both calls could be deferred until get() and
  // run one after the other, and the stops would never overlap.
  auto first = std::async(std::launch::async, stop_once);
  auto second = std::async(std::launch::async, stop_once);
  auto a = first.get(), b = second.get();
  // The refused stop also returns a value, not an error. Which of the two wins is not fixed, so
  // the next check only asks that the outcomes differ.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "exactly one stop owns the shutdown";
  EXPECT_EQ(events("recording-stopped").size(), 1u);
  const auto entries = log();
  // The callback belongs to the stop that did the work; the refused one must not run it.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "notified"), 1);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data"));
}

TEST_F(RecordingShutdown, ADrainPastItsLimitCancelsTheTranscriptionBeforeTheModelIsUnloaded) {
  // A task that never ends by itself: only the cancellation ends it.
  transcription_ = [this](audio::AudioChunkChannel&, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    note("transcription:cancelled");
  };
  start();
  auto s = shutdown_services();
  // With the fixture's progress interval of 50 ms, a 400 ms drain has room for about eight
  // periodic events. The test asks for only three, which leaves slack for a busy machine.
  s.timeouts.transcription_drain = 400ms;
  ASSERT_EQ(shutdown_recording(s, ""), true);

  EXPECT_LT(position("transcription:cancelled"), position("unload:Whisper"));
  // The first note shows that the task saw the cancellation, this one that it had returned. Both
  // must come before the unload, so the stop has to wait for the task after cancelling it, not
  // merely request the stop.
  EXPECT_LT(position("transcription:ended"), position("unload:Whisper"));
  std::vector<json> periodic;
  for (const auto& e : events("recording-shutdown-progress"))
    if (e.contains("detailed")) periodic.push_back(e);
  ASSERT_GE(periodic.size(), 3u);
  EXPECT_EQ(periodic[0], json({{"stage", "processing_transcripts"},
                               {"message", "Processing transcripts... (0s elapsed)"},
                               {"progress", 40},
                               {"detailed", true},
                               {"elapsed_seconds", 0}}));
  // Running out of time does not cut the sequence short: the later stages follow as usual.
  EXPECT_EQ(stages(), kStages);
}

TEST_F(RecordingShutdown, TranscriptsArrivingWhileTheQueueDrainsReachTheFolder) {
  transcription_ = [this](audio::AudioChunkChannel& segments, std::stop_token stop) {
    while (segments.recv(stop)) {
    }
    // The last segment's result comes after capture has stopped.
    std::this_thread::sleep_for(100ms);
    // Handed straight to the listener from within the task, while the stop is waiting for the
    // drain. The update can reach the folder only if the recording still accepts transcripts at
    // that point. Sequence 3 becomes the segment id "seg_3".
    transcript_update_listener(*slot_, update(3, "and that is all"));
  };
  start();
  const fs::path folder = this->folder();
  ASSERT_EQ(shutdown_recording(shutdown_services(), ""), true);
  const json segments = read_json(folder / "transcripts.json")["segments"];
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0]["id"], "seg_3");
  EXPECT_EQ(segments[0]["text"], "and that is all");
  ASSERT_EQ(metrics_.size(), 1u);
  // The count includes the segment that came during the drain, so the metrics must be read after
  // it.
  EXPECT_EQ(metrics_[0].transcript_segments_count, 1u);

  // After the stop an update belongs to no recording.
  transcript_update_listener(*slot_, update(4, "late"));
  EXPECT_EQ(read_json(folder / "transcripts.json")["segments"].size(), 1u);
}

// The stop's words say what became of the audio, each part as it is.
TEST(RecordingStopWords, SayWhatIsKeptAndWhatIsLost) {
  struct Case {
    AudioOutcome audio;
    std::optional<std::string> words;
  };
  // Members not named keep their defaults. The reason follows a colon when audio was only lost,
  // and stands in parentheses when some is kept. In the last case 34.6 s lost and 5.4 s kept make
  // up 40 s, and both numbers appear in one sentence.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{.lost_seconds = 12.5, .problem = "the disk is full"},
       "Recording stopped, but 12.5 s of its audio were lost: the disk is full"},
      {{.awaiting_join = true, .problem = "FFmpeg failed"},
       "Recording stopped, but its audio could not be saved (FFmpeg failed): it is kept in the recording's folder and "
       "saved at the next start"},
      {{.lost_seconds = 34.6, .kept_seconds = 5.4, .awaiting_join = true, .problem = "the disk is full"},
       "Recording stopped, but 34.6 s of its audio were lost (the disk is full); the other 5.4 s are kept in the "
       "recording's folder and saved at the next start"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_loss_text(c.audio), c.words);
}

TEST_F(RecordingShutdown, ASavePastItsLimitKillsFfmpegAndMarksTheFolderFailed) {
  // An FFmpeg that never finishes joining checkpoints. It takes a
  // checkpoint's audio and leaves a file in its place at once (a real encode
  // can outlast the limit on a busy machine, and the limit must meet the join).
  const fs::path ffmpeg = dir_.file("ffmpeg");
  // The loop leaves the last argument in "out", which is where the checkpoint is written once the
  // input has been read to its end. An argument "concat" marks the join, and exec turns the shell
  // itself into the sleep, so the unusual duration identifies the process later. The stream is a
  // temporary and closes at the end of the statement, before the script is run.
  std::ofstream(ffmpeg) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = concat ] && exec sleep 617; out=\"$a\"; done\n"
                           "cat > /dev/null && echo checkpoint > \"$out\"\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  // The outer optional says that the fixture should override the saver's FFmpeg setting, the inner
  // one is the setting itself.
  ffmpeg_ = std::optional<fs::path>(ffmpeg);
  start(/*auto_save=*/true);
  const fs::path folder = this->folder();
  {
    auto state = (*slot_->manager.lock())->state();
    // Each chunk has 28800 samples at 48000 Hz, which is 0.6 s. Five of them, starting at 0, 0.6,
    // 1.2, 1.8 and 2.4 s, make 3 s of audio.
    for (std::uint64_t i = 0; i < 5; ++i)
      ASSERT_TRUE(state->send_audio_chunk(
          audio::RecordedAudioChunk{std::vector<float>(28800, 0.1f), 48000, 0.6 * double(i), i, audio::DeviceType::Microphone}));
  }
  auto s = shutdown_services();
  // Long enough for the checkpoint's encode on a saturated machine, so that
  // the limit meets the join; the join never ends by itself: only the limit
  // ends the save.
  s.timeouts.file_save = 5000ms;
  // A save that ran out of time does not make the stop fail. The loss is told through the metadata
  // and the "recording-stopped" event.
  ASSERT_EQ(shutdown_recording(s, ""), true);

  const json metadata = read_json(folder / "metadata.json");
  EXPECT_EQ(metadata["status"], "failed");
  EXPECT_TRUE(metadata["completed_at"].is_null());
  EXPECT_EQ(metadata["audio_file"], "");
  EXPECT_FALSE(fs::exists(folder / "audio.mp4")) << "no partly joined file is left";
  // Wherever the limit met the save (the last checkpoint's encode on a slow
  // machine, or the join), the audio itself is kept: as the checkpoint, or
  // raw for the next start.
  std::error_code ec;
  const bool checkpointed = fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4");
  // The error_code form keeps a missing file from throwing, as it is a valid result when the
  // checkpoint exists. If the audio is raw it must be complete: 5 * 28800 samples of 4 bytes, or
  // 576000 bytes.
  const auto raw = fs::file_size(folder / ".checkpoints" / "pending.raw", ec);
  EXPECT_TRUE(checkpointed || (!ec && raw == 5 * 28800 * sizeof(float))) << "the audio itself is kept";
  EXPECT_TRUE(events("recording-saved").empty());
  EXPECT_EQ(pelko::testing::own_descendants("sleep 617"), std::vector<pid_t>{}) << "FFmpeg was killed";

  const auto stopped = events("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["folder_path"], folder.string());
  EXPECT_EQ(stopped[0]["audio_problem"],
            "Recording stopped, but its audio could not be saved (saving it took too long): it is kept in the "
            "recording's folder and saved at the next start");
  ASSERT_TRUE(stopped[0]["completion_token"].is_string());
  // The meeting saved with the token gets the audio the next start joins.
  EXPECT_EQ(token_folder(stopped[0]["completion_token"]), std::optional<std::string>(folder.string()));
}

TEST_F(RecordingShutdown, AnFfmpegThatStopsReadingNeitherHoldsTheStopNorLosesTheAudio) {
  // Every run takes nothing and never ends.
  const fs::path ffmpeg = dir_.file("ffmpeg");
  std::ofstream(ffmpeg) << "#!/bin/sh\nexec sleep 631\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  ffmpeg_ = std::optional<fs::path>(ffmpeg);
  // The interval is as long as two of the 0.6 s chunks sent below, so encodes fall due before all
  // the audio is in. The 300 ms limit lets each stalled encode be given up quickly.
  saver_options_ = [](RecordingSaver::Options& o) {
    o.checkpoint_interval = 1200ms;
    o.tuning.encode_limit = 300ms;
  };
  start(/*auto_save=*/true);
  const fs::path folder = this->folder();
  {
    auto state = (*slot_->manager.lock())->state();
    for (std::uint64_t i = 0; i < 5; ++i)
      ASSERT_TRUE(state->send_audio_chunk(
          audio::RecordedAudioChunk{std::vector<float>(28800, 0.1f), 48000, 0.6 * double(i), i, audio::DeviceType::Microphone}));
  }
  const auto stopped = stop_recording(StopServices{shutdown_services(), {}, {}}, "");
  // A problem with the audio is part of a successful outcome. An error here would tell the caller
  // that the recording had not stopped.
  ASSERT_TRUE(stopped) << "the recording stopped, with losses: " << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->audio_problem,
            "Recording stopped, but its audio could not be saved (FFmpeg stopped responding): it is kept in the "
            "recording's folder and saved at the next start")
      << "the stop answers, and says what became of the audio";
  // The lost seconds are 0.0 although there is a problem, because the audio is kept and only waits
  // to be joined.
  EXPECT_EQ(stop_reply(*stopped), (nlohmann::ordered_json{{"stopped", true},
                                                          {"audio_problem", *stopped->audio_problem},
                                                          {"audio_lost_seconds", 0.0}}));
  EXPECT_FALSE(slot_->is_recording.load());
  // Exactly one error event is expected for the whole recording, however many encodes stall. Its
  // payload is a plain string, not an object.
  EXPECT_EQ(events("recording-error"), std::vector<json>{json("FFmpeg stopped responding: audio is not being saved")});
  const auto sent = events("recording-stopped");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["audio_problem"], *stopped->audio_problem);
  EXPECT_TRUE(sent[0]["completion_token"].is_string()) << "its meeting can be saved";
  // Here the save came to an end by itself with the audio still unjoined, unlike the save cut off
  // by its time limit, which leaves "failed".
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "not_joined");
  const double kept_seconds = double(fs::file_size(folder / ".checkpoints" / "pending.raw")) / sizeof(float) / 48000;
  // The tolerance is just over one 0.6 s chunk: 2.4 s still passes, 1.8 s does not.
  EXPECT_NEAR(kept_seconds, 3.0, 0.61) << "the killed encodes' audio is kept";
  EXPECT_EQ(pelko::testing::own_descendants("sleep 631"), std::vector<pid_t>{}) << "no stalled FFmpeg is left";
}

TEST(StopRecordingArgs, TheObjectAndTheOneElementArrayFormsAreAccepted) {
  struct Case {
    json args;
    std::string expected;  // the path, or the error
    bool ok;
  };
  // Extra fields in the object are ignored, but an array must have exactly one element. The
  // messages are compared word for word, so a change of wording in the parser shows up here.
  const Case cases[] = {
      {{{"save_path", "/a/recording-1.wav"}}, "/a/recording-1.wav", true},
      {{{"save_path", "/a/b.wav"}, {"other", 1}}, "/a/b.wav", true},
      {json::array({"/a/c.wav"}), "/a/c.wav", true},
      {json::object(), "missing field `save_path`", false},
      {{{"save_path", 3}}, "invalid type: number `3`, expected a string", false},
      {json::array(), "invalid length 0, expected struct RecordingArgs with 1 element", false},
      {json::array({"a", "b"}), "invalid length 2, expected struct RecordingArgs with 1 element", false},
      {json("a.wav"), "invalid type: string, expected struct RecordingArgs", false},
  };
  for (const auto& c : cases) {
    auto got = recording_args_save_path(c.args);
    if (c.ok) {
      ASSERT_TRUE(got) << c.args.dump() << ": " << got.error();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error().message(), c.expected);
    }
  }
}

TEST_F(RecordingShutdown, TheStopsSaveFolderIsCreatedOnlyInsideTheApplicationsFolders) {
  const fs::path own = dir_.path() / "app-data";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(own);
  fs::create_directories(outside);
  // The link lies inside the allowed folder but leads out of it, so comparing the path's text
  // alone would accept it. The same goes for the case with "..", whose text also begins with the
  // allowed folder.
  fs::create_directory_symlink(outside, own / "link");
  struct Case {
    std::string save_path;
    fs::path created;  // empty: nothing is created
    fs::path absent;
  };
  // The relative path is checked against the current directory, where it would be created. The
  // last case has no parent folder at all, so only the outcome of its stop is checked.
  const Case cases[] = {
      {(own / "sub" / "deeper" / "recording-1.wav").string(), own / "sub" / "deeper", {}},
      {(own / ".." / "outside" / "escaped" / "r.wav").string(), {}, outside / "escaped"},
      {(own / "link" / "through" / "r.wav").string(), {}, outside / "through"},
      {(dir_.path() / "elsewhere" / "r.wav").string(), {}, dir_.path() / "elsewhere"},
      {"relative/r.wav", {}, fs::current_path() / "relative"},
      {"recording.wav", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save_path);
    start();
    // Each case must stop cleanly and report no audio problem: a save folder that is not created
    // does not turn the stop into a failure.
    ASSERT_EQ(stop_recording(StopServices{shutdown_services(), {own}, {}}, c.save_path), StopOutcome{.stopped = true});
    if (!c.created.empty()) {
      EXPECT_TRUE(fs::is_directory(c.created));
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(fs::exists(c.absent));
    }
    clear_tokens();
  }
}

}  // namespace
}  // namespace pelko::recording
