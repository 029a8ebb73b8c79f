#include "shell/test_options.hpp"

#include <charconv>
#include <fstream>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "llm/provider_hosts.hpp"
#include "shell/start_options.hpp"

namespace pelko::shell {
namespace {

// One model file of a test manifest.
struct ManifestEntry {
  // Zero is only the default: read_manifest accepts no entry without an unsigned size.
  std::uint64_t size = 0;
  std::string sha256;
  // Unset when the entry gives no url, which per the usage text keeps the pinned download address.
  std::optional<std::string> url;
};

std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::InvalidData); }

// Parses the file without exceptions, so every failure comes back as an InvalidData error that
// names the path.
Result<nlohmann::json> read_json_object(const std::string& path) {
  std::ifstream in(path);
  if (!in) return invalid(fmt::format("cannot read {}", path));
  // The last argument turns parse exceptions off: malformed text then yields a discarded value,
  // which is not an object either, so the one check below covers both bad syntax and a wrong
  // top-level type such as [1, 2].
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return invalid(fmt::format("{}: not a JSON object", path));
  return json;
}

// {"name": {"size": N, "sha256": "hex", "url": "..."}}: the form of the
// Whisper and the built-in models' manifests.
Result<std::map<std::string, ManifestEntry>> read_manifest(const std::string& path) {
  auto json = read_json_object(path);
  if (!json) return std::unexpected(json.error());
  std::map<std::string, ManifestEntry> out;
  // One bad entry fails the whole file, so a caller never gets a partly read manifest. Keys other
  // than the three known ones are ignored.
  for (const auto& [name, entry] : json->items()) {
    // The order matters: contains() must come before operator[], which does not report a missing
    // key as an error. is_number_unsigned() turns away -1, 12.0 and "12", so the later conversion
    // to uint64_t cannot wrap or truncate.
    if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_unsigned() || !entry.contains("sha256") ||
        !entry["sha256"].is_string()) {
      return invalid(fmt::format("{}: entry {} needs a size and a sha256", path, name));
    }
    if (entry.contains("url") && !entry["url"].is_string()) {
      return invalid(fmt::format("{}: the url of entry {} must be a string", path, name));
    }
    // The nullopt has to be chosen explicitly, because an absent url must stay distinct from an
    // empty one.
    out[name] = {entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>(),
                 entry.contains("url") ? std::optional<std::string>(entry["url"].get<std::string>()) : std::nullopt};
  }
  return out;
}

// Shares read_manifest with the built-in models and only converts the result to the Whisper
// engine's own type. An empty object {} is valid and gives an override set without entries.
Result<whisper_engine::ManifestOverrides> read_whisper_manifest(const std::string& path) {
  auto entries = read_manifest(path);
  if (!entries) return std::unexpected(entries.error());
  whisper_engine::ManifestOverrides out;
  // The binding is a non-const reference so that the strings are really moved; the map is local
  // and not used again.
  for (auto& [name, e] : *entries) out[name] = {e.size, std::move(e.sha256), std::move(e.url)};
  return out;
}

// Same steps as read_whisper_manifest; only the target type differs.
Result<builtin_ai::BuiltinModelOverrides> read_builtin_manifest(const std::string& path) {
  auto entries = read_manifest(path);
  if (!entries) return std::unexpected(entries.error());
  builtin_ai::BuiltinModelOverrides out;
  for (auto& [name, e] : *entries) out[name] = {e.size, std::move(e.sha256), std::move(e.url)};
  return out;
}

