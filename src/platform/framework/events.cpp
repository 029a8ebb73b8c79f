#include "platform/framework/events.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace pelko::framework {

std::uint64_t EventHub::listen(std::string event, Handler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  entries_.push_back(Entry{id, std::move(event), std::make_shared<Handler>(std::move(handler))});
  return id;
}

std::uint64_t EventHub::listen_all(AnyHandler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  any_entries_.push_back(AnyEntry{id, std::make_shared<AnyHandler>(std::move(handler))});
  return id;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  std::erase_if(any_entries_, [id](const AnyEntry& e) { return e.id == id; });
}

void EventHub::deliver(const std::string& event, const Json& payload) const {
  std::vector<std::shared_ptr<AnyHandler>> observers;
  std::vector<std::shared_ptr<Handler>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : any_entries_) observers.push_back(e.handler);
    for (const auto& e : entries_) {
      if (e.event == event) targets.push_back(e.handler);
    }
  }
  for (const auto& h : observers) (*h)(event, payload);
  for (const auto& h : targets) (*h)(payload);
}

std::string bridge_script(const std::string& page_key, const std::string& media_base) {
  static const std::string script = R"JS(((key, mediaBase) => {
  if (window.__PELKO__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.pelko;
  const listeners = new Map();
  // Events that found no listener are kept for a while and handed to the first
  // listener of their name, so a page that is still starting misses nothing.
  const backlog = [];
  const BACKLOG_LIMIT = 64;
  const BACKLOG_MS = 30000;
  let nextId = 1;
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the IPC channel is not available');
    let message;
    try {
      // The arguments travel as JSON text of their own: the native side reads
      // that text with its strict reader, not a value already parsed with the message.
      const text = JSON.stringify(args === undefined || args === null ? {} : args);
      message = JSON.stringify({ cmd: String(cmd), args: text, key });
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
    const name = String(event);
    listeners.set(id, { event: name, handler });
    const now = Date.now();
    const missed = [];
    for (let i = backlog.length - 1; i >= 0; i--) {
      const e = backlog[i];
      if (now - e.time > BACKLOG_MS) { backlog.splice(i, 1); continue; }
      if (e.event === name) { missed.unshift(e); backlog.splice(i, 1); }
    }
    if (missed.length) {
      setTimeout(() => {
        for (const e of missed) {
          if (!listeners.has(id)) return;
          try { handler({ event: name, id, payload: e.payload }); } catch (err) { console.error(err); }
        }
      }, 0);
    }
    return Promise.resolve(() => { listeners.delete(id); });
  };
  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  const dispatch = (event, payload) => {
    let heard = false;
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      heard = true;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
    if (!heard) {
      backlog.push({ event, payload, time: Date.now() });
      if (backlog.length > BACKLOG_LIMIT) backlog.shift();
    }
  };
  // Recordings play from the loopback media server: the web view's media
  // player cannot read the application's own URL schemes.
  const mediaUrl = (path) => (mediaBase ? mediaBase + encodeURIComponent(String(path)) : null);
  Object.defineProperty(window, '__PELKO__', {
    value: Object.freeze({ invoke, listen, emit, mediaUrl, __dispatch: dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
})()JS";
  // The key is hexadecimal, so it needs no quoting beyond the two quotes.
  return script + "\"" + page_key + "\", " + json_text(media_base) + ");\n";
}

std::string new_page_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no page could be trusted; this never happens on a
      // kernel that runs the application at all.
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  return key;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string page_event_script(const std::string& event, const Json& payload) {
  return "window.__PELKO__ && window.__PELKO__.__dispatch(" + json_text(event) + ", " + json_text(payload) + ");";
}

}  // namespace pelko::framework
