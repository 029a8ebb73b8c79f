// Downloading a built-in model from a local host: fresh, resumed, already
// there, stalled, refused, wrong, cancelled and asked for twice.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/model_host.hpp"
#include "builtin_ai/model_manager.hpp"
#include "fixtures/inference/gguf_model_file.hpp"
#include "support/temp_dir.hpp"

namespace pelko::builtin_ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Serve;

// Runs a ModelManager against a local host that serves one small generated model, and checks four
// traces of each download: the returned status, the manager's record, the files on disk and the
// Range headers the host received. The fixture pins size, digest and URL once, in SetUp, so a test
// can later change what the host sends without changing what the manager accepts. The host's list
// of ranges grows through a whole test, while the progress reports cover the latest download()
// only.
constexpr const char* kModel = "gemma3:1b";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BuiltinDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_qwen3_model(dir_.file("source.gguf"));
    bytes_ = read(dir_.file("source.gguf"));
    // Must come before manifest() below, which takes its size and digest from the bytes the host
    // holds at that moment.
    host_.serve(bytes_);
    manager_.emplace(dir_.file("models/summary"),
                     BuiltinDownloadLimits{.connect = 5s, .stall = 1s, .total = 60s, .progress_interval = 0ms},
                     BuiltinModelOverrides{{kModel, host_.manifest()}});
    ASSERT_TRUE(manager_->init());
  }

  fs::path target() const { return dir_.file("models/summary/gemma-3-1b-it-Q8_0.gguf"); }
  fs::path part() const { return dir_.file("models/summary/gemma-3-1b-it-Q8_0.gguf.part"); }
  void write_part(const std::string& bytes) { std::ofstream(part(), std::ios::binary) << bytes; }
  // Dereferences without a check, which relies on init() having made a record for kModel.
  BuiltinModelStatus status() const { return manager_->get_model_info(kModel)->status; }

  // Runs a download and keeps its progress reports.
  Status download() {
    reports_.clear();
    return manager_->download_model(kModel, [this](const BuiltinDownloadProgress& p) { reports_.push_back(p); });
  }
  void expect_installed() {
    EXPECT_EQ(status(), BuiltinModelStatus::available());
    EXPECT_TRUE(read(target()) == bytes_) << "the installed file is not the served one";
    EXPECT_FALSE(fs::exists(part()));
  }

  // Declared first, so destroyed last: the manager and the host are gone before the folder that
  // holds their files.
  testing::TempDir dir_{"pelko-builtin-download"};
  std::string bytes_;
  testing::ModelHost host_;
  // Trusts the file the host serves when the test starts.
  std::optional<ModelManager> manager_;
  std::vector<BuiltinDownloadProgress> reports_;
};

TEST_F(BuiltinDownload, AFreshDownloadReportsProgressAndInstallsTheVerifiedFile) {
  ASSERT_TRUE(download());
  expect_installed();
  // One empty entry means exactly one request, sent without a Range header.
  EXPECT_EQ(host_.ranges(), std::vector<std::string>{""});
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_.front().downloaded, 0u);
  EXPECT_EQ(reports_.front().total, bytes_.size());
  for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GE(reports_[i].downloaded, reports_[i - 1].downloaded);
  EXPECT_EQ(reports_.back().downloaded, bytes_.size());
  EXPECT_EQ(reports_.back().progress, 100);
  EXPECT_DOUBLE_EQ(reports_.back().total_mb, bytes_.size() / 1048576.0);
}

TEST_F(BuiltinDownload, APartialFileIsResumedWhereItEnds) {
  struct Case {
    const char* name;
    Serve how;
    std::vector<std::string> ranges;  // the requests the download made
  };
  // With 1000 bytes on disk the first request asks for "bytes=1000-". A 200 reply carries the
  // whole file and is used as it is, so one request is enough. A 206 that starts at byte 0 does
  // not fit onto the 1000 bytes, so a second request without a range follows.
  const std::vector<Case> cases = {
      {"206 from the file's end", Serve::Normal, {"bytes=1000-"}},
      {"200 to the range request", Serve::IgnoreRange, {"bytes=1000-"}},
      {"206 from another byte", Serve::WrongRangeStart, {"bytes=1000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the model installed, and a valid file would be accepted without any
    // request.
    fs::remove(target());
    write_part(bytes_.substr(0, 1000));
    host_.set_behaviour(c.how);
    const auto before = host_.ranges().size();
    ASSERT_TRUE(download());
    expect_installed();
    const auto ranges = host_.ranges();
    // Skips the requests of earlier cases, since the host's list is not reset between them.
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<long>(before), ranges.end()), c.ranges);
    if (c.how == Serve::Normal) {
      EXPECT_EQ(reports_.front().downloaded, 1000u) << "counted from the resumed part";
    }
  }
}

