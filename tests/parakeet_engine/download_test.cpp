// The resumable download against a local model host: what is fetched, resumed,
// skipped or deleted, how failures end, cancellation, and the progress
// arithmetic.

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "model_host.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "platform/base/log.hpp"
#include "support/temp_dir.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kV3;
using testing::read_file;
using testing::Serve;

// Downloads a four-file model from a local host into a temporary folder and checks the files, the
// requests, the progress reports and the resulting status. The fixture serves random bytes and
// builds an engine whose manifest matches them; a test then places files, changes how the host
// serves one or overrides a manifest entry, and calls `download()`. Most of the variations fall on
// the encoder, the largest file, and the size and digest failures on the vocabulary. The cancel
// tests that need a running download start it on a second thread with a callback of their own.
constexpr const char* kEncoder = "encoder-model.int8.onnx";
constexpr const char* kDecoder = "decoder_joint-model.int8.onnx";
constexpr const char* kNemo = "nemo128.onnx";
constexpr const char* kVocab = "vocab.txt";

// The generator's sequence is fixed by the C++ standard, so a size and seed give the same bytes in
// every run. Each file has its own seed, so swapped contents would be noticed.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file when the
  // function returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class ParakeetDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four files add up to 246,000 bytes. The host must serve them before `trust()`, which
    // takes the manifest from it.
    host_.serve(kEncoder, random_bytes(200'000, 1));
    host_.serve(kDecoder, random_bytes(40'000, 2));
    host_.serve(kNemo, random_bytes(5'000, 3));
    host_.serve(kVocab, random_bytes(1'000, 4));
    trust();
  }

  // An engine on the folder that trusts the host's files, with `changes`
  // over them; made anew, after a discovery.
  void trust(std::map<std::string, ParakeetFileOverride> changes = {}) {
    // An entry in `changes` replaces the host's whole entry for that file, so callers copy the
    // original and alter one field. The new engine starts with the limits set here: limits a test
    // set earlier are gone.
    auto files = host_.manifest();
    for (auto& [f, e] : changes) files[f] = e;
    engine_ = *ParakeetEngine::new_with_models_dir(dir_.path(), {{kV3, files}});
    engine_->set_download_limits({.connect = 5s, .stall = 20s, .request = 120s});
    // The discovery gives the engine its record of the model, which `status()` dereferences
    // without a check.
    ASSERT_TRUE(engine_->discover_models());
  }

  // The path comes from the engine, so `place()` also needs an engine to have been made first.
  fs::path folder() const { return engine_->models_dir() / kV3; }
  void place(const std::string& file, const std::string& bytes) { write_bytes(folder() / file, bytes); }
  // Counts the bytes the host serves and not the manifest's sizes, so it does not follow an
  // override of a size.
  uint64_t total() const {
    return host_.bytes(kEncoder).size() + host_.bytes(kDecoder).size() + host_.bytes(kNemo).size() +
           host_.bytes(kVocab).size();
  }

  Status download() {
    // Keeps just the reports of the latest call. Without this a second download would start with a
    // lower byte count than the last one stored, and the check that it never goes back would fail.
    progress_.clear();
    return engine_->download_model(kV3, [this](const ParakeetDownloadProgress& p) { progress_.push_back(p); });
  }

  std::string status() const { return engine_->cached_model(kV3)->status.debug(); }

  void expect_complete_folder() {
    for (const auto* f : {kEncoder, kDecoder, kNemo, kVocab}) {
      EXPECT_EQ(read_file(folder() / f), host_.bytes(f)) << f;
    }
    EXPECT_EQ(status(), "Available");
  }

  // Every report is consistent in itself, the byte count never goes back or
  // past the total, and the last report is the final 100%.
  void expect_sound_progress() {
    // A failed ASSERT in a helper leaves only the helper, not the test. Here it keeps `back()`
    // below from being called on an empty list.
    ASSERT_FALSE(progress_.empty());
    uint64_t last = 0;
    for (const auto& p : progress_) {
      EXPECT_EQ(p.total_bytes, total());
      EXPECT_GE(p.downloaded_bytes, last);
      EXPECT_LE(p.downloaded_bytes, p.total_bytes) << "bytes counted twice";
      last = p.downloaded_bytes;
      EXPECT_DOUBLE_EQ(p.downloaded_mb, p.downloaded_bytes / 1048576.0);
      EXPECT_DOUBLE_EQ(p.total_mb, p.total_bytes / 1048576.0);
      // The cast cuts off the fraction: 245,999 of 246,000 bytes is 99.9996 and reported as 99, so
      // 100 appears only when all bytes are there.
      EXPECT_EQ(p.progress, static_cast<uint8_t>(std::min(static_cast<double>(p.downloaded_bytes) /
                                                              static_cast<double>(p.total_bytes) * 100.0,
                                                          100.0)));
      EXPECT_GE(p.speed_mbps, 0.0);
    }
    EXPECT_EQ(progress_.back().progress, 100);
    EXPECT_EQ(progress_.back().downloaded_bytes, total());
  }

  std::vector<testing::HostRequest> requests_for(const std::string& file) const {
    std::vector<testing::HostRequest> out;
    for (auto& r : host_.requests()) {
      if (r.file == file) out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its engine before the folder
  // is removed and the host goes away.
  testing::ModelHost host_;
  pelko::testing::TempDir dir_{"pelko-parakeet-download"};
  std::shared_ptr<ParakeetEngine> engine_;
  std::vector<ParakeetDownloadProgress> progress_;
};

TEST_F(ParakeetDownloadTest, FetchesAMissingModelAndMakesItAvailable) {
  log::Capture capture(log::Level::Info);
  ASSERT_TRUE(download()) << status();
  expect_complete_folder();
  expect_sound_progress();
  // One request for each of the four files, and an empty range: nothing was on disk to resume
  // from.
  EXPECT_EQ(host_.requests().size(), 4u);
  for (const auto& r : host_.requests()) EXPECT_EQ(r.range, "") << r.file;
  EXPECT_TRUE(capture.contains(std::string("Download completed for Parakeet model: ") + kV3));
  // The engine can be asked again: nothing is left registered.
  ASSERT_TRUE(engine_->discover_models());
  EXPECT_EQ(status(), "Available");
}

TEST_F(ParakeetDownloadTest, ACompleteFolderNeedsNoRequest) {
  // Placed after the engine's discovery in SetUp, so the download itself has to find the files and
  // judge them.
  for (const auto* f : {kEncoder, kDecoder, kNemo, kVocab}) place(f, host_.bytes(f));
  log::Capture capture(log::Level::Info);
  ASSERT_TRUE(download());
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(capture.contains("Model directory is valid, no cleanup needed"));
  // With nothing to fetch there is still one report, the final one, so a caller waiting for 100%
  // gets it.
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].progress, 100);
  EXPECT_EQ(progress_[0].downloaded_bytes, total());
  EXPECT_EQ(status(), "Available");
}

TEST_F(ParakeetDownloadTest, ResumesAPartialFileThatTheCleanUpKeeps) {
  // Keeps the first 1000 bytes, offsets 0 to 999. Byte ranges count from zero, so the request
  // expected below starts at 1000.
  place(kEncoder, host_.bytes(kEncoder).substr(0, 1000));
  place("stray.bin", "left by something else");
  ASSERT_TRUE(download());
  expect_complete_folder();
  expect_sound_progress();
  EXPECT_FALSE(fs::exists(folder() / "stray.bin")) << "an invalid folder loses its stray files";
  auto encoder = requests_for(kEncoder);
  ASSERT_EQ(encoder.size(), 1u);
  EXPECT_EQ(encoder[0].range, "bytes=1000-");
  // The first report already includes the 1000 bytes from disk; counting only what this call
  // received would make progress restart at zero.
  EXPECT_EQ(progress_.front().downloaded_bytes > 1000, true);
}

TEST_F(ParakeetDownloadTest, A200ToARangeRewritesTheFileAndCountsItsBytesOnce) {
  // The host answers the range with the whole file. Appending it or adding it to the count would
  // give 150,000 + 200,000 = 350,000 bytes, more than the model's total of 246,000, which the
  // progress check would catch.
  host_.set_behaviour(kEncoder, Serve::IgnoreRange);
  place(kEncoder, host_.bytes(kEncoder).substr(0, 150'000));
  log::Capture capture(log::Level::Warn);
  ASSERT_TRUE(download());
  expect_complete_folder();
  expect_sound_progress();
  EXPECT_EQ(requests_for(kEncoder).at(0).range, "bytes=150000-");
  EXPECT_TRUE(capture.contains(std::string("Server doesn't support resume for ") + kEncoder + ", starting fresh download"));
}

TEST_F(ParakeetDownloadTest, A416IsCheckedAgainstTheManifest) {
  struct Case {
    std::string note;
    Serve how;
    std::vector<std::string> ranges;  // of the encoder's requests
    std::string log;
  };
  // Both cases begin with the same partial file and get the same 416. What differs is whether the
  // file on disk then matches the manifest, and so whether a second request is made.
  const Case cases[] = {
      {"the file turned out complete: skipped", Serve::CompleteThen416, {"bytes=1000-"},
       std::string("File ") + kEncoder + " is already complete and verified (1000 bytes). Skipping."},
      {"the file is not complete: deleted and fetched once without a range", Serve::Refuse416, {"bytes=1000-", ""},
       std::string("Retrying ") + kEncoder + " without resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The engine is shared by the cases, so the folder is emptied: the complete model left by the
    // first case would need no request in the second.
    fs::remove_all(folder());
    host_.clear_requests();
    host_.set_behaviour(kEncoder, c.how);
    // Tells the host where the partial file lies. In the first case the sole request is refused
    // and the folder still ends complete, so the missing bytes can't have come through the
    // download.
    host_.set_complete_path(kEncoder, folder() / kEncoder);
    place(kEncoder, host_.bytes(kEncoder).substr(0, 1000));
    log::Capture capture(log::Level::Info);
    ASSERT_TRUE(download());
    expect_complete_folder();
    std::vector<std::string> ranges;
    for (const auto& r : requests_for(kEncoder)) ranges.push_back(r.range);
    // The exact list also limits the retries: one request without a range after the refusal, and
    // no third.
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(capture.contains(c.log));
    EXPECT_TRUE(capture.contains(std::string("Server returned 416 Range Not Satisfiable for ") + kEncoder));
  }
}

TEST_F(ParakeetDownloadTest, FilesThatCannotBeResumedAreFetchedFromTheFirstByte) {
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"longer than its manifest size", [&] { place(kEncoder, host_.bytes(kEncoder) + "0123456789"); }},
      {"full length but other bytes",
       [&] {
         place(kEncoder, host_.bytes(kEncoder));
         // The length stays right, so only the digest can tell that this file is damaged.
         testing::flip_byte(folder() / kEncoder, 5000);
       }},
  };
  for (const auto& [note, arrange] : cases) {
    SCOPED_TRACE(note);
    fs::remove_all(folder());
    host_.clear_requests();
    arrange();
    ASSERT_TRUE(download());
    expect_complete_folder();
    expect_sound_progress();
    auto encoder = requests_for(kEncoder);
    // A single request without a range shows that the engine decided from the disk, with no
    // refused resume first.
    ASSERT_EQ(encoder.size(), 1u);
    EXPECT_EQ(encoder[0].range, "");
  }
}

TEST_F(ParakeetDownloadTest, AQuietServerEndsTheCallAndTheNextCallResumes) {
  // The short stall limit keeps the test quick, while the long request limit stays out of the way
  // so that it is the stall that ends the call.
  engine_->set_download_limits({.connect = 5s, .stall = 300ms, .request = 120s});
  host_.set_behaviour(kEncoder, Serve::StallHalfway);
  auto r = download();
  ASSERT_FALSE(r);
  // The text names 30 seconds although the limit here is 300 ms: the wording does not follow the
  // limits that were set.
  EXPECT_EQ(r.error().message(), "Download timeout - No data received for 30 seconds");
  EXPECT_EQ(status(), "Missing");
  // Half of the encoder's 200,000 bytes. This length is where the next call has to resume.
  EXPECT_EQ(fs::file_size(folder() / kEncoder), 100'000u) << "the partial file stays";

  host_.set_behaviour(kEncoder, Serve::Normal);
  // Without this, the first encoder request found below would be the one that stalled, which had
  // no range.
  host_.clear_requests();
  ASSERT_TRUE(download());
  expect_complete_folder();
  expect_sound_progress();
  EXPECT_EQ(requests_for(kEncoder).at(0).range, "bytes=100000-");
}

TEST_F(ParakeetDownloadTest, ADroppedConnectionIsAStreamErrorAndTheNextCallResumes) {
  host_.set_behaviour(kEncoder, Serve::DropHalfway);
  auto r = download();
  ASSERT_FALSE(r);
  // Only the start is compared, as what follows the colon describes the particular network
  // failure.
  EXPECT_TRUE(r.error().message().starts_with("Stream interrupted - Network unstable: ")) << r.error();
  EXPECT_EQ(status(), "Missing");
  EXPECT_EQ(fs::file_size(folder() / kEncoder), 100'000u);

  host_.set_behaviour(kEncoder, Serve::Normal);
  host_.clear_requests();
  ASSERT_TRUE(download());
  expect_complete_folder();
  EXPECT_EQ(requests_for(kEncoder).at(0).range, "bytes=100000-");
}

TEST_F(ParakeetDownloadTest, AFileWithTheWrongDigestIsDeleted) {
  auto wrong = host_.manifest().at(kVocab);
  // 64 characters is the length of a SHA-256 in hex, so the entry is well formed and the size
  // still right: the download runs to its end and fails on the digest.
  wrong.sha256 = std::string(64, 'a');
  trust({{kVocab, wrong}});
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Downloaded Parakeet artifact failed integrity verification: downloaded artifact SHA-256 mismatch");
  EXPECT_FALSE(fs::exists(folder() / kVocab));
  EXPECT_EQ(read_file(folder() / kNemo), host_.bytes(kNemo)) << "files already done stay";
}

// A host that sends more than the manifest pins is stopped at the pinned
// size: by the declared length of a fresh body, and by the bytes a resumed
// one would append.
TEST_F(ParakeetDownloadTest, AFileIsNeverWrittenPastItsPinnedSize) {
  // The served file has 1000 bytes. In the first case a fresh body of 1000 meets a limit of 10. In
  // the second, 500 bytes are on disk and 500 more would come, but only 100 fit under the limit of
  // 600.
  const struct {
    std::size_t already;
    std::uint64_t pinned;
  } cases[] = {{0, 10}, {500, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.already);
    auto pinned = host_.manifest().at(kVocab);
    pinned.size = c.pinned;
    trust({{kVocab, pinned}});
    std::filesystem::remove(folder() / kVocab);
    // Zero means no file at all, not an empty one, so the first case is a fresh download.
    if (c.already) place(kVocab, host_.bytes(kVocab).substr(0, c.already));
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "Downloaded Parakeet artifact failed integrity verification: vocab.txt is larger than its pinned size"))
        << r.error();
    EXPECT_NE(r.error().message().find("limit of " + std::to_string(c.pinned) + " bytes"), std::string::npos);
    // The file may be gone or cut short after the failure; both are accepted as long as it isn't
    // longer than the pinned size.
    if (fs::exists(folder() / kVocab)) {
      EXPECT_LE(fs::file_size(folder() / kVocab), c.pinned);
    }
  }
}

TEST_F(ParakeetDownloadTest, FailuresBeforeAnyBodyNameTheFile) {
  pelko::testing::HttpServer closed;
  // Starting a server and stopping it again yields a well-formed address on which nothing answers
  // any more.
  const std::string refused_url = closed.url("/files/x");
  closed.stop();
  struct Case {
    std::string note;
    std::function<void()> arrange;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"nothing listens",
       [&] {
         auto e = host_.manifest().at(kEncoder);
         e.url = refused_url;
         trust({{kEncoder, e}});
       },
       std::string("Failed to start download for ") + kEncoder + ": "},
      {"the host has no such file", [&] { host_.set_behaviour(kEncoder, Serve::NotFound); },
       std::string("Download failed for ") + kEncoder + " with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // Undoes the case before: the new engine drops the overridden url, and the next line restores
    // how the encoder is served.
    trust();
    host_.set_behaviour(kEncoder, Serve::Normal);
    c.arrange();
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error();
    // A failure before the body leaves the status at Downloading, unlike a stall or a dropped
    // connection midway, after which the tests above find Missing.
    EXPECT_TRUE(status().starts_with("Downloading")) << status();
  }
}

TEST_F(ParakeetDownloadTest, UnknownModelsAreRefusedAndNotLeftRegistered) {
  // The second round is the real check: had the first left the name registered, the error would be
  // that a download is already in progress.
  for (int i = 0; i < 2; ++i) {
    auto r = engine_->download_model("no-such-model");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Model no-such-model not found");
  }
}

TEST_F(ParakeetDownloadTest, CancelStopsTheDownloadAndTakesBackWhatItWrote) {
  // Serves the encoder slowly enough that the second download, the discovery and the cancel below
  // all happen while it is still running.
  host_.set_behaviour(kEncoder, Serve::Trickle);
  place(kEncoder, host_.bytes(kEncoder).substr(0, 1000));
  place(kNemo, host_.bytes(kNemo));  // complete, from an earlier run

  std::atomic<bool> reported{false};
  std::promise<void> first_report;
  std::thread download_thread;
  Status result;
  download_thread = std::thread([&] {
    result = engine_->download_model(kV3, [&](const ParakeetDownloadProgress&) {
      // Setting a promise twice throws, and there are many reports; the exchange lets only the
      // first one through.
      if (!reported.exchange(true)) first_report.set_value();
    });
  });
  ASSERT_EQ(first_report.get_future().wait_for(20s), std::future_status::ready);

  // While it runs: a second download is refused, discovery shows Downloading.
  EXPECT_EQ(engine_->download_model(kV3).error().message(), std::string("Download already in progress for model: ") + kV3);
  auto listed = engine_->discover_models();
  EXPECT_EQ((*listed)[0].status.debug(), "Downloading { progress: 0 }");

  // The cancel returns once the download has ended, unfinished, and taken its bytes back.
  engine_->cancel_download(kV3);
  // Read before the join, which works because the cancel waits for the download to end. Bytes from
  // before this call stay, so the file goes back to 1000 bytes and not to nothing.
  EXPECT_EQ(fs::file_size(folder() / kEncoder), 1000u) << "the resumed file is back at its earlier length";
  EXPECT_EQ(read_file(folder() / kNemo), host_.bytes(kNemo)) << "a file it did not write stays";
  // `result` is written by the other thread, so it may be read only after the join.
  download_thread.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Download cancelled by user");
  EXPECT_EQ(status(), "Missing");

  // A new download after the cancel is not stopped by it.
  host_.set_behaviour(kEncoder, Serve::Normal);
  ASSERT_TRUE(download());
  expect_complete_folder();
}

TEST_F(ParakeetDownloadTest, CancelOfAModelThatIsNotDownloadingDeletesNothing) {
  for (const auto* f : {kEncoder, kDecoder, kNemo, kVocab}) place(f, host_.bytes(f));
  ASSERT_TRUE(engine_->discover_models());
  engine_->cancel_download(kV3);
  // The cancel resets the status even though the four files are complete on disk; the download
  // below finds them and makes the model available again.
  EXPECT_EQ(status(), "Missing");
  for (const auto* f : {kEncoder, kDecoder, kNemo, kVocab}) EXPECT_TRUE(fs::exists(folder() / f)) << f;
  // The pending cancel does not stop the next download.
  ASSERT_TRUE(download());
  EXPECT_EQ(status(), "Available");
}

TEST_F(ParakeetDownloadTest, ACancelledDownloadOfANewFolderLeavesNoFolder) {
  host_.set_behaviour(kEncoder, Serve::Trickle);
  std::promise<void> first_report;
  std::atomic<bool> reported{false};
  Status result;
  std::thread t([&] {
    result = engine_->download_model(kV3, [&](const ParakeetDownloadProgress&) {
      if (!reported.exchange(true)) first_report.set_value();
    });
  });
  ASSERT_EQ(first_report.get_future().wait_for(20s), std::future_status::ready);
  engine_->cancel_download(kV3);
  // Here the folder did not exist before the call, so taking back what was written includes the
  // folder itself. In the earlier cancel test it held older files and stayed.
  EXPECT_FALSE(fs::exists(folder()));
  t.join();
  EXPECT_EQ(result.error().message(), "Download cancelled by user");
}

}  // namespace
}  // namespace pelko::parakeet_engine
