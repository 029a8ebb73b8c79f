#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analytics/build_settings.hpp"
#include "shell/application.hpp"
#include "shell/test_options.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/interface_assets.hpp"
#include "platform/paths/private_files.hpp"

namespace {

// A launch refused before anything started: test options without
// --automation, or a malformed one.
constexpr int kRefusedLaunch = 2;

[[noreturn]] void refuse(const std::string& message) {
  std::fprintf(stderr, "pelko: %s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(kRefusedLaunch);
}

constexpr const char* kUsage =
    "Usage: pelko [--automation]\n"
    "Records meetings, transcribes them on this computer and drafts their notes.\n"
    "Started without options, Pelko opens its window (a second launch brings the running one forward).\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print Pelko's version and exit\n"
    "  --automation   let a WebDriver session drive the window (what WebKitWebDriver passes;\n"
    "                 PELKO_AUTOMATION=1 does the same)\n"
    "\n"
    "Environment: PELKO_LOG sets the log filter (warn by default; info, or warn,app_lib::database=debug),\n"
    "PELKO_LOG_STYLE the log's colours (always, never or auto). The log goes to standard error.\n"
    "\n"
    "For tests only, and accepted only together with --automation:\n";

// --help and --version answer and end the process before anything of the
// application exists: no folder, no database, no window.
void answer_information_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(pelko::shell::kTestOptionsUsage, stdout);
    } else if (arg == "-V" || arg == "--version") {
      const auto info = pelko::framework::application_info();
      std::printf("%s %s\n", info.product_name.c_str(), info.version.c_str());
    } else {
      continue;
    }
    std::exit(std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  answer_information_options(argc, argv);
  // Before anything is created: every file and folder we make is the user's alone.
  pelko::paths::restrict_new_files();
  pelko::StartOptions start{.automation = pelko::automation_requested(argc, argv),
                            .analytics = pelko::analytics::settings_of_this_build()};
  // The test options trust other model files and send keys and events to
  // stand-ins: only a test launch (the one WebDriver makes) takes them. A
  // user's launch refuses them before reading any, so nothing they name is
  // opened.
  const auto given = pelko::shell::test_options_among(argc, argv);
  if (!given.empty() && !start.automation) refuse(pelko::shell::refusal_without_automation(given));
  auto arguments = pelko::shell::read_test_arguments(argc, argv);
  if (!arguments) refuse(arguments.error().long_form());
  if (auto applied = pelko::shell::apply_test_options(arguments->options, start); !applied) {
    refuse(applied.error().long_form());
  }
  pelko::log::init_from_env();
  const pelko::log::Logger log("app_lib");
  log.info("Starting application");
  for (const auto& option : given) log.warn("Test option {} is in effect for this run", option);
  pelko::run(pelko::framework::interface_assets(), start);
}
