/*
 * Takes one snapshot of /proc as a map from parent to children, then walks it down from this
 * process and compares command lines. Each process's stat file gives the parent; cmdline is read
 * only for processes the walk reaches.
 */
#include "support/own_children.hpp"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace pelko::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened, such as that of a process that has just ended, gives an empty
// string, which parent_of() turns into -1.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent of `pid` from its stat line ("pid (comm) state ppid ..."; the
// name may hold spaces and parentheses, so it is read after the last ')').
pid_t parent_of(const std::string& stat) {
  // For "42 (a) b) S 7" the last ')' leaves " S 7", so the parent is 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return rest ? parent : -1;
}

std::string command_line_of(pid_t pid) {
  std::string line = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  // The arguments "sleep" and "623", each ended by a NUL, become "sleep 623".
  for (char& c : line)
    if (c == '\0') c = ' ';
  return line;
}

}  // namespace

std::vector<pid_t> own_descendants(std::string_view command_line) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
    const pid_t parent = parent_of(read_file(entry.path() / "stat"));
    if (parent > 0) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next = {::getpid()};
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      // Children are followed whether or not they match, so a match below a shell is still found.
      next.push_back(it->second);
      if (command_line_of(it->second) == command_line) found.push_back(it->second);
    }
  }
  return found;
}

}  // namespace pelko::testing
