#pragma once
// The running application as commands, tasks and handlers see it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/base/result.hpp"
#include "platform/framework/state.hpp"
#include "platform/framework/wire.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::framework {

// A native window with a web view. Every method may be called from any thread;
// the work is marshalled to the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual bool is_visible() const = 0;
  // Runs script in the page (fire and forget).
  virtual Status eval(const std::string& script) = 0;
  // Loads a path of our own origin, such as "/settings"; after a notice, the
  // window's own title comes back with it.
  virtual Status navigate(const std::string& path) = 0;
  // Shows `text` as a plain notice in place of the page (nothing of the page
  // runs meanwhile) and `title` as the window's title, until navigate().
  virtual Status show_notice(const std::string& title, const std::string& text) = 0;
};

struct AppInfo {
  std::string identifier = "com.dovrane.pelko";
  std::string product_name = "Pelko";
  std::string version = "0.1.0";
};

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;
  virtual const AppInfo& info() const = 0;
  virtual StateRegistry& state() = 0;
  virtual runtime::Runtime& runtime() = 0;
  // A window by label, or null.
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // Sends an event to every page that listens for it.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // A payload is built as Json: a plain nlohmann::json has lost the order of
  // its keys (see Responder::resolve).
  template <class T>
    requires std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>
  void emit(const std::string&, T&&) = delete;
  // Listens for events raised by the page or the back end; returns an id. The
  // handler runs on the emitting thread (the main thread for page events).
  virtual std::uint64_t listen(const std::string& event, std::function<void(const Json&)> handler) = 0;
  virtual void unlisten(std::uint64_t id) = 0;
  // Runs `f` on the main (event-loop) thread.
  virtual void run_on_main(std::function<void()> f) = 0;
  // Asks the event loop to end: the exit event and its clean-up run, then the
  // process ends with `code`.
  virtual void exit(int code) = 0;
  // Like exit, then starts the program again.
  virtual void restart() = 0;
  // The per-user data and config folders of this application.
  virtual std::filesystem::path data_dir() const = 0;
  virtual std::filesystem::path config_dir() const = 0;
  virtual std::filesystem::path resource_dir() const = 0;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace pelko::framework
