/*
 * Reads a release feed into a Release for one platform and orders version strings by
 * semantic-version precedence. parse() is the shared gate: read_release_feed() uses it to refuse a
 * feed whose version could not be compared later, and compare_versions() uses it on both sides.
 * Errors in the feed come back as InvalidData, while versions that cannot be parsed compare as
 * nullopt.
 */
#include "platform/framework/plugins/release_feed.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace pelko::framework::plugins {
namespace {

struct Version {
  std::vector<std::uint64_t> core;  // major, minor, patch
  std::vector<std::string> pre;     // pre-release identifiers
};

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and empty text gives one empty piece.
// parse() relies on this to refuse stray dots. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The whole text must be digits that fit 64 bits: "12a", "-1" and an overflowing number all give
// nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Version> parse(std::string_view s) {
  if (s.starts_with('v') || s.starts_with('V')) s.remove_prefix(1);
  // Build metadata goes first, because it may hold a dash: "1.2.3+a-b" has no pre-release part.
  s = s.substr(0, s.find('+'));
  Version v;
  const auto dash = s.find('-');
  // Only the first dash separates: "1.0.0-rc-1.2" has the pre-release identifiers "rc-1" and "2".
  if (dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto p : parts) {
    auto n = number(p);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const auto na = number(a);
  const auto nb = number(b);
  // Compared as numbers, so rc.2 comes before rc.10; as text it would come after.
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers order before alphanumeric ones
  if (nb) return 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::optional<std::string> optional_text(const nlohmann::json& feed, const char* key) {
  if (!feed.contains(key) || !feed[key].is_string()) return std::nullopt;
  return feed[key].get<std::string>();
}

}  // namespace

std::string_view release_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse(a);
  const auto vb = parse(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  // With equal cores, a version without a pre-release part is the newer: 1.0.0 ranks above
  // 1.0.0-rc.1.
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: 1.0.0-alpha ranks below
  // 1.0.0-alpha.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<Release> read_release_feed(const nlohmann::json& feed, std::string_view platform) {
  if (!feed.is_object()) return fail("the release feed is not a JSON object", ErrorKind::InvalidData);
  Release release;
  auto version = optional_text(feed, "version");
  if (!version || !parse(*version)) return fail("the release feed names no valid version", ErrorKind::InvalidData);
  release.version = *version;
  release.notes = optional_text(feed, "notes");
  release.date = optional_text(feed, "pub_date");

  // Points into `feed`, either at the platform's entry or at the feed itself, and owns nothing.
  const nlohmann::json* source = nullptr;
  // Once a "platforms" object exists, a top-level url is not consulted, even when this platform
  // has no entry.
  if (feed.contains("platforms") && feed["platforms"].is_object()) {
    const auto& platforms = feed["platforms"];
    if (auto it = platforms.find(std::string(platform)); it != platforms.end() && it->is_object()) source = &*it;
  } else if (feed.contains("url")) {
    source = &feed;
  }
  if (source == nullptr) {
    return failf(ErrorKind::InvalidData, "the release feed offers no package for {}", platform);
  }
  auto url = optional_text(*source, "url");
  auto signature = optional_text(*source, "signature");
  if (!url || !signature || url->empty() || signature->empty()) {
    return failf(ErrorKind::InvalidData, "the release feed's package for {} lacks its url or signature", platform);
  }
  release.url = *url;
  release.signature = *signature;
  if (auto it = source->find("size"); it != source->end()) {
    // An absent size is accepted, but one that is present must be a non-negative integer: -1, 1.5,
    // "10" and null are refused.
    if (!it->is_number_unsigned()) {
      return failf(ErrorKind::InvalidData, "the release feed's package for {} gives no valid size", platform);
    }
    release.size = it->get<std::uint64_t>();
  }
  return release;
}

}  // namespace pelko::framework::plugins
