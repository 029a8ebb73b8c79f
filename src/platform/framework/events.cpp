/*
 * Keeps native listeners in two lists behind one mutex, delivers events to them, and builds the
 * scripts that serve the page's side. A PageBridge comes only from an embedded script in which
 * both placeholder names were found, so for_page can fill them in without reporting an error.
 */
#include "platform/framework/events.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace pelko::framework {

std::uint64_t EventHub::listen(std::string event, Handler handler) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  // Held by shared_ptr so that deliver can call a handler outside the lock even if it is
  // unlistened meanwhile.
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
  // Both lists draw ids from one counter, so an id matches an entry in at most one of them.
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  std::erase_if(any_entries_, [id](const AnyEntry& e) { return e.id == id; });
}

// Works on a snapshot taken under the lock: a listener added during delivery waits for the next
// event, and one removed during it may still be called once. Observers run before the listeners of
// the name.
void EventHub::deliver(const std::string& event, const Json& payload, bool from_page) const {
  std::vector<std::shared_ptr<AnyHandler>> observers;
  std::vector<std::shared_ptr<Handler>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : any_entries_) observers.push_back(e.handler);
    for (const auto& e : entries_) {
      if (!from_page && e.event == event) targets.push_back(e.handler);
    }
  }
  for (const auto& h : observers) (*h)(event, payload);
  for (const auto& h : targets) (*h)(payload);
}

namespace {

constexpr std::string_view kPageKeyName = "__PELKO_PAGE_KEY__";
constexpr std::string_view kMediaBaseName = "__PELKO_MEDIA_BASE__";

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Replaces every use of the name `name` in the script with `value` as a JSON
// string literal; how many there were.
std::size_t fill_in(std::string& script, std::string_view name, const std::string& value) {
  const std::string literal = json_text(value);
  std::size_t count = 0;
  for (std::size_t at = script.find(name); at != std::string::npos; at = script.find(name, at)) {
    const std::size_t end = at + name.size();
    // A longer identifier that merely contains the name, such as `__PELKO_PAGE_KEY__2`, is left
    // alone.
    const bool whole = (at == 0 || !identifier_char(script[at - 1])) &&
                       (end == script.size() || !identifier_char(script[end]));
    if (!whole) {
      at = end;
      continue;
    }
    script.replace(at, name.size(), literal);
    // Continues after the inserted literal, so a value that itself contains the name is not
    // replaced again without end.
    at += literal.size();
    ++count;
  }
  return count;
}

}  // namespace

Result<PageBridge> PageBridge::from_assets(const AssetTable& assets) {
  auto script = assets.get(kPageBridgeAsset);
  if (!script) return failf(ErrorKind::NotFound, "the embedded files hold no page bridge ({})", kPageBridgeAsset);
  // The check fills in a copy, since the bridge must keep its placeholders for each later page
  // load.
  std::string trial = *script;
  for (const auto name : {kPageKeyName, kMediaBaseName}) {
    if (fill_in(trial, name, "") == 0) {
      return failf(ErrorKind::InvalidData, "the page bridge ({}) does not use {}", kPageBridgeAsset, name);
    }
  }
  return PageBridge(std::move(*script));
}

std::string PageBridge::for_page(const std::string& page_key, const std::string& media_base) const {
  std::string script = script_;
  fill_in(script, kPageKeyName, page_key);
  fill_in(script, kMediaBaseName, media_base);
  return script;
}

std::string new_page_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 16 are filled.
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
    // High half first: 0x3f gives "3f", and 16 bytes give 32 digits.
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  return key;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string page_event_script(const std::string& event, const Json& payload) {
  // The guard makes the script do nothing in a page without the bridge. Event and payload are
  // inserted as JSON, which JavaScript reads as literals.
  return "window.__PELKO__ && window.__PELKO__.__dispatch(" + json_text(event) + ", " + json_text(payload) + ");";
}

}  // namespace pelko::framework
