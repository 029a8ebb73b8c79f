#include "platform/framework/events.hpp"

#include <algorithm>

namespace pelko::framework {

std::uint64_t EventHub::listen(std::string event, Handler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  entries_.push_back(Entry{id, std::move(event), std::make_shared<Handler>(std::move(handler))});
  return id;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void EventHub::deliver(const std::string& event, const nlohmann::json& payload) const {
  std::vector<std::shared_ptr<Handler>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.event == event) targets.push_back(e.handler);
    }
  }
  for (const auto& h : targets) (*h)(payload);
}

const std::string& bridge_script() {
  static const std::string script = R"JS((() => {
  if (window.__PELKO__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pelko;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the IPC channel is not available');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return Promise.resolve(() => { listeners.delete(id); });
  };
  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  const dispatch = (event, payload) => {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__PELKO__', {
    value: Object.freeze({ invoke, listen, emit, __dispatch: dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
  return script;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string page_event_script(const std::string& event, const nlohmann::json& payload) {
  return "window.__PELKO__ && window.__PELKO__.__dispatch(" + json_text(event) + ", " + json_text(payload) + ");";
}

}  // namespace pelko::framework
