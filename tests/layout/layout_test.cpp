// The tree keeps the layers ARCHITECTURE.md describes: every folder of src/ is
// one library of the build, folders include each other in one direction only,
// the application's shell sits on top, storage needs no window framework, and
// the operating system's headers are included by the platform alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::layout {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(PELKO_SOURCE_DIR) / "src";
const fs::path kBuild = PELKO_BUILD_DIR;

bool is_code(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".cpp" || ext == ".hpp" || ext == ".c" || ext == ".h";
}

// Folder (relative to src/) of every source file, "." for src/ itself.
std::string folder_of(const fs::path& file) {
  return fs::relative(file.parent_path(), kSource).generic_string();
}

// Every folder of src/ that holds code.
std::set<std::string> code_folders() {
  std::set<std::string> folders;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (entry.is_regular_file() && is_code(entry.path())) folders.insert(folder_of(entry.path()));
  }
  folders.erase(".");  // main.cpp
  return folders;
}

// folder -> folders its files include (quoted includes that name a file of src/).
std::map<std::string, std::set<std::string>> include_graph(std::map<std::string, std::set<std::string>>* includers = nullptr) {
  static const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (!entry.is_regular_file() || !is_code(entry.path())) continue;
    const std::string from = folder_of(entry.path());
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const fs::path target = kSource / m[1].str();
      if (!fs::exists(target)) continue;
      const std::string to = folder_of(target);
      if (to == from) continue;
      graph[from].insert(to);
      if (includers) (*includers)[to].insert(fs::relative(entry.path(), kSource).generic_string());
    }
  }
  return graph;
}

struct Library {
  std::string name;
  std::string folder;
  std::vector<std::string> deps;
};

std::vector<Library> built_libraries() {
  std::ifstream in(kBuild / "pelko-libraries.txt");
  std::vector<Library> libraries;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Library lib;
    words >> lib.name >> lib.folder;
    for (std::string dep; words >> dep;) lib.deps.push_back(dep);
    if (!lib.name.empty()) libraries.push_back(lib);
  }
  return libraries;
}

TEST(Layout, EveryFolderOfSrcIsExactlyOneLibrary) {
  const auto libraries = built_libraries();
  ASSERT_FALSE(libraries.empty()) << "pelko-libraries.txt is missing from the build folder";
  std::map<std::string, std::vector<std::string>> by_folder;
  for (const auto& lib : libraries) by_folder[lib.folder].push_back(lib.name);
  for (const auto& folder : code_folders()) {
    ASSERT_TRUE(by_folder.contains(folder)) << "src/" << folder << " is not a library of the build";
    EXPECT_EQ(by_folder[folder].size(), 1u) << "src/" << folder << " is split into several libraries";
  }
  for (const auto& [folder, names] : by_folder) {
    EXPECT_TRUE(fs::is_directory(kSource / folder)) << names.front() << " names a folder that does not exist";
  }
}

// Depth-first search for a cycle; returns the cycle's folders, empty when none.
std::vector<std::string> find_cycle(const std::map<std::string, std::set<std::string>>& graph) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::vector<std::string> cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    if (auto it = graph.find(node); it != graph.end()) {
      for (const auto& next : it->second) {
        if (state[next] == 1) {
          cycle.assign(std::find(path.begin(), path.end(), next), path.end());
          cycle.push_back(next);
          return true;
        }
        if (state[next] == 0 && visit(next)) return true;
      }
    }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  for (const auto& [node, _] : graph) {
    if (state[node] == 0 && visit(node)) break;
  }
  return cycle;
}

TEST(Layout, FoldersIncludeEachOtherInOneDirectionOnly) {
  const auto graph = include_graph();
  const auto cycle = find_cycle(graph);
  std::string text;
  for (const auto& folder : cycle) text += (text.empty() ? "" : " -> ") + folder;
  EXPECT_TRUE(cycle.empty()) << "the includes of src/ form a cycle: " << text;
}

// The check itself finds what it is there to find.
TEST(Layout, TheCycleCheckSeesATwoFolderCycle) {
  const std::map<std::string, std::set<std::string>> graph{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}};
  EXPECT_EQ(find_cycle(graph), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_TRUE(find_cycle({{"a", {"b"}}, {"b", {}}}).empty());
}

