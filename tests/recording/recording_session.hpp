#pragma once
// A recording on the scripted audio host ("USB Mic" and "Speakers"), started
// through the start body with services the test controls, and what its
// commands and its stop sent and did. Each test has a recording slot of its
// own; a recording still running is stopped after the test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording/recording_commands.hpp"
#include "recording/recording_completions.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_shutdown.hpp"
#include "common/context.hpp"
#include "support/fake_audio_host.hpp"
#include "support/scripted_ticker.hpp"
#include "support/temp_dir.hpp"

namespace pelko::recording::testing {

class RecordingSession : public ::testing::Test {
 public:
  using Json = nlohmann::json;

  void SetUp() override {
    host_->add(audio_host::Flow::Capture, "USB Mic").add(audio_host::Flow::Render, "Speakers");
    host_->set_default(audio_host::Flow::Capture, "USB Mic").set_default(audio_host::Flow::Render, "Speakers");
  }

  void TearDown() override {
    auto& g = *slot_;
    std::unique_ptr<RecordingManager> manager = std::move(*g.manager.lock());
    manager.reset();
    if (auto task = std::exchange(*g.transcription_task.lock(), std::nullopt); task && task->done.valid()) {
      task->stop.request_stop();
      task->done.wait();
    }
    runtime_->shutdown();
  }

  // Every event sent, in order.
  void record(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back(Json{{"event", event}, {"payload", Json::parse(payload.dump())}});
    log_.push_back(std::string("event:") + std::string(event));
  }
  void note(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  std::vector<Json> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  std::vector<Json> all_events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Events and notes ("unload:Whisper", "transcription:ended", ...) in order.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::size_t position(const std::string& entry) {
    auto l = log();
    return static_cast<std::size_t>(std::find(l.begin(), l.end(), entry) - l.begin());
  }

  RecordingEventSink sink() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) -> Status {
      record(event, payload);
      return {};
    };
  }

  RecordingServices services() {
    RecordingServices s;
    s.session = slot_;
    s.runtime = runtime_;
    s.host = [host = host_]() -> Result<std::shared_ptr<audio_host::Host>> { return host; };
    s.config_dir = dir_.path() / "config";
    s.emit = sink();
    s.start_transcription = [this](std::shared_ptr<audio::AudioChunkChannel> segments, std::uint64_t recording,
                                   std::stop_token stop) {
      recording_id_ = recording;
      return runtime_->spawn([this, segments, stop] {
        if (transcription_) {
          transcription_(*segments, stop);
        } else {
          while (segments->recv(stop)) {
          }
        }
        note("transcription:ended");
      });
    };
    s.listen_transcript_updates = [] { return std::optional<std::uint64_t>(7); };
    s.refresh_tray = [this] { note("tray"); };
    s.manager.saver.recordings_root = dir_.path() / "recordings";
    if (ffmpeg_) s.manager.saver.ffmpeg = ffmpeg_;
    if (saver_options_) saver_options_(s.manager.saver);
    s.manager.pipeline_settle = std::chrono::milliseconds(0);
    if (ticker_) s.manager.monitor.ticker = ticker_;
    if (clock_) s.manager.clock = [clock = clock_] { return clock->load(); };
    return s;
  }

  // Starts "Standup" on both devices.
  void start(bool auto_save = false) {
    auto preferences = default_recording_preferences();
    preferences.auto_save = auto_save;
    ASSERT_TRUE(save_recording_preferences(dir_.path() / "config", preferences));
    auto started = start_recording_with_devices_impl(services(), std::string("USB Mic (input)"),
                                                     std::string("Speakers (output)"), std::string("Standup"));
    ASSERT_TRUE(started) << started.error();
  }

  ShutdownServices shutdown_services() {
    ShutdownServices s;
    s.session = slot_;
    s.runtime = runtime_;
    s.emit = sink();
    s.unlisten = [this](std::uint64_t id) { note("unlisten:" + std::to_string(id)); };
    s.read_transcript_config = [this]() -> Result<std::optional<ConfiguredModel>> {
      if (read_config_) return read_config_();
      return ConfiguredModel{"localWhisper", "tiny"};
    };
    s.read_summary_config = []() -> Result<std::optional<ConfiguredModel>> { return std::nullopt; };
    auto engine = [this](std::string name, bool present) {
      return [this, name, present]() -> std::optional<SpeechEngineHandle> {
        if (!present) return std::nullopt;
        return SpeechEngineHandle{[name] { return std::optional<std::string>(name == "Whisper" ? "tiny" : "int8"); },
                                  [this, name] {
                                    note("unload:" + name);
                                    return true;
                                  }};
      };
    };
    s.whisper_engine = engine("Whisper", true);
    s.parakeet_engine = engine("Parakeet", true);
    s.record_meeting_end = [this](const MeetingEndMetrics& m) -> Status {
      std::lock_guard lock(mu_);
      metrics_.push_back(m);
      log_.push_back("meeting-end");
      return {};
    };
    s.refresh_tray = [this] { note("tray"); };
    s.timeouts.progress_interval = std::chrono::milliseconds(50);
    return s;
  }

  std::filesystem::path folder() {
    auto manager = slot_->manager.lock();
    return *manager ? (*manager)->saver().meeting_folder().value_or("") : std::filesystem::path();
  }

  // The running recording the services of this test share.
  std::shared_ptr<RecordingSlot> slot_ = std::make_shared<RecordingSlot>();
  std::shared_ptr<runtime::Runtime> runtime_ = runtime::Runtime::create();
  std::shared_ptr<pelko::testing::FakeAudioHost> host_ = std::make_shared<pelko::testing::FakeAudioHost>();
  pelko::testing::TempDir dir_{"pelko-recording-session"};
  // What the transcription task does with its segments; unset: it takes them
  // until the channel closes (or a stop is requested).
  std::function<void(audio::AudioChunkChannel&, std::stop_token)> transcription_;
  std::function<Result<std::optional<ConfiguredModel>>()> read_config_;
  std::optional<std::optional<std::filesystem::path>> ffmpeg_;
  // Adjusts the saver's options (checkpoint interval, time limits) when set.
  std::function<void(RecordingSaver::Options&)> saver_options_;
  // Drives the device monitor when set; unset: the monitor's own clock.
  std::shared_ptr<pelko::testing::ScriptedTicker> ticker_;
  // The recording's durations are read from this clock when set; the test moves it.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> clock_;
  // The id of the last recording started (its transcript updates carry it).
  std::uint64_t recording_id_ = 0;
  std::vector<MeetingEndMetrics> metrics_;

 private:
  std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::string> log_;
};

}  // namespace pelko::recording::testing
