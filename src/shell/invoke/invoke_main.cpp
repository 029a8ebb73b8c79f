// pelko-invoke: the application's start-up without a window or tray (the same
// plugins, state, setup hook and database as `pelko`, on the user folders of
// the current HOME/XDG variables), then its arguments as steps in order, then
// the normal exit clean-up. Every reply, event and dialog is one JSON line on
// standard output, its objects' keys in the order the command wrote them; the
// log goes to standard error. See README.md.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/incremental_saver.hpp"
#include "builtin_ai/catalogue.hpp"
#include "recording/recording_completions.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/interface_assets.hpp"
#include "platform/paths/private_files.hpp"
#include "shell/invoke/dialogs.hpp"
#include "shell/invoke/steps.hpp"
#include "common/context.hpp"
#include "diarization/models.hpp"
#include "shell/lib.hpp"
#include "shell/services.hpp"
#include "analytics/build_settings.hpp"
#include "common/url.hpp"
#include "llm/provider_hosts.hpp"
#include "parakeet_engine/catalog.hpp"
#include "summary/service/run.hpp"
#include "whisper_engine/catalog.hpp"

namespace {

using namespace pelko;
using ordered = nlohmann::ordered_json;

constexpr int kMalformed = 2;
constexpr int kNotDone = 1;

const char* const kUsage =
    "usage: pelko-invoke [STEP...]\n"
    "  'name'                  call a command with {}\n"
    "  'name {\"key\": value}'   call a command with a JSON object of arguments\n"
    "  '@wait EVENT SECONDS'   wait until EVENT is emitted\n"
    "  '@sleep MS'             wait MS milliseconds\n"
    "  '@wait-file SECONDS PATH'  wait until a file exists at PATH\n"
    "  '@completion-token [FOLDER]'  issue the recording completion token a stopped recording (in FOLDER)\n"
    "                          would, for the save commands; \"$completion_token\" stands for it\n"
    "  '@advance-clock SECONDS' move the clock consent tickets expire on SECONDS forward\n"
    "A string \"$NAME\" or \"$NAME.key\" in the arguments stands for the last successful reply of NAME,\n"
    "or for the payload of the event NAME last taken by @wait.\n"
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
    "  --checkpoint-interval-ms MS  (tests only) a recording writes a checkpoint of its audio every MS\n"
    "                          milliseconds of audio instead of every 30 seconds\n"
    "  --summary-time-limit-ms MS  (tests only) a summary run that takes longer than MS milliseconds is\n"
    "                          stopped and fails, instead of after 10 minutes\n"
    "  --analytics-host URL    sends the analytics events (of a build with a project key, after opt-in)\n"
    "                          to a stand-in ingestion service at a plain-HTTP loopback address\n"
    "PELKO_INVOKE_DIALOG=yes|no|unavailable answers dialogs (default unavailable).\n";

// One JSON document per line on standard output, whole lines only. A line
// that could not be written (a full disk, a reader that went away) makes the
// run fail: its replies and events are the whole of its result.
class Output {
 public:
  void line(const ordered& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if ((std::fflush(stdout) != 0 || !written) && !lost_) {
      lost_ = true;
      std::fprintf(stderr, "pelko-invoke: cannot write to standard output (%s); the output of this run is incomplete\n",
                   std::strerror(errno));
      std::fflush(stderr);
    }
  }

  bool lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }

 private:
  std::mutex mu_;
  bool lost_ = false;
};

Output g_out;

// How far @advance-clock steps have moved the application's monotonic clock.
std::atomic<std::int64_t> g_clock_offset_ms{0};

// One model file of a test manifest.
struct ManifestEntry {
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> url;
};

// A test manifest standing in for the pinned one: {"name": {"size": N, "sha256": "hex", "url": "..."}}.
std::expected<std::map<std::string, ManifestEntry>, std::string> read_manifest(const char* path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return std::unexpected(fmt::format("{}: not a JSON object", path));
  std::map<std::string, ManifestEntry> out;
  for (const auto& [name, entry] : json.items()) {
    if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_unsigned() || !entry.contains("sha256") ||
        !entry["sha256"].is_string()) {
      return std::unexpected(fmt::format("{}: entry {} needs a size and a sha256", path, name));
    }
    if (entry.contains("url") && !entry["url"].is_string()) {
      return std::unexpected(fmt::format("{}: the url of entry {} must be a string", path, name));
    }
    out[name] = {entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>(),
                 entry.contains("url") ? std::optional<std::string>(entry["url"].get<std::string>()) : std::nullopt};
  }
  return out;
}

