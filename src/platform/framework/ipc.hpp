#pragma once
// One call of the page into the native side: a command name, a JSON object of
// arguments and a responder that answers exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/framework/wire.hpp"

namespace pelko::framework {

class App;

// Answers one call. The first answer wins; later ones are ignored. A responder
// dropped without an answer rejects the call so the page's promise settles.
class Responder {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder() {
    if (!answered_.exchange(true) && sink_) sink_(false, "command dropped without an answer");
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const Json& value) { answer(true, value); }
  // A plain nlohmann::json holds its keys sorted, not as its writer gave
  // them: a reply is built as Json, or converted where it leaves the
  // subsystem that keeps plain JSON.
  template <class T>
    requires std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>
  void resolve(T&&) = delete;
  void reject(const std::string& message) { answer(false, message); }
  bool answered() const { return answered_; }

 private:
  void answer(bool ok, const Json& value) {
    if (answered_.exchange(true)) return;
    if (sink_) sink_(ok, value);
  }
  std::atomic<bool> answered_{false};
  Sink sink_;
};

struct Invocation {
  std::string command;
  Json args = Json::object();
  // The arguments as the caller wrote them, when it sent text (the page
  // does): the dispatch reads them with the strict reader into `args` before
  // anything runs, and refuses the call when a key is given twice, naming it.
  std::optional<std::string> args_text;
  // The page sent raw bytes instead of a JSON object (our page never does).
  bool bytes_payload = false;
  std::string window_label = "main";
  std::shared_ptr<Responder> responder;
  std::shared_ptr<App> app;
};

// The application's dispatcher: true when it took the call (answered or handed
// to a task that will answer); false when the name is unknown.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace pelko::framework
