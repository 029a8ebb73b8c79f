// The tree keeps the layers ARCHITECTURE.md describes: every folder of src/ is
// one library of the build, folders include each other in one direction only,
// no library lists one of a layer above its own, the application's shell sits
// on top, storage, recording and transcription need no window framework, and
// the operating system's headers are included by the platform alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
const fs::path kArchitecture = fs::path(PELKO_SOURCE_DIR) / "ARCHITECTURE.md";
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
TEST(Layout, TheCycleCheckSeesCyclesOfTwoAndOfThreeFolders) {
  EXPECT_EQ(find_cycle({{"a", {"b"}}, {"b", {"a"}}}), (std::vector<std::string>{"a", "b", "a"}));
  const std::map<std::string, std::set<std::string>> graph{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}};
  EXPECT_EQ(find_cycle(graph), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_TRUE(find_cycle({{"a", {"b"}}, {"b", {}}}).empty());
}

// One row of the layer table of ARCHITECTURE.md: the layer's name and its
// folders relative to src/, "platform/*" standing for every folder below
// src/platform/.
struct Layer {
  std::string name;
  std::vector<std::string> folders;
};

// "src/summary/{templates,review}/" as "summary/templates" and "summary/review";
// a file ("src/main.cpp") names no folder.
std::vector<std::string> folders_named(std::string_view cell) {
  std::string text(cell);
  if (!text.starts_with("src/") || !(text.ends_with("/") || text.ends_with("/*"))) return {};
  text = text.substr(4);
  if (text.ends_with("/")) text.pop_back();
  const auto open = text.find('{');
  if (open == std::string::npos) return {text};
  const auto close = text.find('}', open);
  if (close == std::string::npos) return {};
  std::vector<std::string> folders;
  std::istringstream names(text.substr(open + 1, close - open - 1));
  for (std::string name; std::getline(names, name, ',');) {
    folders.push_back(text.substr(0, open) + name + text.substr(close + 1));
  }
  return folders;
}

// The layers of the table under "## Libraries and layers", from the bottom up.
std::vector<Layer> layers_of(std::istream& in) {
  static const std::regex quoted("`([^`]+)`");
  std::vector<Layer> layers;
  bool in_section = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) in_section = line == "## Libraries and layers";
    if (!in_section || !line.starts_with("|")) continue;
    std::vector<std::string> cells;
    std::istringstream columns(line.substr(1));
    for (std::string cell; std::getline(columns, cell, '|');) cells.push_back(cell);
    if (cells.size() < 2) continue;
    const auto trimmed = [](std::string cell) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      return cell;
    };
    Layer layer{trimmed(cells[0]), {}};
    if (layer.name == "layer" || layer.name.starts_with("---")) continue;
    for (auto it = std::sregex_iterator(cells[1].begin(), cells[1].end(), quoted); it != std::sregex_iterator(); ++it) {
      for (auto& folder : folders_named((*it)[1].str())) layer.folders.push_back(std::move(folder));
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

std::vector<Layer> architecture_layers() {
  std::ifstream in(kArchitecture);
  return layers_of(in);
}

// The position of the layer that holds `folder`, from the bottom; none when no
// row names it.
std::optional<std::size_t> layer_of(const std::vector<Layer>& layers, const std::string& folder) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    for (const auto& named : layers[i].folders) {
      if (named == folder) return i;
      if (named.ends_with("/*") && folder.starts_with(named.substr(0, named.size() - 1))) return i;
    }
  }
  return std::nullopt;
}

// What breaks the layers: a library whose folder no layer holds, and a library
// that lists one of a layer above its own (one of its own layer is allowed).
std::vector<std::string> layer_violations(const std::vector<Layer>& layers, const std::vector<Library>& libraries) {
  std::map<std::string, const Library*> by_name;
  for (const auto& lib : libraries) by_name[lib.name] = &lib;
  std::vector<std::string> violations;
  for (const auto& lib : libraries) {
    const auto own = layer_of(layers, lib.folder);
    if (!own) {
      violations.push_back("src/" + lib.folder + " (" + lib.name + ") belongs to no layer of ARCHITECTURE.md");
      continue;
    }
    for (const auto& dep : lib.deps) {
      const auto it = by_name.find(dep);
      if (it == by_name.end()) continue;
      const auto theirs = layer_of(layers, it->second->folder);
      if (theirs && *theirs > *own) {
        violations.push_back(lib.name + " (" + layers[*own].name + ") lists " + dep + " of the higher layer " +
                             layers[*theirs].name);
      }
    }
  }
  return violations;
}

