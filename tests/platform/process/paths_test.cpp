// The user's folders and ours, from the environment and user-dirs.dirs, with a
// temporary HOME.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths/paths.hpp"
#include "platform/process/test_env.hpp"

namespace pelko::paths {
namespace {

namespace fs = std::filesystem;
using pelko::testing::EnvGuard;
using pelko::testing::TempDir;
using pelko::testing::write_file;

// In the table, "~" stands for the temporary HOME and "@" for a folder beside it.
struct Case {
  std::string name;
  // An absent value is handed to the environment as absent, which is a different case from an
  // empty string: the third row sets XDG_CONFIG_HOME to "" to show that a set but empty variable
  // also falls back to ~/.config.
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_config_home;
  // Written to <config folder>/user-dirs.dirs when set.
  std::optional<std::string> user_dirs;
  // From here on, the expected results. This is the base folder; the application's own folder is
  // appended in the checks.
  std::string data;
  std::string config;
  std::string music;
  std::string documents;
};

// In the row with escapes, the file itself holds "$HOME/My \"Music\"/", so the expected folder has
// plain quotes in its name and no slash at the end. XDG_MUSIC_DIRECTORY is there to catch a match
// on the beginning of a key.
const std::vector<Case> kCases = {
    {"defaults", std::nullopt, std::nullopt, std::nullopt, "~/.local/share", "~/.config", "~/Music", "~/Documents"},
    {"absolute xdg values win", "@/data", "@/conf", std::nullopt, "@/data", "@/conf", "~/Music", "~/Documents"},
    {"relative and empty xdg values are ignored", "rel/data", "", std::nullopt, "~/.local/share", "~/.config",
     "~/Music", "~/Documents"},
    {"user dirs with $HOME and absolute paths", std::nullopt, std::nullopt,
     "# written by xdg-user-dirs-update\n"
     "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
     "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
     "XDG_DOCUMENTS_DIR=\"@/Shared Docs\"\n",
     "~/.local/share", "~/.config", "~/Tunes", "@/Shared Docs"},
    {"user dirs read from XDG_CONFIG_HOME", std::nullopt, "@/conf",
     "XDG_MUSIC_DIR=\"$HOME/FromCustomConfig\"\n", "~/.local/share", "@/conf", "~/FromCustomConfig", "~/Documents"},
    {"comments, blanks, escapes and trailing slashes", std::nullopt, std::nullopt,
     "#XDG_MUSIC_DIR=\"$HOME/Commented\"\n"
     "   XDG_MUSIC_DIR = \"$HOME/My \\\"Music\\\"/\"  # trailing comment\n"
     "XDG_MUSIC_DIRECTORY=\"$HOME/NotThisOne\"\n"
     "XDG_DOCUMENTS_DIR=$HOME/Bare\r\n",
     "~/.local/share", "~/.config", "~/My \"Music\"", "~/Bare"},
    {"relative, unterminated and odd values fall back", std::nullopt, std::nullopt,
     "XDG_MUSIC_DIR=\"Music2\"\n"
     "XDG_DOCUMENTS_DIR=\"$HOME/Unterminated\n"
     "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n",
     "~/.local/share", "~/.config", "~/Music", "~/Documents"},
    {"the last usable line wins; bare $HOME is home", std::nullopt, std::nullopt,
     "XDG_MUSIC_DIR=\"$HOME/First\"\n"
     "XDG_MUSIC_DIR=\"$HOME/Second\"\n"
     "XDG_MUSIC_DIR=\"relative/ignored\"\n"
     "XDG_DOCUMENTS_DIR=\"$HOME\"\n",
     "~/.local/share", "~/.config", "~/Second", "~"},
};

// Only a leading marker is replaced, and the rest keeps its slash: with home /t/home, "~/Music"
// gives /t/home/Music and "~" alone gives /t/home. Anything else passes unchanged, which the
// relative "rel/data" relies on.
std::string expand(const std::string& pattern, const fs::path& home, const fs::path& beside) {
  if (pattern.starts_with("~")) return home.string() + pattern.substr(1);
  if (pattern.starts_with("@")) return beside.string() + pattern.substr(1);
  return pattern;
}

// Keeps an absent value absent, so that an unset variable does not turn into an empty one. The
// inner call gets a plain string and so picks the overload above, not this one.
std::optional<std::string> expand(const std::optional<std::string>& pattern, const fs::path& home,
                                  const fs::path& beside) {
  if (!pattern) return std::nullopt;
  return expand(*pattern, home, beside);
}

TEST(Paths, XdgFoldersFromEnvironmentAndUserDirs) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path home = root.path() / "home";
    const fs::path beside = root.path() / "beside";
    // Only the home is made. Music, Documents and the data folder are expected as answers although
    // nothing has created them.
    fs::create_directories(home);

