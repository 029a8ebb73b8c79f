/*
 * Checks how a download started by a page becomes a file on disk. A suggested name is first
 * reduced to a plain file name, the address is tested for being a blob of the application's own
 * origin, and a free path is then reserved in the target folder. The reservation tests use real
 * files in a temporary folder, since the outcome depends on what is already there.
 */
#include "platform/framework/downloads.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pelko::framework {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, SuggestedNamesBecomeOneSafeFileName) {
  struct Case {
    std::string suggested;
    std::string expected;
  };
  // With ".docx" this makes 255 bytes. The expected name has 200, with the stem cut to 195 so that
  // the extension survives.
  const std::string long_stem(250, 'a');
  const std::vector<Case> cases = {
      {"weekly-sync-q3-summary.md", "weekly-sync-q3-summary.md"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"  ..hidden.pdf", "hidden.pdf"},
      {"a\tb\nc\x7f.md", "abc.md"},
      {"", "download"},
      {"...", "download"},
      {"dir/", "download"},
      {long_stem + ".docx", std::string(195, 'a') + ".docx"},
      // Cut on a character boundary: "é" is two bytes.
      {std::string(199, 'x') + "\xC3\xA9" + "z", std::string(199, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(download_file_name(c.suggested), c.expected);
  }
}

TEST(Downloads, OnlyDataOurPagesMadeIsSaved) {
  EXPECT_TRUE(is_page_download("blob:pelko://localhost/5d1c6f0e-8a55-4e0b-9d1a-3f2b7c9e0a11"));
  // The second address merely begins with the right host name, so comparing a prefix without its
  // closing slash would let it through.
  for (const char* uri : {"blob:https://example.org/5d1c6f0e", "blob:pelko://localhost.example.org/x",
                          "pelko://localhost/export.md", "https://example.org/file.pdf", "data:text/plain,hi",
                          "blob:", ""}) {
    EXPECT_FALSE(is_page_download(uri)) << uri;
  }
}

TEST(Downloads, AFileAlreadyThereIsNeverOverwritten) {
  testing::TempDir root;
  const fs::path folder = root.path() / "Downloads";  // made on first use
  std::vector<fs::path> reserved;
  // Nothing is written between the calls, so each reservation must itself occupy the name for the
  // next one to move on.
  for (int i = 0; i < 3; ++i) reserved.push_back(reserve_download_file(folder, "notes.md").value());
  EXPECT_EQ(reserved[0], folder / "notes.md");
  EXPECT_EQ(reserved[1], folder / "notes (1).md");
  EXPECT_EQ(reserved[2], folder / "notes (2).md");
  EXPECT_EQ(reserve_download_file(folder, "README").value(), folder / "README");
  EXPECT_EQ(reserve_download_file(folder, "README").value(), folder / "README (1)");

  // A file of the user's keeps its content.
  std::ofstream(folder / "report.pdf") << "the user's own";
  EXPECT_EQ(reserve_download_file(folder, "report.pdf").value(), folder / "report (1).pdf");
  std::ifstream in(folder / "report.pdf");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "the user's own");
}

TEST(Downloads, AnUnwritableFolderIsAnError) {
  testing::TempDir root;
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root, whom permission bits would not stop.
  std::ofstream(root.path() / "file") << "x";
  EXPECT_FALSE(reserve_download_file(root.path() / "file" / "Downloads", "a.md"));
}

}  // namespace
}  // namespace pelko::framework