// {"model": {"file": {"size": N, "sha256": "hex", "url": "..."}}}.
Result<parakeet_engine::ParakeetManifestOverride> read_parakeet_manifest(const std::string& path) {
  auto json = read_json_object(path);
  if (!json) return std::unexpected(json.error());
  parakeet_engine::ParakeetManifestOverride out;
  // Two levels here: the outer key is a model, the inner one a file of that model. A model with an
  // empty object passes the check but adds nothing to the result, since out[model] is first
  // touched inside the inner loop.
  for (const auto& [model, files] : json->items()) {
    if (!files.is_object()) return invalid(fmt::format("{}: model {} needs an object of files", path, model));
    for (const auto& [file, entry] : files.items()) {
      // The same type rules as in read_manifest, with the url check folded into the one condition
      // and so into the one error message.
      if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_unsigned() ||
          !entry.contains("sha256") || !entry["sha256"].is_string() ||
          (entry.contains("url") && !entry["url"].is_string())) {
        return invalid(fmt::format("{}: file {} of {} needs a size and a sha256 (and a text url)", path, file, model));
      }
      // Creates the model's and the file's entries on first use. The fields are then assigned one
      // by one, so url keeps its default when the entry has none.
      auto& o = out[model][file];
      o.size = entry["size"].get<std::uint64_t>();
      o.sha256 = entry["sha256"].get<std::string>();
      if (entry.contains("url")) o.url = entry["url"].get<std::string>();
    }
  }
  return out;
}

// A whole number of milliseconds above zero ("250"); none for anything else.
std::optional<std::chrono::milliseconds> positive_milliseconds(std::string_view text) {
  long long ms = 0;
  // from_chars skips no leading spaces and takes no plus sign, and it reports overflow through ec.
  // Comparing end with the end of the text rejects trailing characters: for "250ms" it stops after
  // the 0 with ms = 250, and the leftover "ms" makes the result none. "0" and "-5" parse but fail
  // the test for being above zero.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Reads the option `name` with its `value` into `options`; false when `name`
// is not a test option.
Result<bool> read_option(const std::string& name, const char* value, TestOptions& options) {
  // Builds the missing-value error for the current option, for example "--ffmpeg needs a path". A
  // null value means the option was the last argument.
  const auto needs = [&](const char* what) { return invalid(fmt::format("{} needs {}", name, what)); };
  if (name == "--whisper-manifest") {
    if (value == nullptr) return needs("a file");
    auto read = read_whisper_manifest(value);
    if (!read) return std::unexpected(read.error());
    // A repeated option replaces the earlier value here, as in the other branches except
    // --provider-host, which appends.
    options.whisper_manifest = std::move(*read);
  } else if (name == "--parakeet-manifest") {
    if (value == nullptr) return needs("a file");
    auto read = read_parakeet_manifest(value);
    if (!read) return std::unexpected(read.error());
    options.parakeet_manifest = std::move(*read);
  } else if (name == "--builtin-ai-manifest") {
    if (value == nullptr) return needs("a file");
    auto read = read_builtin_manifest(value);
    if (!read) return std::unexpected(read.error());
    options.builtin_manifest = std::move(*read);
  } else if (name == "--diarization-manifest") {
    if (value == nullptr) return needs("a file");
    auto read = diarization::read_catalogue(value);
    if (!read) return std::unexpected(read.error());
    options.diarization_catalogue = std::move(*read);
  } else if (name == "--proc-root") {
    if (value == nullptr) return needs("a folder");
    options.proc_root = value;
  } else if (name == "--provider-host") {
    if (value == nullptr) return needs("NAME=URL");
    const std::string text = value;
    const auto equals = text.find('=');
    const auto provider = equals == std::string::npos ? std::nullopt : llm::hosted_provider_named(text.substr(0, equals));
    // This return also covers text without any '=': equals is then npos, and equals + 1 would wrap
    // to 0 and take the whole text as the address below.
    if (!provider) return invalid(fmt::format("--provider-host {}: unknown provider", text));
    // Checked here, so that applying the options cannot fail after the start began.
    if (!common::loopback_base_url(text.substr(equals + 1))) {
      return invalid(fmt::format("a stand-in for {} must be a plain-HTTP loopback address with a port",
                                 llm::host_name_of(*provider)));
    }
    // Keeps the name and address as typed; the check above serves only as a test.
    // apply_test_options looks the provider up again by this name.
    options.provider_hosts.push_back({text.substr(0, equals), text.substr(equals + 1)});
  } else if (name == "--analytics-host") {
    if (value == nullptr) return needs("a URL");
    // Only a stand-in on this machine: the build's key goes nowhere else.
    auto address = common::loopback_base_url(value);
    if (!address) return invalid("a stand-in for the analytics service must be a plain-HTTP loopback address with a port");
    // Unlike --provider-host, this stores what loopback_base_url returned, not the text as typed.
    options.analytics_host = std::move(*address);
  } else if (name == "--ffmpeg") {
    if (value == nullptr) return needs("a path");
    options.ffmpeg = value;
  } else if (name == "--checkpoint-interval-ms" || name == "--summary-time-limit-ms") {
    // A missing value and an unusable number end in the same error, so both are folded into an
    // empty optional.
    const auto ms = value == nullptr ? std::nullopt : positive_milliseconds(value);
    if (!ms) return needs("a positive whole number");
    (name == "--checkpoint-interval-ms" ? options.checkpoint_interval : options.summary_time_limit) = *ms;
  } else {
    // Not reached through read_test_arguments, which asks is_test_option first.
    return false;
  }
  return true;
}

// Must stay in step with the branches of read_option: a name missing here is passed on as an
// ordinary argument and its branch is never reached, while a name listed only here would be
// recorded as given without having any effect.
constexpr std::string_view kOptionNames[] = {
    "--whisper-manifest", "--parakeet-manifest", "--builtin-ai-manifest",    "--diarization-manifest",
    "--proc-root",        "--provider-host",     "--analytics-host",         "--checkpoint-interval-ms",
    "--summary-time-limit-ms", "--ffmpeg",
};

// Compares the whole argument, so "--ffmpeg=/usr/bin/ffmpeg" is not recognised: option and value
// must be two separate arguments.
bool is_test_option(std::string_view arg) {
  for (const auto name : kOptionNames) {
    if (arg == name) return true;
  }
  return false;
}

}  // namespace

