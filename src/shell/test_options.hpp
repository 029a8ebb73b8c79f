#pragma once
// The options of a test launch, read by one reader for both programs:
// `pelko-invoke` always takes them, `pelko` only together with --automation
// (the launch a WebDriver session makes; see automation_requested). Each one
// changes something a user's data depends on: which model files are trusted,
// where provider keys and analytics events are sent, how much audio a kill
// can lose. A normal launch of `pelko` therefore refuses them, rather than
// ignoring them, so that a test that forgot --automation fails loudly.
//
//   --whisper-manifest FILE      {"tiny": {"size": N, "sha256": "hex", "url"?: "..."}}
//   --parakeet-manifest FILE     {"<model>": {"<file>": {"size": N, "sha256": "hex", "url"?: "..."}}}
//   --builtin-ai-manifest FILE   the Whisper form, for the built-in models
//   --diarization-manifest FILE  diarization::read_catalogue's form
//   --proc-root DIR              memory and processor figures from DIR/meminfo and DIR/stat
//   --provider-host NAME=URL     a hosted provider's stand-in (plain-HTTP loopback with a port)
//   --analytics-host URL         the analytics ingestion stand-in (the same kind of address)
//   --checkpoint-interval-ms MS  audio a checkpoint holds (positive)
//   --summary-time-limit-ms MS   the longest a summary run may take (positive)
//   --ffmpeg PATH                the FFmpeg recordings use (no executable there: none)
//
// Reading has no effect of its own: a malformed option (a missing value, an
// unreadable or malformed file, an address off this machine) fails the whole
// read before anything starts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builtin_ai/catalogue.hpp"
#include "diarization/models.hpp"
#include "parakeet_engine/catalog.hpp"
#include "platform/base/result.hpp"
#include "whisper_engine/catalog.hpp"

namespace pelko {
struct StartOptions;
}

namespace pelko::shell {

// A hosted language-model provider's name as the option gives it
// ("openai", "groq", "anthropic", "openrouter") and its stand-in's address.
struct ProviderStandIn {
  std::string provider;
  std::string base_url;
};

// What the options asked for; unset: the launch's own value stays.
struct TestOptions {
  std::optional<std::filesystem::path> proc_root;
  std::optional<whisper_engine::ManifestOverrides> whisper_manifest;
  std::optional<parakeet_engine::ParakeetManifestOverride> parakeet_manifest;
  std::optional<builtin_ai::BuiltinModelOverrides> builtin_manifest;
  std::optional<diarization::Catalogue> diarization_catalogue;
  std::vector<ProviderStandIn> provider_hosts;
  std::optional<std::string> analytics_host;
  std::optional<std::chrono::milliseconds> checkpoint_interval;
  std::optional<std::chrono::milliseconds> summary_time_limit;
  std::optional<std::filesystem::path> ffmpeg;
};

struct TestArguments {
  TestOptions options;
  // The test options given, as written ("--whisper-manifest"), in order.
  std::vector<std::string> given;
  // Every other argument, in order.
  std::vector<std::string> rest;
};

// The test options among a program's arguments (argv[0] skipped), as
// written, in order, without reading their values or the files they name.
std::vector<std::string> test_options_among(int argc, const char* const* argv);

// Reads the test options out of a program's arguments (argv[0] is skipped).
// Errors (InvalidData), each naming the option or file: "--whisper-manifest
// needs a file", "cannot read FILE", "FILE: not a JSON object", "FILE: entry
// tiny needs a size and a sha256", "--provider-host x=y: unknown provider",
// "--checkpoint-interval-ms needs a positive whole number", "a stand-in for
// openai must be a plain-HTTP loopback address with a port", ...
Result<TestArguments> read_test_arguments(int argc, const char* const* argv);

// Puts what the options asked for into `start`, the named hosted providers'
// stand-ins among it.
Status apply_test_options(const TestOptions& options, StartOptions& start);

// What `pelko` says when it is given test options without --automation.
std::string refusal_without_automation(const std::vector<std::string>& given);

// The options' lines of a program's usage text.
extern const char* const kTestOptionsUsage;

}  // namespace pelko::shell
