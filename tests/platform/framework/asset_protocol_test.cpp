// Files of the user's recordings folders through the asset protocol: scope,
// refusals and byte ranges, on real files in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/context.hpp"

namespace pelko::framework {
namespace {

namespace fs = std::filesystem;

class AssetProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelko-asset-protocol-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    roots_ = {root_ / "Music", root_ / "Videos", root_ / "Documents"};
    fs::create_directories(roots_.audio / "pelko-recordings" / "Meeting 1");
    fs::create_directories(root_ / "Downloads");
    write(roots_.audio / "pelko-recordings" / "Meeting 1" / "audio.mp4", content_);
    write(root_ / "Downloads" / "audio.mp4", content_);
    scope_ = generate_app_context({}).asset_scope;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  // The URL path of a file, as the page writes it (the whole path percent-encoded).
  static std::string url(const fs::path& p) {
    std::string out = "/";
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  HttpResponse get(const std::string& path, const std::string& range = "", std::uint64_t max_range = kMaxRangeBytes) {
    return serve_scoped_file(scope_, roots_, path, range, max_range);
  }
  // The body of a response, whether streamed from its descriptor or in memory.
  static std::string body(const HttpResponse& r) {
    if (!r.file) return r.body;
    std::string out(r.file_length, '\0');
    const ssize_t n = ::pread(r.file.get(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  fs::path root_;
  ScopeRoots roots_;
  AssetProtocolScope scope_;
  const std::string content_ = "0123456789abcdefghij";
  fs::path recording() const { return roots_.audio / "pelko-recordings" / "Meeting 1" / "audio.mp4"; }
};

TEST_F(AssetProtocol, ScopeCoversTheRecordingsFoldersAtAnyDepthOnly) {
  const struct {
    fs::path path;
    bool allowed;
  } cases[] = {
      {roots_.audio / "pelko-recordings" / "a" / "b" / "c.mp4", true},
      {roots_.video / "pelko-recordings" / "x.mp4", true},
      {roots_.document / "pelko-recordings" / "m" / "audio.mp4", true},
      {roots_.audio / "pelko-recordings", false},
      {roots_.audio / "pelko-recordings-old" / "x.mp4", false},
      {roots_.audio / "other.mp4", false},
      {root_ / "Downloads" / "audio.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_allows(scope_, roots_, c.path), c.allowed) << c.path;
}

TEST_F(AssetProtocol, RefusesPathsOutsideTheScopeOrWithParentSteps) {
  EXPECT_EQ(get(url(root_ / "Downloads" / "audio.mp4")).status, 403);
  const std::string sneaky = url(roots_.audio / "pelko-recordings") + "%2F..%2F..%2FDownloads%2Faudio.mp4";
  EXPECT_EQ(get(sneaky).status, 403);
  const std::string inside_anyway = url(roots_.audio / "pelko-recordings" / "Meeting 1") + "%2F..%2FMeeting%201%2Faudio.mp4";
  EXPECT_EQ(get(inside_anyway).status, 403);
  EXPECT_EQ(get(url(roots_.audio / "pelko-recordings" / "missing.mp4")).status, 404);
}

// Beneath the recordings root nothing is reached through a link, whether it
// leads out of the scope or to another recording, and nothing but a regular
// file with a single name is served.
TEST_F(AssetProtocol, RefusesLinksHardLinksAndSpecialFiles) {
  const fs::path folder = recording().parent_path();
  fs::create_symlink(root_ / "Downloads" / "audio.mp4", folder / "linked.mp4");
  fs::create_symlink(root_ / "Downloads", folder / "linked-folder");
  fs::create_symlink(recording(), folder / "alias.mp4");
  fs::create_hard_link(root_ / "Downloads" / "audio.mp4", folder / "hard.mp4");
  ASSERT_EQ(::mkfifo((folder / "pipe.mp4").c_str(), 0600), 0);
  fs::create_directories(folder / "folder.mp4");
  const struct {
    fs::path path;
    const char* range;
  } cases[] = {
      {folder / "linked.mp4", ""},
      {folder / "linked.mp4", "bytes=0-3"},
      {folder / "linked-folder" / "audio.mp4", ""},
      {folder / "alias.mp4", ""},
      {folder / "hard.mp4", ""},
      {folder / "hard.mp4", "bytes=0-3"},
      {folder / "pipe.mp4", ""},
      {folder / "folder.mp4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get(url(c.path), c.range).status, 403) << c.path << " " << c.range;
  EXPECT_EQ(get(url(recording())).status, 200);
}

// Only the folders the application keeps recordings in are served: not the
// videos folder the scope names, and not a recordings folder that is a link.
TEST_F(AssetProtocol, ServesOnlyBeneathTheManagedRoots) {
  fs::create_directories(roots_.video / "pelko-recordings" / "M");
  write(roots_.video / "pelko-recordings" / "M" / "a.mp4", content_);
  EXPECT_EQ(get(url(roots_.video / "pelko-recordings" / "M" / "a.mp4")).status, 403);

  const fs::path disk = root_ / "Disk" / "recordings";
  fs::create_directories(disk / "M");
  write(disk / "M" / "a.mp4", content_);
  fs::create_directories(roots_.document);
  fs::create_symlink(disk, roots_.document / "pelko-recordings");
  EXPECT_EQ(get(url(roots_.document / "pelko-recordings" / "M" / "a.mp4")).status, 403);

  fs::remove(roots_.document / "pelko-recordings");
  fs::create_directories(roots_.document / "pelko-recordings" / "M");
  write(roots_.document / "pelko-recordings" / "M" / "a.mp4", content_);
  EXPECT_EQ(body(get(url(roots_.document / "pelko-recordings" / "M" / "a.mp4"))), content_);
}

// A recording swapped back and forth for a link to a file outside the scope
// while it is requested: no answer ever carries the outside file.
TEST_F(AssetProtocol, AFileSwappedForALinkIsNeverFollowed) {
  const std::string secret = "outside-secret-bytes";
  write(root_ / "Downloads" / "secret.mp4", secret);
  const fs::path folder = recording().parent_path();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Each round puts a link under the recording's name, then the file again,
    // by atomic renames, so the name always exists.
    while (!stop) {
      write(folder / "real-next.mp4", content_);
      fs::create_symlink(root_ / "Downloads" / "secret.mp4", folder / "link-next.mp4");
      fs::rename(folder / "link-next.mp4", folder / "audio.mp4");
      fs::rename(folder / "real-next.mp4", folder / "audio.mp4");
    }
  });
  int served = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (std::chrono::steady_clock::now() < until) {
    for (const char* range : {"", "bytes=0-"}) {
      const HttpResponse r = get(url(recording()), range);
      EXPECT_NE(body(r), secret);
      if (r.status == 200 || r.status == 206) ++served;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(served, 0);  // the recording itself was served in between
}

TEST_F(AssetProtocol, ServesWholeFilesAndByteRanges) {
  const HttpResponse whole = get(url(recording()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.mime, "video/mp4");
  EXPECT_TRUE(whole.file);  // streamed from the descriptor that was checked
  EXPECT_EQ(whole.file_length, content_.size());
  EXPECT_EQ(body(whole), content_);

  const struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-4", 206, "ghij", "bytes 16-19/20"},
      {"bytes=2-4,8-9", 206, "234", "bytes 2-4/20"},
      {"bytes=20-", 416, "", "bytes */20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const HttpResponse r = get(url(recording()), c.range);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.body);
    }
    std::string content_range;
    for (const auto& [k, v] : r.headers) {
      if (k == "Content-Range") content_range = v;
    }
    EXPECT_EQ(content_range, c.content_range);
  }
  // A malformed range is ignored: the whole file is sent.
  EXPECT_EQ(get(url(recording()), "bytes=x-y").status, 200);
  // Every range comes back in bounded pieces, an explicit end included.
  for (const char* range : {"bytes=4-", "bytes=4-19", "bytes=4-999999999999"}) {
    const HttpResponse piece = get(url(recording()), range, 6);
    EXPECT_EQ(piece.status, 206) << range;
    EXPECT_EQ(piece.body, "456789") << range;
  }
}

// A huge explicit range on a large recording answers at most the cap.
TEST_F(AssetProtocol, AHugeExplicitRangeIsCapped) {
  const std::uint64_t size = 3 * kMaxRangeBytes;
  fs::resize_file(recording(), size);  // sparse: nothing is written
  const HttpResponse r = get(url(recording()), "bytes=0-999999999999");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), kMaxRangeBytes);
  std::string content_range;
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Range") content_range = v;
  }
  EXPECT_EQ(content_range, "bytes 0-" + std::to_string(kMaxRangeBytes - 1) + "/" + std::to_string(size));
}

}  // namespace
}  // namespace pelko::framework