// Must pair options with values exactly as read_test_arguments does. With "--ffmpeg --proc-root
// /x", both take "--proc-root" as the value of --ffmpeg, so only --ffmpeg is listed.
std::vector<std::string> test_options_among(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && is_test_option(argv[i])) {
      out.emplace_back(argv[i]);
      ++i;  // its value, whatever it says
    }
  }
  return out;
}

// Stops at the first error and then returns nothing of what was read before it.
Result<TestArguments> read_test_arguments(int argc, const char* const* argv) {
  TestArguments out;
  for (int i = 1; i < argc; ++i) {
    // A null entry becomes an empty string and lands in rest, so that std::string is never built
    // from a null pointer.
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (!is_test_option(arg)) {
      out.rest.push_back(arg);
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto read = read_option(arg, value, out.options);
    if (!read) return std::unexpected(read.error());
    out.given.push_back(arg);
    // Skips the value just consumed. After the last argument there is nothing to skip, but a null
    // value has already made read_option fail.
    ++i;
  }
  return out;
}

// Fields that are unset leave the caller's StartOptions as they are, so defaults such as /proc
// survive. A failure in the provider loop returns after the other fields were written, so `start`
// is then partly changed.
Status apply_test_options(const TestOptions& options, StartOptions& start) {
  if (options.proc_root) start.proc_root = *options.proc_root;
  if (options.whisper_manifest) start.whisper_manifest = *options.whisper_manifest;
  if (options.parakeet_manifest) start.parakeet_manifest = *options.parakeet_manifest;
  if (options.builtin_manifest) start.builtin_manifest = *options.builtin_manifest;
  if (options.diarization_catalogue) start.diarization_catalogue = *options.diarization_catalogue;
  // Replaces just the address; the other analytics settings of the launch, such as its project
  // key, stay.
  if (options.analytics_host) start.analytics.ingestion_host = *options.analytics_host;
  if (options.checkpoint_interval) start.checkpoint_interval = *options.checkpoint_interval;
  if (options.ffmpeg) start.ffmpeg = *options.ffmpeg;
  if (options.summary_time_limit) start.summary_time_limit = *options.summary_time_limit;
  // The names were checked while reading, but a TestOptions can also be filled in by hand, so
  // lookup errors are still passed on.
  for (const auto& stand_in : options.provider_hosts) {
    const auto provider = llm::hosted_provider_named(stand_in.provider);
    if (!provider) return failf(ErrorKind::InvalidData, "--provider-host {}: unknown provider", stand_in.provider);
    if (auto used = start.provider_hosts.use_stand_in(*provider, stand_in.base_url); !used) return used;
  }
  return {};
}

// Expects at least one name. {"--ffmpeg"} gives "--ffmpeg is for tests only and is accepted only
// ..."; two names are joined with ", " and switch both verbs to "are".
std::string refusal_without_automation(const std::vector<std::string>& given) {
  std::string names;
  for (const auto& name : given) names += (names.empty() ? "" : ", ") + name;
  return fmt::format("{} {} for tests only and {} accepted only together with --automation; Pelko did not start",
                     names, given.size() == 1 ? "is" : "are", given.size() == 1 ? "is" : "are");
}

// The defaults named in the text (30 seconds, 10 minutes, /proc) are written out by hand, so a
// change to the defaults in StartOptions needs an edit here too.
const char* const kTestOptionsUsage =
    "  --whisper-manifest FILE  a JSON object {\"tiny\": {\"size\": N, \"sha256\": \"...\", \"url\": \"...\"}} whose\n"
    "                          entries replace the pinned size and digest (and, with \"url\", the download\n"
    "                          address) of those Whisper models for this run\n"
    "  --parakeet-manifest FILE  a JSON object {\"parakeet-tdt-0.6b-v3-int8\": {\"vocab.txt\": {\"size\": N,\n"
    "                          \"sha256\": \"...\", \"url\": \"http://...\"}}} whose entries replace the pinned size,\n"
    "                          digest and (optional) address of those Parakeet model files for this run\n"
    "  --diarization-manifest FILE  a JSON object {\"files\": [{\"file_name\", \"size\", \"sha256\"}],\n"
    "                          \"sources\": [{\"url\", \"size\", \"sha256\", \"file_name\" or \"members\": [{\"member\",\n"
    "                          \"file_name\"}]}]} standing in for the pinned diarization models for this run\n"
    "  --builtin-ai-manifest FILE  the same form for the built-in models ({\"qwen3.5:2b\": {...}}): replaces\n"
    "                          their pinned size, digest and (with \"url\") download address for this run\n"
    "  --proc-root DIR         read the machine's memory and processor figures from DIR/meminfo and\n"
    "                          DIR/stat instead of /proc\n"
    "  --provider-host NAME=URL  sends the requests of a hosted language-model provider (openai, groq,\n"
    "                          anthropic, openrouter) to a stand-in at a plain-HTTP loopback address\n"
    "  --checkpoint-interval-ms MS  a recording writes a checkpoint of its audio every MS milliseconds\n"
    "                          of audio instead of every 30 seconds\n"
    "  --summary-time-limit-ms MS  a summary run that takes longer than MS milliseconds is stopped and\n"
    "                          fails, instead of after 10 minutes\n"
    "  --analytics-host URL    sends the analytics events (of a build with a project key, after opt-in)\n"
    "                          to a stand-in ingestion service at a plain-HTTP loopback address\n"
    "  --ffmpeg PATH           recordings use the FFmpeg at PATH instead of the one Pelko finds; a path\n"
    "                          where no executable program is stands for a machine without FFmpeg\n";

}  // namespace pelko::shell
