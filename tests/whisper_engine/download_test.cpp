// Downloading Whisper models from a local server: progress and its events,
// answers and bodies that must not install anything, a stalled server, and
// cancelling one download while another runs.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "common/download.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "whisper_engine/catalog.hpp"
#include "whisper_engine/commands.hpp"

namespace pelko::whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelko::testing::HttpServer;
using pelko::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Contains;

// Runs real downloads from a local HTTP server and checks what ends up in the models folder, the
// engine's status cache, the list of active downloads and the progress reports. A Fixture owns the
// folder, the server and the engine. A test registers a handler, calls publish to build an engine
// that expects the served bytes, and then downloads. serve and Gate pace or hold a body, so a test
// can look at the engine while a transfer is halfway.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Gives a repeatable pattern: with 'a' it starts a, h, o, v, f. Another salt gives another body of
// the same length, so mixed-up downloads would show.
std::string model_bytes(std::size_t n, char salt = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(salt + (i * 7) % 23);
  return s;
}

// A door the server's handlers wait at until the test opens it (or the
// server stops).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Notifying after the lock is released spares the woken handler a wait for the mutex.
    cv_.notify_all();
  }
  bool wait(const HttpServer& srv) {
    std::unique_lock lock(mu_);
    while (!open_) {
      // A stopping server does not signal this condition variable, so the wait wakes every 20 ms
      // to ask. Without that, a handler at a gate nobody opens would never return.
      if (srv.stopping()) return false;
      cv_.wait_for(lock, 20ms);
    }
    return true;
  }
  // Counts handlers that have reached the door.
  void arrive() {
    {
      std::lock_guard lock(mu_);
      ++arrived_;
    }
    cv_.notify_all();
  }
  bool wait_for_arrivals(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Counts arrivals from before the call too, and returns false when the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// Serves `body` at `path` with its length declared, `piece` bytes per write
// (`pause` between writes); with a gate, the first piece goes out and the
// rest waits for the gate.
void serve(HttpServer& srv, const std::string& path, std::string body, std::size_t piece, Gate* gate = nullptr,
           int* requests = nullptr, std::chrono::milliseconds pause = 0ms) {
  // The handler and its content provider run after serve has returned, so they share ownership of
  // the body.
  auto shared = std::make_shared<std::string>(std::move(body));
  srv.server().Get(path, [&srv, shared, piece, gate, requests, pause](const httplib::Request&, httplib::Response& res) {
    if (requests) ++*requests;
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [&srv, shared, piece, gate, pause](std::size_t offset, std::size_t length,
                                                                httplib::DataSink& sink) {
                               // The first piece skips the gate, which gives the client data to
                               // report. Each later piece arrives anew, so arrivals count pieces
                               // and not requests: a 50000-byte body in pieces of 10000 can arrive
                               // four times.
                               if (gate && offset > 0) {
                                 gate->arrive();
                                 if (!gate->wait(srv)) return false;
                               }
                               // Waiting for the stop instead of sleeping lets a stopping server
                               // break off the pause. Returning false ends the transfer with the
                               // body incomplete.
                               if (offset > 0 && pause.count() > 0 && srv.wait_for_stop(pause)) return false;
                               // length is what remains of the body, so the last write is cut to
                               // fit.
                               return sink.write(shared->data() + offset, std::min(piece, length));
                             });
  });
}

// Members are destroyed in reverse order, so the fixture lets go of the engine before the server,
// and of both before the folder.
struct Fixture {
  TempDir dir{"pelko-whisper-download"};
  HttpServer srv;
  std::shared_ptr<WhisperEngine> engine;

  Fixture() { build({}); }

