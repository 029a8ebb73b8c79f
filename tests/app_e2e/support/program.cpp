/*
 * Captures what a child process prints so that a test can wait for it. start() spawns the child
 * with callbacks feeding Output::add(), which cuts chunks into lines under a mutex and wakes
 * waiters; the query methods search those lines under the same mutex. The child's exit is noticed
 * only when running() or wait_exit() asks. Whichever sees it first stores the status and drains
 * the output before returning, so the last lines can still be found.
 */
#include "program.hpp"
#include "support/test_time.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace pelko::e2e {

namespace fs = std::filesystem;

fs::path pelko_executable() { return test::built_program("pelko"); }

void Program::Output::add(int stream, std::string_view chunk) {
  {
    std::lock_guard lock(mu);
    // Each stream keeps its own unfinished tail, so pieces of stdout and stderr never mix in one
    // line. If "ab", a newline and "cd" arrive together, "ab" becomes a line and "cd" waits here.
    std::string& rest = partial[stream];
    rest.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(rest.substr(start, nl - start));
    }
    rest.erase(0, start);
  }
  changed.notify_all();
}

bool Program::Output::contains(std::string_view text) const {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  // Unfinished tails count too, so text printed without a newline can be matched.
  for (const auto& rest : partial) {
    if (rest.find(text) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<Program>> Program::start(const fs::path& executable, const Profile& profile,
                                                const std::vector<std::string>& args) {
  auto out = std::make_shared<Output>();
  process::Command command(executable.string());
  command.args(args).stdin_null().new_process_group();
  profile.apply(command);
  // The callbacks share ownership of the buffer, so it lives as long as they do.
  command.stdout_to([out](std::string_view chunk) { out->add(0, chunk); });
  command.stderr_to([out](std::string_view chunk) { out->add(1, chunk); });
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(child.error());
  return std::unique_ptr<Program>(new Program(std::move(out), std::move(*child)));
}

Program::Program(std::shared_ptr<Output> output, process::Child child)
    : out_(std::move(output)), child_(std::move(child)), pid_(child_->pid()) {}

Program::~Program() = default;

void Program::drain() {
  // The streams close when the program (and every helper holding them) ends.
  (void)child_->collect_output(test::scaled(std::chrono::seconds(10)));
}

bool Program::wait_for_line(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
  while (true) {
    {
      // Waits in 100 ms slices because the child's exit does not notify; the lock is dropped
      // before running(), since add() needs it during a drain.
      std::unique_lock lock(out_->mu);
      if (out_->changed.wait_for(lock, 100ms, [&] { return out_->contains(text); })) return true;
    }
    if (!running()) {
      // The drain may have brought the line in after the last search.
      std::lock_guard lock(out_->mu);
      return out_->contains(text);
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

bool Program::has_line(std::string_view text) const {
  std::lock_guard lock(out_->mu);
  return out_->contains(text);
}

std::vector<std::string> Program::lines_with(std::string_view text) const {
  std::lock_guard lock(out_->mu);
  std::vector<std::string> found;
  // Unlike contains(), this looks at finished lines only.
  for (const auto& line : out_->lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string Program::output() const {
  std::lock_guard lock(out_->mu);
  std::string all;
  for (const auto& line : out_->lines) all += line + "\n";
  for (const auto& rest : out_->partial) all += rest;
  return all;
}

bool Program::running() {
  if (status_) return false;
  status_ = child_->try_wait();
  if (status_) drain();
  return !status_;
}

void Program::signal(int signal_number) {
  // After the status is collected the pid may belong to another process.
  if (!status_) ::kill(pid_, signal_number);
}

std::optional<process::ExitStatus> Program::wait_exit(std::chrono::milliseconds limit) {
  if (!status_) {
    status_ = child_->wait_for(test::scaled(limit));
    if (status_) drain();
  }
  return status_;
}

}  // namespace pelko::e2e
