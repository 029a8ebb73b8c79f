// Moving a finished download into place, and when progress is reported.

#include "common/download.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/verify.hpp"
#include "support/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace pelko::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HookedFileOperations;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

ArtifactManifestEntry manifest_of(const fs::path& file) {
  auto digest = sha256_of_file(file);
  EXPECT_TRUE(digest);
  return {fs::file_size(file), digest.value_or("")};
}

TEST(PartialDownloadPath, SitsBesideTheTarget) {
  EXPECT_EQ(partial_download_path("/data/models/ggml-tiny.bin"), fs::path("/data/models/ggml-tiny.bin.part"));
}

TEST(InstallVerifiedDownload, EveryOutcomeLeavesEitherTheOldOrTheWholeNewFile) {
  TempDir dir;
  write_file(dir.file("good"), "the new model");
  const ArtifactManifestEntry good = manifest_of(dir.file("good"));
  const fs::path target = dir.file("model.bin");
  const fs::path part = partial_download_path(target);

  struct Case {
    const char* name;
    std::string part_content;
    ArtifactManifestEntry expected;
    bool stop;
    HookedFileOperations::Hook hook;
    std::optional<InstallStep> failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"verified", "the new model", good, false, {}, std::nullopt, ""},
      {"digest mismatch", "the new modeX", good, false, {}, InstallStep::Verify, "downloaded artifact SHA-256 mismatch"},
      {"size mismatch", "the new model plus", good, false, {}, InstallStep::Verify,
       "downloaded artifact size mismatch: expected 13, got 18"},
      {"cancelled after the check", "the new model", good, true, {}, InstallStep::Cancelled, "download cancelled"},
      {"rename fails", "the new model", good, false, HookedFileOperations::fail(HookedFileOperations::Op::Rename, target),
       InstallStep::Install, ""},
      {"sync fails", "the new model", good, false, HookedFileOperations::fail(HookedFileOperations::Op::Sync, part),
       InstallStep::Install, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "the installed model");
    write_file(part, c.part_content);
    HookedFileOperations ops(c.hook);
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    auto r = install_verified_download(part, target, c.expected, stop.get_token(), ops);
    EXPECT_FALSE(fs::exists(part)) << "the part file never stays";
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().error;
      EXPECT_EQ(read_file(target), "the new model");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, *c.failure);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().error.message(), c.message);
    }
    EXPECT_EQ(read_file(target), "the installed model");
  }
}

TEST(InstallVerifiedDownload, MissingPartFileFailsTheCheckAndCreatesNothing) {
  TempDir dir;
  auto r = install_verified_download(dir.file("m.part"), dir.file("m"), {4, std::string(64, 'a')});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, InstallStep::Verify);
  EXPECT_EQ(r.error().error.message(), "read downloaded artifact metadata");
  EXPECT_FALSE(fs::exists(dir.file("m")));
}

TEST(ProgressThrottle, ReportsEachRiseAndOtherwiseOncePerInterval) {
  ProgressThrottle::Clock::time_point now{};
  ProgressThrottle throttle(2000ms, [&] { return now; });
  throttle.restart(0);
  struct Step {
    std::chrono::milliseconds advance;
    unsigned percent;
    bool force;
    bool due;
  };
  const std::vector<Step> steps = {
      {100ms, 0, false, false},   // no rise, interval not over
      {100ms, 1, false, true},    // a rise
      {100ms, 1, false, false},
      {1899ms, 1, false, false},  // 1.999 s since the last report
      {1ms, 1, false, true},      // 2 s: due though nothing moved
      {10ms, 1, true, true},      // forced
      {10ms, 0, false, false},    // a fall is no rise
      {10ms, 7, false, true},     // a jump of several steps is one report
      {10ms, 255, false, true},   // past 100 is still a rise
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now += steps[i].advance;
    EXPECT_EQ(throttle.due(steps[i].percent, steps[i].force), steps[i].due);
  }
}

}  // namespace
}  // namespace pelko::common