TEST_F(BuiltinDownload, AFileOfTheRightLengthNeedsNoRequestAndALongerOneStartsOver) {
  // Installed and valid.
  ASSERT_TRUE(download());
  // From here a request would get a 404, so the next two downloads can succeed only from what is
  // on disk.
  host_.serve(bytes_, Serve::NotFound);
  ASSERT_TRUE(download());
  expect_installed();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_.front().progress, 100);
  EXPECT_EQ(host_.ranges().size(), 1u) << "no request for a valid file";

  // A whole partial file is checked and installed without a request.
  fs::rename(target(), part());
  ASSERT_TRUE(download());
  expect_installed();
  EXPECT_EQ(host_.ranges().size(), 1u);

  // A partial file longer than the model is thrown away.
  fs::remove(target());
  // Four bytes more than the pinned size, so no range could complete it; the empty Range checked
  // below shows a start from byte 0.
  write_part(bytes_ + "tail");
  host_.set_behaviour(Serve::Normal);
  ASSERT_TRUE(download());
  expect_installed();
  EXPECT_EQ(host_.ranges().back(), "");
}

TEST_F(BuiltinDownload, AStallKeepsThePartialFileForTheNextDownload) {
  // The host sends half of the body and then holds the connection, so the 1 s stall limit ends the
  // download, long before the 60 s total.
  host_.set_behaviour(Serve::StallHalfway);
  auto stalled = download();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "Download timeout - No data received for 1 seconds");
  EXPECT_EQ(status(), BuiltinModelStatus::error("Download timeout - No data received for 1 seconds"));
  // The length is read from disk instead of being taken as half the file, and the resumed request
  // must ask for exactly this offset.
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(fs::exists(target()));

  host_.set_behaviour(Serve::Normal);
  ASSERT_TRUE(download());
  expect_installed();
  EXPECT_EQ(host_.ranges().back(), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(BuiltinDownload, RefusedAndWrongDownloadsFailWithTheirText) {
  host_.set_behaviour(Serve::NotFound);
  auto missing = download();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Download failed with status: 404 Not Found");
  EXPECT_EQ(status().type, BuiltinModelStatus::Type::Error);

  // Served bytes that are not the pinned file: deleted, never resumed.
  std::string other = bytes_;
  // XOR with a nonzero mask changes one byte and keeps the length, so a size check passes and only
  // the digest can tell the files apart.
  other[other.size() / 2] ^= 0x55;
  host_.serve(other);
  auto wrong = download();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "File validation failed: downloaded artifact SHA-256 mismatch");
  // The stored text starts with "Validation failed", the returned one with "File validation
  // failed"; both wordings are checked.
  EXPECT_EQ(status(), BuiltinModelStatus::error("Validation failed: downloaded artifact SHA-256 mismatch"));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(BuiltinDownload, ACancelStopsThisDownloadOnlyAndKeepsItsPartialFile) {
  host_.set_behaviour(Serve::Trickle);
  // Atomic because the progress callback sets it while the test thread polls it. Waiting for a
  // report above 0 bytes makes sure the download is running and has received data before the
  // checks below.
  std::atomic<bool> started{false};
  Status outcome;
  std::jthread first([&] {
    outcome = manager_->download_model(kModel, [&](const BuiltinDownloadProgress& p) {
      if (p.downloaded > 0) started = true;
    });
  });
  while (!started) std::this_thread::sleep_for(5ms);

  // The same model again is refused while the first runs; so is its deletion.
  auto second = manager_->download_model(kModel);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Download already in progress");
  auto deleted = manager_->delete_model(kModel);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "Cannot delete model gemma3:1b while it is downloading");
  // A scan keeps the running download's record.
  manager_->scan_models();
  EXPECT_EQ(status().type, BuiltinModelStatus::Type::Downloading);

  const auto asked = std::chrono::steady_clock::now();
  manager_->cancel_download(kModel);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  first.join();
  // outcome is written by the other thread without a lock, so it may be read only after join().
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "CANCELLED: Download cancelled by user");
  // A cancel is not recorded as an error: the model counts as not downloaded, even though its
  // partial file stays for resuming.
  EXPECT_EQ(status(), BuiltinModelStatus::not_downloaded());
  EXPECT_GT(fs::file_size(part()), 0u);
  EXPECT_LT(fs::file_size(part()), bytes_.size());

  // After it ended, a new download is accepted and resumes.
  host_.set_behaviour(Serve::Normal);
  ASSERT_TRUE(download());
  expect_installed();
  EXPECT_TRUE(host_.ranges().back().starts_with("bytes=")) << host_.ranges().back();
  // A cancel without a download changes nothing.
  manager_->cancel_download(kModel);
  EXPECT_EQ(status(), BuiltinModelStatus::available());
}

}  // namespace
}  // namespace pelko::builtin_ai
