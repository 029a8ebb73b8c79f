#pragma once
// One call of the page into the native side: a command name, a JSON object of
// arguments and a responder that answers exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace pelko::framework {

class App;

// Answers one call. The first answer wins; later ones are ignored. A responder
// dropped without an answer rejects the call so the page's promise settles.
class Responder {
 public:
  using Sink = std::function<void(bool ok, const nlohmann::json& value)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder() {
    if (!answered_.exchange(true) && sink_) sink_(false, "command dropped without an answer");
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const nlohmann::json& value) { answer(true, value); }
  void reject(const std::string& message) { answer(false, message); }
  bool answered() const { return answered_; }

 private:
  void answer(bool ok, const nlohmann::json& value) {
    if (answered_.exchange(true)) return;
    if (sink_) sink_(ok, value);
  }
  std::atomic<bool> answered_{false};
  Sink sink_;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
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