std::expected<whisper_engine::ManifestOverrides, std::string> read_whisper_manifest(const char* path) {
  auto entries = read_manifest(path);
  if (!entries) return std::unexpected(entries.error());
  whisper_engine::ManifestOverrides out;
  for (auto& [name, e] : *entries) out[name] = {e.size, std::move(e.sha256), std::move(e.url)};
  return out;
}

std::expected<builtin_ai::BuiltinModelOverrides, std::string> read_builtin_manifest(const char* path) {
  auto entries = read_manifest(path);
  if (!entries) return std::unexpected(entries.error());
  builtin_ai::BuiltinModelOverrides out;
  for (auto& [name, e] : *entries) out[name] = {e.size, std::move(e.sha256), std::move(e.url)};
  return out;
}

// A test manifest for Parakeet files: {"model": {"file": {"size": N, "sha256": "hex", "url": "..."}}}.
std::expected<parakeet_engine::ParakeetManifestOverride, std::string> read_parakeet_manifest(const char* path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return std::unexpected(fmt::format("{}: not a JSON object", path));
  parakeet_engine::ParakeetManifestOverride out;
  for (const auto& [model, files] : json.items()) {
    if (!files.is_object()) return std::unexpected(fmt::format("{}: model {} needs an object of files", path, model));
    for (const auto& [file, entry] : files.items()) {
      if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_unsigned() ||
          !entry.contains("sha256") || !entry["sha256"].is_string() ||
          (entry.contains("url") && !entry["url"].is_string())) {
        return std::unexpected(fmt::format("{}: file {} of {} needs a size and a sha256 (and a text url)", path, file, model));
      }
      auto& o = out[model][file];
      o.size = entry["size"].get<std::uint64_t>();
      o.sha256 = entry["sha256"].get<std::string>();
      if (entry.contains("url")) o.url = entry["url"].get<std::string>();
    }
  }
  return out;
}

// Every event of the run, so that a wait also finds an event emitted before
// it began. Each wait takes one occurrence.
class EventLog {
 public:
  void add(const std::string& event, const ordered& payload) {
    {
      std::lock_guard lock(mu_);
      payloads_[event].push_back(payload);
    }
    changed_.notify_all();
  }