  // Points catalogue models at this server with the size and digest of
  // `body`: the engine is made anew to trust them (with the default limits).
  void publish(std::map<std::string, std::pair<std::string, std::string>> models) {
    ManifestOverrides m;
    for (auto& [name, entry] : models) {
      // Size and digest come from the body itself, and the URL replaces the catalogue's address
      // with this server's.
      m[name] = {entry.first.size(), pelko::testing::sha256_hex(entry.first), srv.url(entry.second)};
    }
    // This replaces the engine, so a test that needs its own limits or a filled cache must set
    // them up after publish.
    build(std::move(m));
  }
  void build(ManifestOverrides manifest) {
    auto built = WhisperEngine::new_with_models_dir(dir.path() / "models", std::move(manifest));
    EXPECT_TRUE(built);
    engine = *built;
    engine->set_download_limits({.stall = 5s, .progress_interval = 2s});
  }
  fs::path target(const std::string& name) const { return engine->models_dir() / ("ggml-" + name + ".bin"); }
  // The partial file's name comes from the shared helper, so the tests need not spell it out.
  fs::path part(const std::string& name) const { return common::partial_download_path(target(name)); }
};

TEST(WhisperDownload, FreshDownloadReportsEachPercentThenCompletesThroughTheCommand) {
  Fixture f;
  const std::string body = model_bytes(100 * 1024);
  // Paced pieces arrive one by one, so the percentage moves in small steps.
  serve(f.srv, "/tiny", body, 1024, nullptr, nullptr, 1ms);
  f.publish({{"tiny", {body, "/tiny"}}});
  ASSERT_TRUE(f.engine->discover_models());  // the cache holds the model's record
  WhisperSlot slot;
  ASSERT_EQ(slot.fill(f.engine), f.engine);

  std::vector<std::pair<std::string, nlohmann::json>> events;
  // Guards the list in case progress is reported from a thread other than the caller's.
  std::mutex mu;
  EmitEvent emit = [&](const std::string& e, const nlohmann::json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(e, p);
  };
  ASSERT_TRUE(whisper_download_model(slot, emit, "tiny"));

  EXPECT_EQ(read_file(f.target("tiny")), body);
  EXPECT_FALSE(fs::exists(f.part("tiny")));
  EXPECT_TRUE(f.engine->active_downloads().empty());
  EXPECT_TRUE(f.engine->available_models()->read()->at("tiny").status.is_available());

  // The least possible is a 0, a 100 and the completion event.
  ASSERT_GE(events.size(), 3u);
  std::vector<int> progress;
  // Stops before the last event, which is the completion and has no progress field.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].first, "model-download-progress");
    EXPECT_EQ(events[i].second.at("modelName"), "tiny");
    progress.push_back(events[i].second.at("progress").get<int>());
  }
  EXPECT_EQ(events.back(), (std::pair<std::string, nlohmann::json>{"model-download-complete", {{"modelName", "tiny"}}}));
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Each whole percent at most once while it rises (100 comes again at the end).
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end() - 1), progress.end() - 1);
  EXPECT_GE(progress.size(), 10u) << "paced 1 KiB pieces of 100 KiB move the percentage many times";
}

TEST(WhisperDownload, WithoutADeclaredLengthProgressIsZeroEveryIntervalThenHundred) {
  Fixture f;
  std::vector<std::string> pieces;
  // Each piece has its own salt, so pieces lost, repeated or swapped would change the file.
  for (int i = 0; i < 6; ++i) pieces.push_back(model_bytes(1000, static_cast<char>('a' + i)));
  std::string body;
  for (const auto& p : pieces) body += p;
  // The streamed answer declares no length, so there is no total to work a percentage from.
  f.srv.server().Get("/tiny", [&](const httplib::Request&, httplib::Response& res) { f.srv.stream(res, pieces, 60ms); });
  f.publish({{"tiny", {body, "/tiny"}}});
  // Six pieces 60 ms apart take about 300 ms. At one report per 100 ms that allows a few zeros,
  // fewer than one for each piece.
  f.engine->set_download_limits({.stall = 5s, .progress_interval = 100ms});

  std::vector<int> progress;
  ASSERT_TRUE(f.engine->download_model("tiny", [&](uint8_t p) { progress.push_back(p); }));
  EXPECT_EQ(read_file(f.target("tiny")), body);
  ASSERT_GE(progress.size(), 3u) << "0 at the start, at least one 0 while it ran (~300 ms), 100 at the end";
  EXPECT_EQ(progress.back(), 100);
  // With the final 100 taken off, every report left must be 0.
  progress.pop_back();
  EXPECT_THAT(progress, ::testing::Each(0));
  EXPECT_LE(progress.size(), 5u) << "not one report per piece";
}

