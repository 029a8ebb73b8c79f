/*
 * Records what code under test asks of a window and an application, and answers from memory.
 * Window calls pass through one recording step that also decides whether they succeed, and
 * visibility changes only after a success. Events sent by the application are stored and then
 * handed to matching listeners, while work for the main thread runs at once or waits in a queue
 * that the test empties. Each object guards its records with its own mutex; listeners, hooks and
 * main-thread work run without it, so they may call back in.
 */
#include "support/fake_app.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pelko::test {

FakeWindow::FakeWindow(std::string label, bool visible) : label_(std::move(label)), visible_(visible) {}

// Takes mu_ itself and releases it on return, so callers must not hold it; show() and hide() lock
// again afterwards to update visible_.
Status FakeWindow::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (!failure_.empty()) return fail(failure_);
  return {};
}

Status FakeWindow::show() {
  auto r = record("show");
  if (r) {
    std::lock_guard lock(mu_);
    visible_ = true;
  }
  return r;
}

Status FakeWindow::hide() {
  auto r = record("hide");
  if (r) {
    std::lock_guard lock(mu_);
    visible_ = false;
  }
  return r;
}

Status FakeWindow::minimize() { return record("minimize"); }
Status FakeWindow::unminimize() { return record("unminimize"); }
Status FakeWindow::set_focus() { return record("set_focus"); }
Status FakeWindow::eval(const std::string& script) { return record("eval:" + script); }
Status FakeWindow::navigate(const std::string& path) { return record("navigate:" + path); }
// The text is left out of the record, so calls() can confirm only the title.
Status FakeWindow::show_notice(const std::string& title, const std::string&) { return record("notice:" + title); }

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeWindow::fail_with(std::string message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

FakeApp::FakeApp(FakeAppOptions options, std::shared_ptr<runtime::Runtime> runtime)
    : options_(std::move(options)), runtime_(std::move(runtime)) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string and holds
  // the real folder name afterwards.
  std::string pattern = (base / "pelko-fake-app-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  for (const char* sub : {"data", "config", "resources"}) std::filesystem::create_directories(root_ / sub);
}

FakeApp::~FakeApp() {
  if (!options_.keep_folders) {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::shared_ptr<framework::Window> FakeApp::window(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, bool visible) {
  auto w = std::make_shared<FakeWindow>(label, visible);
  std::lock_guard lock(mu_);
  // Adding a label again replaces the window in the map; whoever holds the earlier one keeps it
  // alive.
  windows_[label] = w;
  return w;
}

void FakeApp::emit(const std::string& event, const framework::Json& payload) {
  {
    std::lock_guard lock(mu_);
    emitted_.push_back({event, payload});
  }
  deliver(event, payload);
}

void FakeApp::raise(const std::string& event, const framework::Json& payload) { deliver(event, payload); }

void FakeApp::deliver(const std::string& event, const framework::Json& payload) {
  // Handlers are copied under the lock and called after it, so one may call listen, unlisten or
  // emit. A handler removed in the meantime still gets this event. The map is ordered by id, so
  // they run in order of registration.
  std::vector<std::function<void(const framework::Json&)>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) {
      if (l.event == event) handlers.push_back(l.handler);
    }
  }
  for (const auto& h : handlers) h(payload);
}

std::uint64_t FakeApp::listen(const std::string& event, std::function<void(const framework::Json&)> handler) {
  std::lock_guard lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, Listener{event, std::move(handler)});
  return id;
}

void FakeApp::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void FakeApp::run_on_main(std::function<void()> f) {
  // Counts requests in both modes, so queued work is included even if it is later dropped.
  ++main_calls_;
  if (options_.inline_main) {
    f();
    return;
  }
  std::lock_guard lock(mu_);
  main_queue_.push_back(std::move(f));
}

std::size_t FakeApp::run_main_tasks() {
  std::size_t ran = 0;
  for (;;) {
    // Taking the whole queue lets tasks queue more work without deadlock. If two tasks are queued
    // and the first adds a third, the batches are 2, 1 and 0, and the result is 3.
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(main_queue_);
    }
    if (batch.empty()) return ran;
    for (auto& f : batch) f();
    ran += batch.size();
  }
}

std::size_t FakeApp::drop_main_tasks() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(main_queue_);
  }
  return dropped.size();  // destroyed here, outside the lock
}

void FakeApp::exit(int code) {
  // The hook is copied so that it can run unlocked, where it may read exit_requests() or replace
  // itself.
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
    hook = exit_hook_;
  }
  if (hook) hook(code);
}

void FakeApp::restart() {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mu_);
    ++restarts_;
    hook = exit_hook_;
  }
  if (hook) hook(-1);
}

std::vector<EmittedEvent> FakeApp::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<framework::Json> FakeApp::emitted(const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<framework::Json> out;
  for (const auto& e : emitted_) {
    if (e.event == event) out.push_back(e.payload);
  }
  return out;
}

std::vector<int> FakeApp::exit_requests() const {
  std::lock_guard lock(mu_);
  return exits_;
}

int FakeApp::restart_requests() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

void FakeApp::on_exit_request(std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  exit_hook_ = std::move(hook);
}

}  // namespace pelko::test
