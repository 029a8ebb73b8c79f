#pragma once
// Starts the framework harness (harness_main.cpp) as a child process and
// collects its output, killing it when it outlives a generous limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace pelko::framework::testing {

struct HarnessRun {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not start
  std::string output;
  std::vector<std::string> lines;
};

// `extra_env` entries ("NAME=value") are added to the harness's environment;
// `program` is the harness's path (a copy of it elsewhere, say).
inline HarnessRun run_harness(const std::string& scenario, std::chrono::seconds limit = std::chrono::seconds(60),
                              const std::vector<std::string>& extra_env = {},
                              std::string program = PELKO_FRAMEWORK_HARNESS) {
  HarnessRun run;
  const auto out_path = std::filesystem::temp_directory_path() /
                        ("pelko-harness-" + std::to_string(::getpid()) + "-" + scenario + ".log");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("PELKO_HARNESS_RESTARTED=") && !entry.starts_with("NO_AT_BRIDGE=")) env.push_back(entry);
  }
  env.emplace_back("NO_AT_BRIDGE=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg = scenario;
  char* argv[] = {program.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    if (ready == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::filesystem::remove(out_path);
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  return run;
}

// Whether `expected` appear in `lines` in this order (other lines may come between).
inline bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace pelko::framework::testing
