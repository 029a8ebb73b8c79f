#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/build_settings.hpp"
#include "shell/lib.hpp"
#include "shell/test_options.hpp"
#include "platform/base/log.hpp"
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

}  // namespace

int main(int argc, char** argv) {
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
