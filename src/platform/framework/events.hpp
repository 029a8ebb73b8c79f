#pragma once
// Native listeners of named events, the page-side half of the bridge, and the
// script that hands an event to the page's listeners.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/wire.hpp"

#include "platform/base/result.hpp"
#include "platform/framework/assets.hpp"

namespace pelko::framework {

class EventHub {
 public:
  using Handler = std::function<void(const Json&)>;
  using AnyHandler = std::function<void(const std::string& event, const Json&)>;

  std::uint64_t listen(std::string event, Handler handler);
  // Hears every event the pages hear, whatever its name (it stands in for a
  // page: pelko-invoke prints them); unlisten with the returned id.
  std::uint64_t listen_all(AnyHandler handler);
  void unlisten(std::uint64_t id);
  // Calls every listener of `event` on the calling thread (outside the lock, so
  // a listener may emit, listen or unlisten). An event a page emitted
  // (`from_page`) reaches only the listeners of listen_all, never a native
  // listener of its name: a page must not speak for the native side.
  void deliver(const std::string& event, const Json& payload, bool from_page = false) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<Handler> handler;
  };
  struct AnyEntry {
    std::uint64_t id;
    std::shared_ptr<AnyHandler> handler;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<AnyEntry> any_entries_;
  std::uint64_t next_id_ = 1;
};

// Where the page-side half of the bridge lies among the embedded files: a
// script built from frontend/page-bridge with the interface, embedded as the
// shell's own file (no URL reaches it and no page's policy admits it).
inline constexpr std::string_view kPageBridgeAsset = "page-bridge.js";

// The page-side half of the bridge, injected into the top frame of every page
// before its own scripts: window.__PELKO__ with invoke, listen, emit and
// mediaUrl. Every message carries the key of its page load, held only in the
// bridge's closure: no property of the page or of another frame exposes it. A
// call's message is {"cmd", "args", "key"} with the arguments as JSON text of
// their own, read strictly by the dispatch.
class PageBridge {
 public:
  // The script embedded at kPageBridgeAsset. Errors when there is none, or
  // when it does not use the two names for_page puts values in place of
  // (__PELKO_PAGE_KEY__ and __PELKO_MEDIA_BASE__).
  static Result<PageBridge> from_assets(const AssetTable& assets);

  // The script for one page load, with every use of the two names replaced by
  // a string literal: `page_key`, and `media_base`, the address mediaUrl(path)
  // puts before the percent-encoded path (the address of a recording for an
  // audio or video element); with none mediaUrl gives null.
  std::string for_page(const std::string& page_key, const std::string& media_base = {}) const;

 private:
  explicit PageBridge(std::string script) : script_(std::move(script)) {}
  std::string script_;
};
// A fresh random page key (32 hexadecimal digits).
std::string new_page_key();
// Script that hands one event to the page's listeners.
std::string page_event_script(const std::string& event, const Json& payload);
// JSON text that never throws on invalid UTF-8 (replaced).
std::string json_text(const Json& value);

}  // namespace pelko::framework
