// The PulseAudio host against the test server: endpoints and defaults,
// capture on a source and loopback of a sink, device loss, a release that
// leaves no callback running, and streams opened while another thread lists
// the devices.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_host/audio_host.hpp"
#include "support/temp_dir.hpp"

namespace pelko::audio_host {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// What a stream delivered: the loudest sample, and whether an error came.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  float peak = 0.0f;
  std::size_t blocks = 0;
  std::optional<std::string> error;

  DataCallback data() {
    return [this](std::span<const float> samples) {
      float p = 0.0f;
      for (float v : samples) p = std::max(p, std::fabs(v));
      std::lock_guard lock(mutex);
      peak = std::max(peak, p);
      ++blocks;
      changed.notify_all();
    };
  }
  ErrorCallback errors() {
    return [this](const Error& e) {
      std::lock_guard lock(mutex);
      error = e.long_form();
      changed.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

class PulseHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = open_pulse_host();
    ASSERT_TRUE(host) << host.error().long_form() << " (run inside scripts/with-test-services)";
    host_ = *host;
    tone_ = dir_.file("tone.wav");
    ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 '" + tone_.string() + "' synth 1.5 sine 440 vol 0.5").c_str()), 0);
  }

  Endpoint endpoint(Flow flow, const std::string& id) {
    auto all = host_->endpoints();
    EXPECT_TRUE(all);
    for (const auto& e : *all)
      if (e.flow == flow && e.id == id) return e;
    ADD_FAILURE() << "no endpoint " << id;
    return {};
  }

  // Plays the tone on a sink in the background for as long as the test needs it.
  std::jthread play(const std::string& sink) {
    return std::jthread([this, sink] { (void)std::system(("paplay -d " + sink + " '" + tone_.string() + "'").c_str()); });
  }

  std::shared_ptr<Host> host_;
  pelko::testing::TempDir dir_{"pelko-pulse"};
  std::filesystem::path tone_;
};

TEST_F(PulseHost, ListsSinksThenSourcesWithoutMonitors) {
  auto all = host_->endpoints();
  ASSERT_TRUE(all) << all.error().long_form();
  std::vector<std::pair<Flow, std::string>> seen;
  for (const auto& e : *all)
    if (!e.id.starts_with("pelko_")) seen.emplace_back(e.flow, e.id);  // another test's own device
  const std::vector<std::pair<Flow, std::string>> expected = {
      {Flow::Render, "speakers"}, {Flow::Render, "micsrc"}, {Flow::Capture, "mic"}};
  EXPECT_EQ(seen, expected);

  auto mic = host_->default_endpoint(Flow::Capture);
  ASSERT_TRUE(mic && *mic);
  EXPECT_EQ((*mic)->id, "mic");
  EXPECT_EQ((*mic)->name, "Remapped Monitor of Null Output");
  auto speakers = host_->default_endpoint(Flow::Render);
  ASSERT_TRUE(speakers && *speakers);
  EXPECT_EQ((*speakers)->name, "Null Output (speakers)");

  auto config = host_->default_config(**speakers);
  ASSERT_TRUE(config) << config.error().long_form();
  // The server switches an idle sink between its default and alternate rate
  // as streams come and go (other tests may be recording from it).
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->format, SampleFormat::I16);
  EXPECT_TRUE(config->sample_rate == 44100u || config->sample_rate == 48000u) << config->sample_rate;
  auto ranges = host_->supported_configs(**speakers);
  ASSERT_TRUE(ranges && !ranges->empty());
  EXPECT_EQ(ranges->front().channels, 2);
  EXPECT_EQ(ranges->front().min_sample_rate, ranges->front().max_sample_rate);
}

