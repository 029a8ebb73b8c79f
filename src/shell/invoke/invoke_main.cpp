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
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/recording_completions.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/interface_assets.hpp"
#include "platform/paths/private_files.hpp"
#include "shell/invoke/dialogs.hpp"
#include "shell/invoke/steps.hpp"
#include "common/context.hpp"
#include "shell/application.hpp"
#include "shell/services.hpp"
#include "shell/test_options.hpp"
#include "analytics/build_settings.hpp"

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
    "  '@poll SECONDS CONDITION name [{...}]'  call a command until its reply meets CONDITION:\n"
    "                          MEMBER=JSON, MEMBER!=JSON, MEMBER<=NUMBER, MEMBER>=NUMBER (MEMBER a path\n"
    "                          such as status or items.0.id; empty for the whole reply) or changed\n"
    "                          (the reply differs from the first one)\n"
    "  '@completion-token [FOLDER]'  issue the recording completion token a stopped recording (in FOLDER)\n"
    "                          would, for the save commands; \"$completion_token\" stands for it\n"
    "  '@advance-clock SECONDS' move the clock consent tickets expire on SECONDS forward\n"
    "A string \"$NAME\" or \"$NAME.key\" in the arguments stands for the last successful reply of NAME,\n"
    "or for the payload of the event NAME last taken by @wait.\n"
    "The SECONDS of @wait, @wait-file and @poll are stretched by PELKO_TEST_TIME_SCALE (at least 1).\n";

const char* const kDialogUsage =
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
  // As text, as the page's bridge sends them: the dispatch reads them with
  // the same strict, bounded reader.
  invocation.args_text = args.dump();
  invocation.responder = std::make_shared<framework::Responder>(
      [answer](bool ok, const ordered& value) { answer->set_value({ok, value}); });
  application.invoke(std::move(invocation));
  return future.get();
}

void print_reply(const std::string& command, bool ok, const ordered& value) {
  if (ok) {
    g_out.line(ordered{{"command", command}, {"ok", value}});
  } else {
    g_out.line(ordered{{"command", command}, {"error", value.is_string() ? value.get<std::string>() : value.dump()}});
  }
}

// How often @poll asks again: often enough that a test waits little beyond
// the change, seldom enough that the polls are no load of their own.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Runs the steps in order; the exit status of the run.
int run_steps(const framework::Application& application, const framework::AppHandle& app,
              const std::vector<std::string>& texts, const std::vector<invoke::Step>& steps, EventLog& events) {
  invoke::Replies replies;
  // The limits of the waits are a quiet machine's; a slow one stretches them
  // by the factor its tests run with.
  const char* factor = std::getenv("PELKO_TEST_TIME_SCALE");
  const auto scaled = [factor](std::chrono::milliseconds limit) { return invoke::scaled_limit(limit, factor); };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (const auto* command = std::get_if<invoke::CommandStep>(&steps[i])) {
      auto args = replies.resolve(command->args);
      if (!args) {
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s\n", i + 1, texts[i].c_str(),
                     args.error().message().c_str());
        return kMalformed;
      }
      auto [ok, value] = call(application, *command, std::move(*args));
      print_reply(command->name, ok, value);
      if (ok) replies.record(command->name, std::move(value));
    } else if (const auto* poll = std::get_if<invoke::PollStep>(&steps[i])) {
      auto args = replies.resolve(poll->command.args);
      if (!args) {
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s\n", i + 1, texts[i].c_str(),
                     args.error().message().c_str());
        return kMalformed;
      }
      const auto limit = scaled(poll->limit);
      const auto until = std::chrono::steady_clock::now() + limit;
      std::optional<invoke::PollCondition::Reply> first;
      invoke::PollCondition::Reply reply;
      for (;;) {
        auto [ok, value] = call(application, poll->command, *args);
        reply = {ok, std::move(value)};
        if (!first) first = reply;
        if (poll->until.met_by(reply, *first)) break;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(kPollInterval);
      }
      if (!poll->until.met_by(reply, *first)) {
        const std::string message = fmt::format("no reply of {} met {} within {} ms", poll->command.name,
                                                poll->until.text, limit.count());
        g_out.line(ordered{{"poll", poll->command.name},
                           {"error", message},
                           {"last", ordered{{reply.ok ? "ok" : "error", reply.value}}}});
        std::fprintf(stderr, "pelko-invoke: step %zu (%s): %s; the steps after it did not run\n", i + 1,
                     texts[i].c_str(), message.c_str());
        return kNotDone;
      }
      // Only the reply that ended the poll is printed, and it alone counts as the command's reply.
      print_reply(poll->command.name, reply.ok, reply.value);
      if (reply.ok) replies.record(poll->command.name, std::move(reply.value));
    } else if (const auto* wait = std::get_if<invoke::WaitStep>(&steps[i])) {
      const auto limit = scaled(wait->limit);
      auto payload = events.take(wait->event, limit);
      if (!payload) {
        const std::string message = fmt::format("no {} event within {} ms", wait->event, limit.count());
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
      const auto limit = scaled(file->limit);
      const auto until = std::chrono::steady_clock::now() + limit;
      std::error_code ec;
      while (!std::filesystem::exists(file->path, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!std::filesystem::exists(file->path, ec)) {
        const std::string message = fmt::format("no file {} within {} ms", file->path, limit.count());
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
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs("Test options (pelko takes them too, with --automation):\n", stdout);
      std::fputs(shell::kTestOptionsUsage, stdout);
      std::fputs(kDialogUsage, stdout);
      return 0;
    }
  }
  auto arguments = shell::read_test_arguments(argc, argv);
  if (!arguments) fail_usage(arguments.error().long_form() + "\n(pelko-invoke --help lists the options)");
  const std::vector<std::string>& texts = arguments->rest;
  // Every step is read before anything starts: a malformed one runs nothing.
  std::vector<invoke::Step> steps;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto step = invoke::parse_step(texts[i]);
    if (!step) fail_usage(fmt::format("step {} ({}): {}\n{}", i + 1, texts[i], step.error().message(), kUsage));
    steps.push_back(std::move(*step));
  }
  const char* dialog_setting = std::getenv("PELKO_INVOKE_DIALOG");
  auto dialogs = invoke::dialog_answer(dialog_setting ? std::optional<std::string>(dialog_setting) : std::nullopt);
  if (!dialogs) fail_usage(dialogs.error().message());

  log::init_from_env();
  log::Logger("app_lib").info("Starting application without a window (pelko-invoke)");
  StartOptions start{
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
      .analytics = analytics::settings_of_this_build(),
  };
  if (auto applied = shell::apply_test_options(arguments->options, start); !applied) {
    fail_usage(applied.error().long_form());
  }
  framework::Application application = build_application(framework::interface_assets(), start);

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
