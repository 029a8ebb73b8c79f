#pragma once
// A stand-in for the running application, for tests of code that talks to
// framework::App: a real state registry and runtime, events recorded (and
// delivered to back-end listeners), run_on_main running the work at once on
// the calling thread (or queued until the test runs it), exit and restart
// requests recorded, and data, config and resource folders in a fresh
// temporary folder removed with the app.
//
//   auto app = pelko::test::FakeApp::create();
//   app->add_window("main");
//   ... code under test ...
//   EXPECT_EQ(app->emitted("recording-started").size(), 1u);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/app.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::test {

// A window that records what it was asked to do.
class FakeWindow : public framework::Window {
 public:
  explicit FakeWindow(std::string label, bool visible = true);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  bool is_visible() const override;
  Status eval(const std::string& script) override;
  Status navigate(const std::string& path) override;
  Status show_notice(const std::string& title, const std::string& text) override;

  // Calls in order: "show", "hide", "minimize", "unminimize", "set_focus",
  // "eval:<script>", "navigate:<path>", "notice:<title>" (failed calls included).
  std::vector<std::string> calls() const;
  // Every later call fails with this message; empty: calls succeed again.
  void fail_with(std::string message);

 private:
  Status record(std::string call);
  const std::string label_;
  mutable std::mutex mu_;
  bool visible_;
  std::string failure_;
  std::vector<std::string> calls_;
};

struct EmittedEvent {
  std::string event;
  framework::Json payload;
};

struct FakeAppOptions {
  framework::AppInfo info;
  runtime::Runtime::Options runtime_options;
  // Keep the temporary folder after the app is gone (to look at it).
  bool keep_folders = false;
  // run_on_main runs the work at once on the calling thread; when false it
  // queues it for run_main_tasks() (the test's thread then plays the main
  // thread).
  bool inline_main = true;
};

class FakeApp : public framework::App {
 public:
  // Defined here so that a test binary's own objects pull in the runtime.
  static std::shared_ptr<FakeApp> create(FakeAppOptions options = {}) {
    auto rt = runtime::Runtime::create(options.runtime_options);
    return std::make_shared<FakeApp>(std::move(options), std::move(rt));
  }

  FakeApp(FakeAppOptions options, std::shared_ptr<runtime::Runtime> runtime);
  ~FakeApp() override;

  const framework::AppInfo& info() const override { return options_.info; }
  framework::StateRegistry& state() override { return state_; }
  runtime::Runtime& runtime() override { return *runtime_; }
  std::shared_ptr<framework::Window> window(const std::string& label) override;
  void emit(const std::string& event, const framework::Json& payload) override;
  std::uint64_t listen(const std::string& event, std::function<void(const framework::Json&)> handler) override;
  void unlisten(std::uint64_t id) override;
  void run_on_main(std::function<void()> f) override;
  void exit(int code) override;
  void restart() override;
  std::filesystem::path data_dir() const override { return root_ / "data"; }
  std::filesystem::path config_dir() const override { return root_ / "config"; }
  std::filesystem::path resource_dir() const override { return root_ / "resources"; }

  // --- for tests ---
  std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = true);
  // Delivers an event to the back-end listeners as if the page raised it
  // (not recorded as emitted).
  void raise(const std::string& event, const framework::Json& payload);
  std::vector<EmittedEvent> emitted() const;
  std::vector<framework::Json> emitted(const std::string& event) const;
  std::vector<int> exit_requests() const;
  int restart_requests() const;
  int main_thread_calls() const { return main_calls_; }
  // With inline_main off: runs the queued work, including work queued while
  // it runs, and returns how much ran; drop_main_tasks() discards it instead.
  std::size_t run_main_tasks();
  std::size_t drop_main_tasks();
  // Called after an exit or restart request was recorded (restart: -1).
  void on_exit_request(std::function<void(int code)> hook);
  const std::filesystem::path& root_dir() const { return root_; }
  std::shared_ptr<runtime::Runtime> runtime_handle() const { return runtime_; }

 private:
  struct Listener {
    std::string event;
    std::function<void(const framework::Json&)> handler;
  };
  void deliver(const std::string& event, const framework::Json& payload);

  FakeAppOptions options_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::filesystem::path root_;
  framework::StateRegistry state_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  std::vector<int> exits_;
  int restarts_ = 0;
  std::function<void(int)> exit_hook_;
  std::atomic<int> main_calls_{0};
  std::vector<std::function<void()>> main_queue_;
};

}  // namespace pelko::test