TEST_F(PulseHost, LoopbackHearsWhatTheSinkPlaysAndTheMicrophoneItsSource) {
  struct Row {
    Flow flow;
    const char* endpoint;
    const char* played_on;
  };
  const Row rows[] = {{Flow::Render, "speakers", "speakers"}, {Flow::Capture, "mic", "micsrc"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.endpoint);
    Sink sink;
    auto stream = host_->open_input(endpoint(r.flow, r.endpoint), {1, 48000, SampleFormat::F32}, sink.data(), sink.errors());
    ASSERT_TRUE(stream) << stream.error().long_form();
    ASSERT_TRUE((*stream)->start());
    auto player = play(r.played_on);
    EXPECT_TRUE(sink.wait([](Sink& s) { return s.peak > 0.2f; })) << "peak " << sink.peak;
    EXPECT_FALSE(sink.error);
  }
}

TEST_F(PulseHost, AStreamOnARemovedDeviceReportsItDisconnected) {
  const std::string module = run("pactl load-module module-null-sink sink_name=pelko_gone");
  ASSERT_FALSE(module.empty());
  Sink sink;
  auto stream = host_->open_input(endpoint(Flow::Render, "pelko_gone"), {2, 48000}, sink.data(), sink.errors());
  ASSERT_TRUE(stream) << stream.error().long_form();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(sink.wait([](Sink& s) { return s.blocks > 0; }));
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  ASSERT_TRUE(sink.wait([](Sink& s) { return s.error.has_value(); }));
  EXPECT_NE(sink.error->find("device disconnected"), std::string::npos) << *sink.error;
}

TEST_F(PulseHost, ReleasingAStreamEndsItsCallbacks) {
  std::atomic<bool> released{false};
  std::atomic<int> late{0};
  Sink sink;
  auto data = sink.data();
  auto stream = host_->open_input(
      endpoint(Flow::Render, "speakers"), {2, 48000},
      [&](std::span<const float> samples) {
        if (released) ++late;
        data(samples);
      },
      sink.errors());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  auto player = play("speakers");
  ASSERT_TRUE(sink.wait([](Sink& s) { return s.blocks > 3; }));
  stream->reset();
  released = true;
  const std::size_t blocks = sink.blocks;
  std::this_thread::sleep_for(200ms);  // a callback still running would show up here
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(sink.blocks, blocks);
  EXPECT_FALSE(sink.error);
}

TEST_F(PulseHost, PauseAndStartAgain) {
  Sink sink;
  auto stream = host_->open_input(endpoint(Flow::Capture, "mic"), {1, 16000}, sink.data(), sink.errors());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(sink.wait([](Sink& s) { return s.blocks > 0; }));
  ASSERT_TRUE((*stream)->pause());
  ASSERT_TRUE((*stream)->start());
  const std::size_t before = sink.blocks;
  EXPECT_TRUE(sink.wait([before](Sink& s) { return s.blocks > before; }));
  EXPECT_FALSE(sink.error) << *sink.error;  // a requested pause is no loss
}

// The window lists the devices when its transcript panel opens, just as a
// recording's start opens its streams: both ask the host's one server
// connection, which serves one request at a time.
TEST_F(PulseHost, StreamsOpenWhileAnotherThreadListsTheDevices) {
  const Endpoint mic = endpoint(Flow::Capture, "mic"), speakers = endpoint(Flow::Render, "speakers");
  std::atomic<bool> opening{true};
  std::atomic<int> listings{0};
  std::string listing_error;
  std::thread lister([&] {
    while (opening.load()) {
      auto all = host_->endpoints();
      if (!all && listing_error.empty()) listing_error = all.error().long_form();
      ++listings;
    }
  });
  for (int i = 0; i < 40; ++i) {
    Sink sink;
    auto stream = host_->open_input(i % 2 ? mic : speakers, {1, 48000}, sink.data(), sink.errors());
    ASSERT_TRUE(stream) << stream.error().long_form();
  }
  opening = false;
  lister.join();
  EXPECT_TRUE(listing_error.empty()) << listing_error;
  EXPECT_GT(listings.load(), 0);
}

}  // namespace
}  // namespace pelko::audio_host