  // The payload of the next occurrence not yet taken; none when none came in time.
  std::optional<ordered> take(const std::string& event, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const bool seen = changed_.wait_for(lock, limit, [&] { return payloads_[event].size() > taken_[event]; });
    if (!seen) return std::nullopt;
    return payloads_[event][taken_[event]++];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<ordered>> payloads_;
  std::map<std::string, std::size_t> taken_;
};

void fail_usage(const std::string& message) {
  std::fprintf(stderr, "pelko-invoke: %s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kMalformed);
}

// Calls one command as the page would and waits for its answer.
std::pair<bool, ordered> call(const framework::Application& application, const invoke::CommandStep& step,
                              ordered args) {
  auto answer = std::make_shared<std::promise<std::pair<bool, ordered>>>();
  auto future = answer->get_future();
  framework::Invocation invocation;
  invocation.command = step.name;
  invocation.args = std::move(args);
  invocation.responder = std::make_shared<framework::Responder>(
      [answer](bool ok, const ordered& value) { answer->set_value({ok, value}); });
  application.invoke(std::move(invocation));
  return future.get();
}

// Runs the steps in order; the exit status of the run.
int run_steps(const framework::Application& application, const framework::AppHandle& app,
              const std::vector<std::string>& texts, const std::vector<invoke::Step>& steps, EventLog& events) {
  invoke::Replies replies;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (const auto* command = std::get_if<invoke::CommandStep>(&steps[i])) {
      auto args = replies.resolve(command->args);
      if (!args) {
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s\n", i + 1, texts[i].c_str(), args.error().c_str());
        return kMalformed;
      }
      auto [ok, value] = call(application, *command, std::move(*args));
      if (ok) {
        g_out.line(ordered{{"command", command->name}, {"ok", value}});
        replies.record(command->name, std::move(value));
      } else {
        g_out.line(ordered{{"command", command->name},
                           {"error", value.is_string() ? value.get<std::string>() : value.dump()}});
      }
    } else if (const auto* wait = std::get_if<invoke::WaitStep>(&steps[i])) {
      auto payload = events.take(wait->event, wait->limit);
      if (!payload) {
        const std::string message = fmt::format("no {} event within {} ms", wait->event, wait->limit.count());
        g_out.line(ordered{{"wait", wait->event}, {"error", message}});
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s; the steps after it did not run\n", i + 1,
                     texts[i].c_str(), message.c_str());
        return kNotDone;
      }
      replies.record(wait->event, std::move(*payload));
    } else if (const auto* sleep = std::get_if<invoke::SleepStep>(&steps[i])) {
      std::this_thread::sleep_for(sleep->duration);
    } else if (const auto* file = std::get_if<invoke::WaitFileStep>(&steps[i])) {
      // Polled: the file is made by another process, with nothing to wake us.
      const auto until = std::chrono::steady_clock::now() + file->limit;
      std::error_code ec;
      while (!std::filesystem::exists(file->path, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!std::filesystem::exists(file->path, ec)) {
        const std::string message = fmt::format("no file {} within {} ms", file->path, file->limit.count());
        g_out.line(ordered{{"wait-file", file->path}, {"error", message}});
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s; the steps after it did not run\n", i + 1,
                     texts[i].c_str(), message.c_str());
        return kNotDone;
      }
    } else if (const auto* issue = std::get_if<invoke::CompletionTokenStep>(&steps[i])) {
      std::optional<std::filesystem::path> folder;
      if (issue->folder) folder = std::filesystem::path(*issue->folder);
      auto services = shell::services_of(app);
      auto token = services ? services->recording->completions.issue(std::move(folder), resolve_auth_context())
                            : std::nullopt;
      if (!token) {
        const std::string message = "no recording completion token was issued (see the log)";
        g_out.line(ordered{{invoke::kCompletionTokenReply, nullptr}, {"error", message}});
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s; the steps after it did not run\n", i + 1,
                     texts[i].c_str(), message.c_str());
        return kNotDone;
      }
      g_out.line(ordered{{invoke::kCompletionTokenReply, *token}});
      replies.record(invoke::kCompletionTokenReply, *token);
    } else if (const auto* advance = std::get_if<invoke::AdvanceClockStep>(&steps[i])) {
      g_clock_offset_ms += advance->by.count();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pelko::paths::restrict_new_files();
  std::vector<std::string> texts;
  std::filesystem::path proc_root = "/proc";
  whisper_engine::ManifestOverrides whisper_manifest;
  parakeet_engine::ParakeetManifestOverride parakeet_manifest;
  std::optional<diarization::Catalogue> diarization_catalogue;
  std::chrono::milliseconds checkpoint_interval = recording::kCheckpointInterval;
  std::chrono::milliseconds summary_time_limit = summary::kSummaryRunTimeLimit;
  analytics::AnalyticsSettings analytics = analytics::settings_of_this_build();
  builtin_ai::BuiltinModelOverrides builtin_manifest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--whisper-manifest") {
      if (i + 1 >= argc) fail_usage(fmt::format("--whisper-manifest needs a file\n{}", kUsage));
      auto overrides = read_whisper_manifest(argv[++i]);
      if (!overrides) fail_usage(overrides.error());
      whisper_manifest = std::move(*overrides);
      continue;
    }
    if (arg == "--diarization-manifest") {
      if (i + 1 >= argc) fail_usage(fmt::format("--diarization-manifest needs a file\n{}", kUsage));
      auto catalogue = diarization::read_catalogue(argv[++i]);
      if (!catalogue) fail_usage(catalogue.error().long_form());
      diarization_catalogue = std::move(*catalogue);
      continue;
    }
    if (arg == "--builtin-ai-manifest") {
      if (i + 1 >= argc) fail_usage(fmt::format("--builtin-ai-manifest needs a file\n{}", kUsage));
      auto overrides = read_builtin_manifest(argv[++i]);
      if (!overrides) fail_usage(overrides.error());
      builtin_manifest = std::move(*overrides);
      continue;
    }
    if (arg == "--proc-root") {
      if (i + 1 >= argc) fail_usage(fmt::format("--proc-root needs a folder\n{}", kUsage));
      proc_root = argv[++i];
      continue;
    }
    if (arg == "--checkpoint-interval-ms") {
      const auto ms = i + 1 < argc ? invoke::parse_milliseconds(argv[i + 1]) : std::nullopt;
      if (!ms || ms->count() == 0) fail_usage(fmt::format("--checkpoint-interval-ms needs a positive whole number\n{}", kUsage));
      checkpoint_interval = *ms;
      ++i;
      continue;
    }
    if (arg == "--summary-time-limit-ms") {
      const auto ms = i + 1 < argc ? invoke::parse_milliseconds(argv[i + 1]) : std::nullopt;
      if (!ms || ms->count() == 0) fail_usage(fmt::format("--summary-time-limit-ms needs a positive whole number\n{}", kUsage));
      summary_time_limit = *ms;
      ++i;
      continue;
    }
    if (arg == "--parakeet-manifest") {
      if (i + 1 >= argc) fail_usage(fmt::format("--parakeet-manifest needs a file\n{}", kUsage));
      auto overrides = read_parakeet_manifest(argv[++i]);
      if (!overrides) fail_usage(overrides.error());
      parakeet_manifest = std::move(*overrides);
      continue;
    }
    if (arg == "--provider-host") {
      if (i + 1 >= argc) fail_usage(fmt::format("--provider-host needs NAME=URL\n{}", kUsage));
      const std::string value = argv[++i];
      const auto equals = value.find('=');
      const auto provider =
          equals == std::string::npos ? std::nullopt : llm::hosted_provider_named(value.substr(0, equals));
      if (!provider) fail_usage(fmt::format("--provider-host {}: unknown provider\n{}", value, kUsage));
      if (auto used = llm::use_stand_in_host(*provider, value.substr(equals + 1)); !used) {
        fail_usage(used.error().long_form());
      }
      continue;
    }
    if (arg == "--analytics-host") {
      if (i + 1 >= argc) fail_usage(fmt::format("--analytics-host needs a URL\n{}", kUsage));
      // Only a stand-in on this machine: the build's key goes nowhere else.
      auto address = common::loopback_base_url(argv[++i]);
      if (!address) fail_usage("a stand-in for the analytics service must be a plain-HTTP loopback address with a port");
      analytics.ingestion_host = std::move(*address);
      continue;
    }
    texts.push_back(arg);
  }
  // Every step is read before anything starts: a malformed one runs nothing.
  std::vector<invoke::Step> steps;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto step = invoke::parse_step(texts[i]);
    if (!step) fail_usage(fmt::format("step {} ({}): {}\n{}", i + 1, texts[i], step.error(), kUsage));
    steps.push_back(std::move(*step));
  }
  const char* dialog_setting = std::getenv("PELKO_INVOKE_DIALOG");
  auto dialogs = invoke::dialog_answer(dialog_setting ? std::optional<std::string>(dialog_setting) : std::nullopt);
  if (!dialogs) fail_usage(dialogs.error());

  log::init_from_env();
  log::Logger("app_lib").info("Starting application without a window (pelko-invoke)");
  framework::Application application = build_application(framework::interface_assets(), StartOptions{
      .windows = false,
      // Interrupted, the run did not do every step.
      .interrupted_status = kNotDone,
      .dialogs = invoke::answer_dialogs(*dialogs,
                                        [](const std::string& title) { g_out.line(ordered{{"dialog", title}}); }),
      .monotonic_clock =
          [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load()); },
      .end_second_instance =
          [](int) {
            std::fputs("pelko-invoke: Pelko is already running for this user; quit it first\n", stderr);
            std::fflush(nullptr);
            std::_Exit(kNotDone);
          },
      .proc_root = proc_root,
      .whisper_manifest = std::move(whisper_manifest),
      .parakeet_manifest = std::move(parakeet_manifest),
      .builtin_manifest = std::move(builtin_manifest),
      .diarization_catalogue = std::move(diarization_catalogue),
      .checkpoint_interval = checkpoint_interval,
      .summary_time_limit = summary_time_limit,
      .analytics = std::move(analytics),
  });

  auto events = std::make_shared<EventLog>();
  application.listen_all([events](const std::string& event, const ordered& payload) {
    g_out.line(ordered{{"event", event}, {"payload", payload}});
    events->add(event, payload);
  });

  application.run([application, texts, steps, events](const framework::AppHandle& app,
                                                      const framework::RunEvent& event) {
    if (event.kind == framework::RunEvent::Kind::Ready) {
      // The steps wait for replies that need the main loop: they run beside it.
      std::thread([application, texts, steps, events, app] {
        const int status = run_steps(application, app, texts, steps, *events);
        app->exit(status == 0 && g_out.lost() ? kNotDone : status);
      }).detach();
      return;
    }
    handle_run_event(app, event);
  });
}