TEST(Layout, NoLibraryListsOneOfAHigherLayer) {
  const auto layers = architecture_layers();
  ASSERT_FALSE(layers.empty()) << "no layer table in " << kArchitecture;
  const auto libraries = built_libraries();
  ASSERT_FALSE(libraries.empty()) << "pelko-libraries.txt is missing from the build folder";
  for (const auto& violation : layer_violations(layers, libraries)) ADD_FAILURE() << violation;
}

// The check itself finds what it is there to find.
TEST(Layout, TheLayerCheckSeesADependencyUpwardAndAFolderWithoutALayer) {
  std::istringstream table(
      "## Libraries and layers\n"
      "| layer | folders | what they hold |\n"
      "|---|---|---|\n"
      "| low | `src/os/*` | the system |\n"
      "| middle | `src/parts/{one,two}/`, `src/parts/` | the parts |\n"
      "| high | `src/top/`, `src/main.cpp` | the top |\n"
      "## Next\n"
      "| ignored | `src/other/` | another table |\n");
  const auto layers = layers_of(table);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[1].folders, (std::vector<std::string>{"parts/one", "parts/two", "parts"}));
  EXPECT_EQ(layers[2].folders, (std::vector<std::string>{"top"}));
  EXPECT_EQ(layer_of(layers, "os/files"), 0u);
  EXPECT_EQ(layer_of(layers, "parts/two"), 1u);
  EXPECT_FALSE(layer_of(layers, "other"));

  const std::vector<Library> sound{{"top", "top", {"one", "parts", "files"}},
                                   {"one", "parts/one", {"parts", "files"}},
                                   {"parts", "parts", {"files"}},
                                   {"files", "os/files", {}}};
  EXPECT_TRUE(layer_violations(layers, sound).empty());
  const std::vector<Library> upward{{"one", "parts/one", {"top"}}, {"top", "top", {}}};
  EXPECT_EQ(layer_violations(layers, upward),
            (std::vector<std::string>{"one (middle) lists top of the higher layer high"}));
  const std::vector<Library> unplaced{{"other", "other", {}}};
  EXPECT_EQ(layer_violations(layers, unplaced),
            (std::vector<std::string>{"src/other (other) belongs to no layer of ARCHITECTURE.md"}));
}

// Every library `name` reaches through the declared dependencies, itself left out.
std::set<std::string> reached_from(const std::vector<Library>& libraries, const std::string& name) {
  std::map<std::string, const Library*> by_name;
  for (const auto& lib : libraries) by_name[lib.name] = &lib;
  std::set<std::string> reached;
  std::vector<std::string> pending{name};
  while (!pending.empty()) {
    const std::string next = pending.back();
    pending.pop_back();
    const auto it = by_name.find(next);
    if (it == by_name.end()) continue;
    for (const auto& dep : it->second->deps) {
      if (reached.insert(dep).second) pending.push_back(dep);
    }
  }
  return reached;
}

// Storage, the recording folder on disk, recording and transcription take
// paths, an event sink, the runtime and the questions they ask: none of them
// links the window framework or the other windows of the platform, however
// far down the dependencies.
TEST(Layout, RecordingTranscriptionAndStorageLinkNoWindowFramework) {
  const auto layers = architecture_layers();
  const auto libraries = built_libraries();
  ASSERT_FALSE(libraries.empty()) << "pelko-libraries.txt is missing from the build folder";
  const std::set<std::string> windows{"platform/framework", "platform/console", "platform/tray"};
  const std::set<std::string> checked{"recording", "recording/files", "transcription"};
  std::map<std::string, std::string> folder_of_library;
  for (const auto& lib : libraries) folder_of_library[lib.name] = lib.folder;
  std::size_t storage = 0;
  std::size_t seen = 0;
  for (const auto& lib : libraries) {
    const auto layer = layer_of(layers, lib.folder);
    const bool is_storage = layer && layers[*layer].name == "storage";
    storage += is_storage;
    if (!is_storage && !checked.contains(lib.folder)) continue;
    ++seen;
    for (const auto& dep : reached_from(libraries, lib.name)) {
      EXPECT_FALSE(windows.contains(folder_of_library[dep])) << lib.name << " links " << dep;
    }
  }
  EXPECT_GT(storage, 0u) << "no library of the storage layer";
  EXPECT_EQ(seen, storage + checked.size()) << "a library of recording or transcription is missing from the build";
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