TEST(Layout, OnlyTheProgramsIncludeTheShell) {
  std::map<std::string, std::set<std::string>> includers;
  include_graph(&includers);
  for (const auto& file : includers["shell"]) {
    EXPECT_TRUE(file == "main.cpp" || file.starts_with("shell/")) << file << " includes the application's shell";
  }
  for (const auto& [folder, files] : includers) {
    if (!folder.starts_with("shell/")) continue;
    for (const auto& file : files) EXPECT_TRUE(file.starts_with("shell/")) << file << " includes " << folder;
  }
}

// The headers of the operating system and the libraries behind the platform
// (POSIX, SQLite, GLib and what is built on it), by the start of the name
// between the angle brackets; the C and C++ standard headers are not among them.
constexpr std::string_view kPlatformHeaders[] = {
    "sys/",      "unistd.h",  "fcntl.h",   "dirent.h",  "pwd.h",       "grp.h",     "signal.h",
    "pthread.h", "poll.h",    "spawn.h",   "sched.h",   "termios.h",   "dlfcn.h",   "semaphore.h",
    "netdb.h",   "linux/",    "arpa/",     "netinet/",  "sqlcipher/",  "sqlite3.h", "glib",
    "gio/",      "gobject/",  "gtk/",      "gdk/",      "webkit2/",    "libsecret/", "libnotify/",
    "libayatana-appindicator/",
};

bool is_platform_header(std::string_view name) {
  return std::any_of(std::begin(kPlatformHeaders), std::end(kPlatformHeaders),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The names a file includes: between angle brackets (`system`) or quotes.
std::vector<std::string> includes_of(const fs::path& file, bool system) {
  static const std::regex angle_line(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  static const std::regex quote_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> names;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, system ? angle_line : quote_line)) names.push_back(m[1].str());
  }
  return names;
}

// Outside src/platform/ no file includes such a header, neither itself nor
// through a header of the platform it includes.
TEST(Layout, OnlyThePlatformIncludesTheOperatingSystemsHeaders) {
  std::vector<std::pair<std::string, std::string>> pending;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (!entry.is_regular_file() || !is_code(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), kSource).generic_string();
    if (file.starts_with("platform/")) continue;
    for (const auto& name : includes_of(entry.path(), true)) {
      EXPECT_FALSE(is_platform_header(name))
          << file << " includes <" << name << ">: give src/platform/ the function it needs";
    }
    for (const auto& name : includes_of(entry.path(), false)) {
      if (name.starts_with("platform/")) pending.emplace_back(name, file);
    }
  }
  std::set<std::string> seen;
  while (!pending.empty()) {
    const auto [header, from] = pending.back();
    pending.pop_back();
    if (!seen.insert(header).second || !fs::exists(kSource / header)) continue;
    for (const auto& name : includes_of(kSource / header, true)) {
      EXPECT_FALSE(is_platform_header(name)) << from << " reaches <" << name << "> through " << header;
    }
    for (const auto& name : includes_of(kSource / header, false)) {
      if (name.starts_with("platform/")) pending.emplace_back(name, from);
    }
  }
}

TEST(Layout, ThePlatformHeaderCheckTellsSystemHeadersFromStandardOnes) {
  for (const char* name : {"sys/stat.h", "unistd.h", "sqlcipher/sqlite3.h", "glib-unix.h", "gio/gio.h"}) {
    EXPECT_TRUE(is_platform_header(name)) << name;
  }
  for (const char* name : {"system_error", "csignal", "cerrno", "filesystem", "fmt/format.h", "signal"}) {
    EXPECT_FALSE(is_platform_header(name)) << name;
  }
}

// The shared libraries a program loads, as ldd lists them.
std::string shared_libraries_of(const fs::path& program) {
  const std::string command = "ldd '" + program.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(Layout, StorageTestsLoadNoWindowFramework) {
  for (const char* binary : {"test_database", "test_database_repositories"}) {
    const fs::path program = kBuild / "tests" / binary;
    ASSERT_TRUE(fs::exists(program)) << program;
    const std::string libraries = shared_libraries_of(program);
    // SQLCipher is linked in; the OpenSSL library it encrypts with shows that ldd listed the program.
    ASSERT_NE(libraries.find("libcrypto"), std::string::npos) << "ldd did not list " << program << ":\n" << libraries;
    for (const char* gui : {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcoregtk"}) {
      EXPECT_EQ(libraries.find(gui), std::string::npos) << binary << " loads " << gui;
    }
  }
}

}  // namespace
}  // namespace pelko::layout
