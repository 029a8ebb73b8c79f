#pragma once
// The twelve Whisper models the application knows, and the pinned manifest
// that gives each file's download address, exact size and SHA-256 digest.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelko::whisper_engine {

struct WhisperCatalogEntry {
  std::string_view name;       // the key used everywhere
  std::string_view file_name;  // "ggml-" + name + ".bin"
  std::string_view accuracy;
  std::string_view speed;
  uint32_t size_mb;            // approximate size shown to the user (MiB)
  std::string_view description;
};

// The catalogue in its fixed order, which is the order of every model list.
std::span<const WhisperCatalogEntry> whisper_model_catalog();

// The pinned revision of the published ggml model files.
inline constexpr std::string_view WHISPER_MODEL_REVISION = "5359861c739e955e79d9a303bcbc70fb988958b1";

struct TrustedWhisperModel {
  std::string url;
  uint64_t size = 0;   // exact size in bytes
  std::string sha256;  // 64 lowercase hexadecimal characters
};

// Entries that stand in for the pinned ones of the named catalogue models, for
// tests and the test tool only (the application trusts the pinned manifest):
// a random-weight model of the real shape can stand in for a published one,
// downloaded, when `url` is given, from a local test server. Names outside the
// catalogue are ignored; the others keep their pinned values.
struct ManifestOverride {
  uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> url;
};
using ManifestOverrides = std::map<std::string, ManifestOverride, std::less<>>;

// The manifest entry of a catalogue name (exact, case-sensitive), with its
// entry in `overrides` over the pinned one; nothing for any other name.
std::optional<TrustedWhisperModel> trusted_whisper_model(std::string_view name, const ManifestOverrides& overrides = {});

}  // namespace pelko::whisper_engine
