// Files of the user's recordings folders through the asset protocol: scope,
// refusals and byte ranges, on real files in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/framework/context.hpp"
#include "platform/framework/page_server.hpp"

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
  HttpResponse get(const std::string& path, const std::string& range = "", std::size_t max_range = 8u << 20) {
    return serve_scoped_file(scope_, roots_, path, range, max_range);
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

// A link inside a recordings folder is followed only as far as the scope
// reaches; a recordings folder that is itself a link (to another disk) still serves.
TEST_F(AssetProtocol, LinksDoNotLeadOutOfTheScope) {
  const fs::path folder = recording().parent_path();
  fs::create_symlink(root_ / "Downloads" / "audio.mp4", folder / "linked.mp4");
  fs::create_symlink(root_ / "Downloads", folder / "linked-folder");
  EXPECT_EQ(get(url(folder / "linked.mp4")).status, 403);
  EXPECT_EQ(get(url(folder / "linked.mp4"), "bytes=0-3").status, 403);
  EXPECT_EQ(get(url(folder / "linked-folder" / "audio.mp4")).status, 403);

  fs::create_symlink(recording(), folder / "alias.mp4");
  EXPECT_EQ(get(url(folder / "alias.mp4")).status, 200);
  const fs::path disk = root_ / "Disk" / "recordings";
  fs::create_directories(disk / "M");
  write(disk / "M" / "a.mp4", content_);
  fs::create_directories(roots_.video);
  fs::create_symlink(disk, roots_.video / "pelko-recordings");
  EXPECT_EQ(get(url(roots_.video / "pelko-recordings" / "M" / "a.mp4")).status, 200);
}

TEST_F(AssetProtocol, ServesWholeFilesAndByteRanges) {
  const HttpResponse whole = get(url(recording()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.mime, "video/mp4");
  EXPECT_EQ(whole.file, recording());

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
  // Open-ended ranges come back in bounded pieces.
  const HttpResponse piece = get(url(recording()), "bytes=4-", 6);
  EXPECT_EQ(piece.status, 206);
  EXPECT_EQ(piece.body, "456789");
}

}  // namespace
}  // namespace pelko::framework
