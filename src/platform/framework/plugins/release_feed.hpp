#pragma once
// The release feed: one JSON document naming the newest release.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../pelko-1.2.0-linux-x86_64.tar.gz",
//                                   "signature": "<the .minisig file, or its Base64>",
//                                   "size": 81234567}}}
//
// A feed may give one `url`, `signature` and `size` at the top level instead
// of `platforms`. `notes`, `pub_date` and `size` (the package's length in
// bytes) may be absent; the download is bounded by the size when it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::framework::plugins {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
  std::optional<std::uint64_t> size;
};

// This machine's key in a feed's `platforms` ("linux-x86_64").
std::string_view release_platform();

// The release for `platform`; InvalidData when the feed lacks a version, has
// neither an entry for the platform nor a top-level url and signature, or
// gives a size that is not a whole number of bytes.
Result<Release> read_release_feed(const nlohmann::json& feed, std::string_view platform = release_platform());

// Compares two versions by semantic-versioning precedence ("v" prefix and
// build metadata ignored; a pre-release orders before its release): negative,
// zero or positive. nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace pelko::framework::plugins
