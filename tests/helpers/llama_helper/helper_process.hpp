/*
 * Runs the helper binary as a child process and turns its output into something a test can wait
 * on. The constructor spawns the child with callbacks that fill one shared buffer under one mutex:
 * standard output is cut into queued lines, standard error is kept as one growing text. send()
 * writes a request to the child's input, and next_line() and output_ends_within() sleep on the
 * buffer's condition variable until a callback wakes them. A failed spawn or write is thrown as an
 * exception.
 */
#pragma once
// The real llama-helper as a child of the test, spoken to line by line.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process/child.hpp"

namespace pelko::testing {

class HelperProcess {
 public:
  // Starts the helper with `models_dir` as its models folder, and
  // LLAMA_IDLE_TIMEOUT set to `idle_timeout` when given, and any more
  // variables of `env`.
  explicit HelperProcess(const std::filesystem::path& models_dir, std::optional<std::string> idle_timeout = std::nullopt,
                         const std::map<std::string, std::string>& env = {}) {
    process::Command command(PELKO_LLAMA_HELPER_PATH);
    command.env("LLAMA_MODELS_DIR", models_dir.string());
    if (idle_timeout) command.env("LLAMA_IDLE_TIMEOUT", *idle_timeout);
    for (const auto& [name, value] : env) command.env(name, value);
    // The callbacks hold their own reference to the buffer instead of `this`, so it stays valid
    // for as long as a callback exists.
    auto shared = shared_;
    command.stdin_pipe()
        .stdout_to(
            [shared](std::string_view chunk) {
              std::lock_guard lock(shared->mu);
              shared->partial.append(chunk);
              // Chunks need not end at line ends. With "x" left over and "ab\ncd" arriving, "xab"
              // is queued and "cd" waits for the next chunk.
              for (std::size_t end; (end = shared->partial.find('\n')) != std::string::npos;) {
                shared->lines.push_back(shared->partial.substr(0, end));
                shared->partial.erase(0, end + 1);
              }
              shared->cv.notify_all();
            },
            [shared] {
              std::lock_guard lock(shared->mu);
              shared->ended = true;
              shared->cv.notify_all();
            })
        .stderr_to([shared](std::string_view chunk) {
          std::lock_guard lock(shared->mu);
          shared->errors.append(chunk);
        });
    auto child = process::Child::spawn(command);
    if (!child) throw std::runtime_error(child.error().long_form());
    child_.emplace(std::move(*child));
  }

  void send(const std::string& line) {
    if (auto written = child_->write_stdin(line + "\n"); !written) throw std::runtime_error(written.error().long_form());
  }

  // The next reply line, or none when nothing came within `limit` or the
  // output ended.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(shared_->mu);
    // Lines already queued are still handed out after the output has ended; `ended` merely stops
    // the wait.
    shared_->cv.wait_for(lock, limit, [&] { return !shared_->lines.empty() || shared_->ended; });
    if (shared_->lines.empty()) return std::nullopt;
    std::string line = std::move(shared_->lines.front());
    shared_->lines.pop_front();
    return line;
  }

  bool output_ends_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] { return shared_->ended; });
  }

  std::string error_output() {
    std::lock_guard lock(shared_->mu);
    return shared_->errors;
  }

  process::Child& child() { return *child_; }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string partial;
    std::deque<std::string> lines;
    std::string errors;
    bool ended = false;
  };
  // Declared before child_, so it is destroyed after it.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<process::Child> child_;
};

}  // namespace pelko::testing
