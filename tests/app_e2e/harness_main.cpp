// The real application (its plugins, setup hook, window handling, command
// dispatch and exit clean-up) on a page of our own, started as a child process
// by page_test.cpp. The page drives the application through window.__PELKO__
// and emits its findings as the event "app-e2e-outcome", which is printed on
// standard output as one line: OUTCOME <json>.

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/application.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/context.hpp"

namespace pelko::testing {
framework::AssetTable app_e2e_assets();
}

using namespace pelko;

int main() {
  log::init_from_env();
  auto context = framework::generate_app_context(pelko::testing::app_e2e_assets());
  // The test page ends the program through the process plugin, which the
  // application's own pages may not call.
  context.capabilities.front().permissions.push_back("process:allow-exit");
  auto application = application_builder().build(std::move(context));
  if (!application) {
    std::fprintf(stderr, "building the application failed: %s\n", application.error().long_form().c_str());
    return 2;
  }
  // What a page emits reaches no native listener of its name, only those
  // that hear what the pages hear.
  application->listen_all([](const std::string& event, const framework::Json& outcome) {
    if (event != "app-e2e-outcome") return;
    std::printf("OUTCOME %s\n", outcome.dump().c_str());
    std::fflush(stdout);
  });
  application->run(handle_run_event);
}
