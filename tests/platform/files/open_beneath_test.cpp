// open_beneath: the kernel resolves the whole name below the folder and
// refuses every way out of it, whatever component is swapped.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/open.hpp"
#include "support/temp_dir.hpp"

namespace pelko::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// root/
//   inside/file.txt       "inside"
//   link-to-file    -> inside/file.txt
//   link-to-inside  -> inside
//   link-out        -> <outside>/secret.txt
//   fifo
// <outside>/secret.txt    "secret"
class OpenBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "inside");
    fs::create_directories(outside_.path());
    write_file(root() / "inside" / "file.txt", "inside");
    write_file(outside_.file("secret.txt"), "secret");
    fs::create_symlink("inside/file.txt", root() / "link-to-file");
    fs::create_symlink("inside", root() / "link-to-inside");
    fs::create_symlink(outside_.file("secret.txt"), root() / "link-out");
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0) << std::strerror(errno);
    auto opened = open(root(), OpenFlags{.access = Access::Locate, .folder = true});
    ASSERT_TRUE(opened) << std::strerror(opened.error());
    root_fd_ = std::move(*opened);
  }
  fs::path root() const { return dir_.path() / "root"; }

  TempDir dir_{"pelko-beneath"};
  TempDir outside_{"pelko-outside"};
  UniqueFd root_fd_;
};

TEST_F(OpenBeneath, ReadsWhatLiesBelowAndRefusesEveryWayOut) {
  struct Case {
    const char* relative;
    int error;  // 0: opens and reads "inside"
  };
  const Case cases[] = {
      {"inside/file.txt", 0},
      {"inside/../inside/file.txt", 0},  // ".." that stays below is only a detour
      {"inside/missing.txt", ENOENT},
      {"link-to-file", ELOOP},           // a link as the last name
      {"link-to-inside/file.txt", ELOOP},  // a link on the way
      {"link-out", ELOOP},
      {"../root/inside/file.txt", EXDEV},  // ".." above the folder
      {"/etc/passwd", EXDEV},             // an absolute name
      {"inside/file.txt/more", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto fd = open_beneath(root_fd_.get(), c.relative, OpenFlags{});
    if (c.error == 0) {
      ASSERT_TRUE(fd) << c.relative << ": " << std::strerror(fd.error());
      auto text = read_all(fd->get());
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, "inside") << c.relative;
    } else {
      ASSERT_FALSE(fd) << c.relative << " opened";
      EXPECT_EQ(fd.error(), c.error) << c.relative << ": " << std::strerror(fd.error());
    }
  }
}

TEST_F(OpenBeneath, AFifoOpenedWithoutBlockingHoldsNobody) {
  auto fd = open_beneath(root_fd_.get(), "fifo", OpenFlags{.non_blocking = true});
  ASSERT_TRUE(fd) << std::strerror(fd.error());
}

TEST_F(OpenBeneath, OpensFoldersAsPlacesToStartFrom) {
  auto inside = open_beneath(root_fd_.get(), "inside", OpenFlags{.access = Access::Locate, .folder = true});
  ASSERT_TRUE(inside) << std::strerror(inside.error());
  auto file = open_beneath(inside->get(), "file.txt", OpenFlags{});
  ASSERT_TRUE(file) << std::strerror(file.error());
  auto not_folder =
      open_beneath(root_fd_.get(), "inside/file.txt", OpenFlags{.access = Access::Locate, .folder = true});
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), ENOTDIR);
}

}  // namespace
}  // namespace pelko::files