TEST(WhisperDownload, AnswersAndBodiesThatMustNotInstallAnything) {
  // Each case starts with an installed model; none of them may touch it, and
  // none leaves a partial file or a registration behind.
  const std::string good = model_bytes(20000);
  struct Case {
    const char* name;
    std::function<void(httplib::Response&, HttpServer&)> answer;
    std::string error;
  };
  // The pinned size is 20000 bytes. Flipping one bit keeps that size, so only the digest can tell;
  // 19000 bytes fail on size. The last two bodies are too long: one declares its 20004 bytes up
  // front, while the streamed one declares nothing and shows its excess only as the bytes are
  // counted.
  const std::vector<Case> cases = {
      {"404", [](httplib::Response& res, HttpServer&) { res.status = 404; res.set_content("no such file", "text/plain"); },
       "Download failed with status: 404 Not Found"},
      {"digest mismatch at the right size",
       [&](httplib::Response& res, HttpServer&) {
         std::string bad = good;
         bad[12345] ^= 1;
         res.set_content(bad, "application/octet-stream");
       },
       "Downloaded model failed integrity verification: downloaded artifact SHA-256 mismatch"},
      {"short body", [&](httplib::Response& res, HttpServer&) { res.set_content(good.substr(0, 19000), "application/octet-stream"); },
       "Downloaded model failed integrity verification: downloaded artifact size mismatch: expected 20000, got 19000"},
      {"declares more than the pinned size",
       [&](httplib::Response& res, HttpServer&) { res.set_content(good + "tail", "application/octet-stream"); },
       "Downloaded model failed integrity verification: the download is larger than the expected 20000 bytes"},
      {"streams more than the pinned size",
       [&](httplib::Response& res, HttpServer& srv) { srv.stream(res, {good, "and more"}); },
       "Downloaded model failed integrity verification: the download is larger than the expected 20000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int requests = 0;
    f.srv.server().Get("/tiny", [&](const httplib::Request&, httplib::Response& res) {
      // Counting requests shows later that the second attempt was not refused as already in
      // progress.
      ++requests;
      c.answer(res, f.srv);
    });
    f.publish({{"tiny", {good, "/tiny"}}});
    fs::create_directories(f.engine->models_dir());
    write_file(f.target("tiny"), "the installed model");
    ASSERT_TRUE(f.engine->discover_models());
    // Taken after discovery and before the attempt, so the check below compares with whatever
    // status the installed file was given.
    const auto before = f.engine->available_models()->read()->at("tiny").status;

    std::vector<int> progress;
    auto r = f.engine->download_model("tiny", [&](uint8_t p) { progress.push_back(p); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(read_file(f.target("tiny")), "the installed model");
    EXPECT_FALSE(fs::exists(f.part("tiny")));
    EXPECT_TRUE(f.engine->active_downloads().empty());
    EXPECT_EQ(f.engine->available_models()->read()->at("tiny").status.debug(), before.debug())
        << "a failed download puts the status back";
    // The name is free again: a second attempt reaches the server.
    EXPECT_FALSE(f.engine->download_model("tiny"));
    EXPECT_EQ(requests, 2);
  }
}

TEST(WhisperDownload, ServerThatSendsMoreThanItDeclaredShowsPercentagesAboveHundred) {
  Fixture f;
  const std::string body = model_bytes(4000);
  // The declared length (1000) is a quarter of what the chunked body carries.
  f.srv.server().Get("/tiny", [&](const httplib::Request&, httplib::Response& res) {
    f.srv.stream(res, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000, 1000), body.substr(3000)});
    res.set_header("Content-Length", "1000");
  });
  f.publish({{"tiny", {body, "/tiny"}}});
  // Progress is a uint8_t. 2000 bytes of a declared 1000 report 200, but 300% does not fit and
  // would wrap to 44, so it has to be capped.
  std::vector<int> progress;
  auto r = f.engine->download_model("tiny", [&](uint8_t p) { progress.push_back(p); });
  // A client that honours the declared length stops after 1000 bytes and reports at most twice,
  // which leaves nothing above 100 to check.
  if (progress.size() <= 2) GTEST_SKIP() << "the transfer stopped at the declared length";
  EXPECT_TRUE(r) << "the whole body is the published file";
  EXPECT_THAT(progress, Contains(200));
  EXPECT_THAT(progress, Contains(255)) << "400% is held at 255";
  // The last report is 100 whatever the percentages before it were.
  EXPECT_EQ(progress.back(), 100);
}

TEST(WhisperDownload, SecondRequestForTheSameModelIsRefusedWhileTheFirstGoesOn) {
  Fixture f;
  const std::string body = model_bytes(50000);
  Gate gate;
  serve(f.srv, "/tiny", body, 10000, &gate);
  f.publish({{"tiny", {body, "/tiny"}}});

  auto first = std::async(std::launch::async, [&] { return f.engine->download_model("tiny"); });
  // An arrival means that the first request has been answered and is now held, so the second call
  // is certain to overlap it.
  ASSERT_TRUE(gate.wait_for_arrivals(1, 10s));
  auto second = f.engine->download_model("tiny");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Download already in progress for model: tiny");
  EXPECT_THAT(f.engine->active_downloads(), ElementsAre("tiny"));
  // The gate must open before first.get(), or the first download would wait until its stall limit.
  gate.open();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(read_file(f.target("tiny")), body);
}

TEST(WhisperDownload, NameOutsideTheCatalogueIsRefusedWithoutARequest) {
  Fixture f;
  int requests = 0;
  serve(f.srv, "/any", model_bytes(10), 10, nullptr, &requests);
  // The names include a path leading out of the folder and a catalogue name in the wrong case, so
  // the match has to be exact.
  for (const std::string name : {"nope", "../ggml-tiny", "TINY", ""}) {
    SCOPED_TRACE(name);
    auto r = f.engine->download_model(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported model: " + name);
    EXPECT_TRUE(f.engine->active_downloads().empty());
  }
  EXPECT_EQ(requests, 0);
  // The engine does not create its folder when it is built, so the absence shows that the refusal
  // comes before any work on files.
  EXPECT_FALSE(fs::exists(f.engine->models_dir())) << "nothing was created";
}

TEST(WhisperDownload, StalledTransferEndsAtTheLimit) {
  Fixture f;
  const std::string body = model_bytes(20000);
  Gate never;  // the rest of the body waits until the server stops: only the stall limit ends the download
  serve(f.srv, "/tiny", body, 5000, &never);
  f.publish({{"tiny", {body, "/tiny"}}});
  // Long enough that a busy machine's server still answers the request
  // within it: the stall under test is the body's.
  f.engine->set_download_limits({.stall = 1500ms, .progress_interval = 2s});
  auto r = f.engine->download_model("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Download stalled: no data received for 1.5 seconds");
  EXPECT_FALSE(fs::exists(f.part("tiny")));
  EXPECT_FALSE(fs::exists(f.target("tiny")));
  EXPECT_TRUE(f.engine->active_downloads().empty());
}

TEST(WhisperDownload, CancellingOneDownloadStopsItsWaitAndLeavesTheOtherRunning) {
  Fixture f;
  // Equal lengths but different salts, so only the content can tell the two files apart.
  const std::string tiny = model_bytes(40000, 'a'), base = model_bytes(40000, 'b');
  Gate tiny_gate, base_gate;  // tiny's gate is never opened: only the cancel ends it
  serve(f.srv, "/tiny", tiny, 10000, &tiny_gate);
  serve(f.srv, "/base", base, 10000, &base_gate);
  f.publish({{"tiny", {tiny, "/tiny"}}, {"base", {base, "/base"}}});
  fs::create_directories(f.engine->models_dir());
  write_file(f.target("tiny"), "the installed tiny model");

  // Each download reports its first piece once it is in its partial file.
  std::promise<void> tiny_started, base_started;
  // A promise can be set only once, hence the once_flag. It sits behind a shared_ptr because a
  // once_flag cannot be copied, while a callback kept in a std::function must be.
  auto on_first_piece = [](std::promise<void>& started) {
    return [&started, once = std::make_shared<std::once_flag>()](uint8_t p) {
      // The report of 0 at the start comes before any data. The first piece, 10000 of 40000 bytes,
      // gives 25 and fulfils the promise.
      if (p > 0) std::call_once(*once, [&] { started.set_value(); });
    };
  };
  auto a = std::async(std::launch::async, [&] { return f.engine->download_model("tiny", on_first_piece(tiny_started)); });
  auto b = std::async(std::launch::async, [&] { return f.engine->download_model("base", on_first_piece(base_started)); });
  ASSERT_EQ(tiny_started.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(base_started.get_future().wait_for(10s), std::future_status::ready);
  // Shows that there is a partial file for the cancel to remove; otherwise its absence later would
  // prove nothing.
  ASSERT_TRUE(fs::exists(f.part("tiny")));

  // Tiny's data never comes: only the cancel can interrupt its wait.
  f.engine->cancel_download("tiny");
  // When the cancel returns, A has cleaned up after itself.
  EXPECT_FALSE(fs::exists(f.part("tiny")));
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().message(), "Download cancelled by user");
  EXPECT_EQ(read_file(f.target("tiny")), "the installed tiny model") << "a cancel never deletes an installed model";
  // The cancelled name has left the list, which is what lets the same model be requested again
  // below.
  EXPECT_THAT(f.engine->active_downloads(), ElementsAre("base"));

  // B goes on, and A can start again at once.
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout);
  base_gate.open();
  EXPECT_TRUE(b.get());
  EXPECT_EQ(read_file(f.target("base")), base);
  // A gate stays open once opened, so the second tiny download passes each of its waits without a
  // pause.
  tiny_gate.open();
  EXPECT_TRUE(f.engine->download_model("tiny"));
  // The finished download, unlike the cancelled one, replaces the installed file.
  EXPECT_EQ(read_file(f.target("tiny")), tiny);
}

TEST(WhisperDownload, CancelWithNothingRunningChangesNothingAndIsNotRemembered) {
  Fixture f;
  const std::string body = model_bytes(3000);
  serve(f.srv, "/tiny", body, 1000);
  f.publish({{"tiny", {body, "/tiny"}}});
  // The folder is made by hand, because no download has run yet to create it.
  fs::create_directories(f.engine->models_dir());
  write_file(f.target("tiny"), "installed");
  f.engine->cancel_download("tiny");
  // A name outside the catalogue is accepted by the cancel without effect.
  f.engine->cancel_download("not-a-model");
  EXPECT_EQ(read_file(f.target("tiny")), "installed");
  EXPECT_TRUE(f.engine->download_model("tiny")) << "an earlier cancel does not stop a later download";
  EXPECT_EQ(read_file(f.target("tiny")), body);
}

TEST(WhisperDownload, CommandReportsAFailureAsAnErrorEventAndItsText) {
  Fixture f;
  f.srv.server().Get("/tiny", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The one-byte body only supplies a size and digest for the manifest; the handler answers 404
  // and never sends it.
  f.publish({{"tiny", {"x", "/tiny"}}});
  std::vector<std::pair<std::string, nlohmann::json>> events;
  EmitEvent emit = [&](const std::string& e, const nlohmann::json& p) { events.emplace_back(e, p); };
  WhisperSlot slot;
  // An empty slot returns its error without an event, as there is no download to report on.
  EXPECT_EQ(whisper_download_model(slot, emit, "tiny").error().message(), "Whisper engine not initialized");
  EXPECT_TRUE(events.empty());

  slot.fill(f.engine);
  auto r = whisper_download_model(slot, emit, "tiny");
  // The returned error has the prefix "Failed to download model: ", while the event below carries
  // the engine's text without it.
  EXPECT_EQ(r.error().message(), "Failed to download model: Download failed with status: 404 Not Found");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "model-download-error");
  EXPECT_EQ(events[0].second,
            (nlohmann::json{{"modelName", "tiny"}, {"error", "Download failed with status: 404 Not Found"}}));
}

}  // namespace
}  // namespace pelko::whisper_engine