    EnvGuard env;
    env.set("HOME", home.string());
    // Set in every row, even to nothing, so that the values of the session running the tests
    // cannot reach the checks.
    env.set("XDG_DATA_HOME", expand(c.xdg_data_home, home, beside));
    env.set("XDG_CONFIG_HOME", expand(c.xdg_config_home, home, beside));
    if (c.user_dirs) {
      std::string contents;
      // Unlike expand, this replaces "@" anywhere, since in the file it stands inside a quoted
      // value. "$HOME" is left as it is, because resolving it is what is being tested.
      for (std::size_t i = 0; i < c.user_dirs->size(); ++i) {
        char ch = (*c.user_dirs)[i];
        if (ch == '@') {
          contents += beside.string();
        } else {
          contents += ch;
        }
      }
      // The place comes from the expected config folder, so it is right whether XDG_CONFIG_HOME is
      // used, unset or ignored.
      write_file(fs::path(expand(c.config, home, beside)) / "user-dirs.dirs", contents);
    }
    // With the config folder moved, the file in ~/.config is not read.
    if (c.xdg_config_home && expand(c.config, home, beside) != (home / ".config").string()) {
      // In the row "absolute xdg values win" no other user-dirs.dirs exists, so a lookup that
      // strayed to ~/.config would answer ~/Decoy instead of ~/Music.
      write_file(home / ".config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Decoy\"\n");
    }

    EXPECT_EQ(home_dir().value(), home);
    EXPECT_EQ(data_dir().value(), fs::path(expand(c.data, home, beside)));
    EXPECT_EQ(config_dir().value(), fs::path(expand(c.config, home, beside)));
    EXPECT_EQ(app_data_dir().value(), fs::path(expand(c.data, home, beside)) / "com.dovrane.pelko");
    EXPECT_EQ(app_config_dir().value(), fs::path(expand(c.config, home, beside)) / "com.dovrane.pelko");
    // The user folders are optional: an empty result compares unequal to any path and fails here.
    EXPECT_EQ(music_dir(), fs::path(expand(c.music, home, beside)));
    EXPECT_EQ(documents_dir(), fs::path(expand(c.documents, home, beside)));
  }
}

TEST(Paths, DownloadFolderFromUserDirsElseDownloadsInHome) {
  TempDir root;
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  EnvGuard env;
  env.set("HOME", home.string());
  // Unset, so that the config folder is the ~/.config under the temporary home, where the file is
  // written below.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(download_dir(), home / "Downloads");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  // The same process asks again after the file has appeared, so an answer remembered from the
  // first call would fail here.
  EXPECT_EQ(download_dir(), home / "Incoming");
}

// Stands in for the environment and the user database. The lambdas copy the arguments, so the
// result may outlive this call. Every variable but the two named reads as unset, XDG_CONFIG_HOME
// included.
Sources fake(std::optional<std::string> home, std::optional<std::string> account_home,
             std::optional<std::string> data_home = std::nullopt) {
  return Sources{
      [=](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        if (name == "XDG_DATA_HOME") return data_home;
        return std::nullopt;
      },
      [=] { return account_home; },
  };
}

TEST(Paths, HomeComesFromHomeThenTheUserDatabase) {
  EXPECT_EQ(home_dir(fake("/home/env", "/home/db")).value(), fs::path("/home/env"));
  // A relative or empty HOME is not trusted.
  EXPECT_EQ(home_dir(fake("relative", "/home/db")).value(), fs::path("/home/db"));
  EXPECT_EQ(home_dir(fake("", "/home/db")).value(), fs::path("/home/db"));
  EXPECT_EQ(music_dir(fake(std::nullopt, "/home/db")), fs::path("/home/db/Music"));

  // With neither, there is no home and no user folder, but an absolute
  // XDG_DATA_HOME still stands on its own.
  const Sources none = fake(std::nullopt, std::nullopt, "/srv/data");
  auto home = home_dir(none);
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error().kind(), ErrorKind::NotFound);
  // A missing home is an error from home_dir, but merely an empty result from the user folders.
  EXPECT_EQ(music_dir(none), std::nullopt);
  EXPECT_EQ(documents_dir(none), std::nullopt);
  // The fake has no XDG_CONFIG_HOME, and the default ~/.config cannot be formed without a home.
  EXPECT_FALSE(config_dir(none).has_value());
  EXPECT_EQ(app_data_dir(none).value(), fs::path("/srv/data/com.dovrane.pelko"));

  // The real user database answers for this process when HOME is unset.
  EnvGuard env;
  env.set("HOME", std::nullopt);
  auto from_database = home_dir();
  ASSERT_TRUE(from_database.has_value()) << from_database.error().long_form();
  EXPECT_TRUE(from_database->is_absolute());
}

TEST(Paths, ExecutableAndResourceFolder) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error().long_form();
  // This is the name of the test program itself, so renaming that program means changing this
  // line.
  EXPECT_EQ(exe->filename(), "test_platform_process");
  // Compares the files, not the spelling of their paths, and follows the /proc link to the running
  // program.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(resource_dir().value(), exe->parent_path());
}

}  // namespace
}  // namespace pelko::paths
