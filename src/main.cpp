#include "analytics/build_settings.hpp"
#include "shell/lib.hpp"
#include "platform/base/log.hpp"
#include "platform/framework/interface_assets.hpp"
#include "platform/paths/private_files.hpp"

int main(int argc, char** argv) {
  // Before anything is created: every file and folder we make is the user's alone.
  pelko::paths::restrict_new_files();
  pelko::log::init_from_env();
  pelko::log::Logger("app_lib").info("Starting application");
  pelko::run(pelko::framework::interface_assets(),
             pelko::StartOptions{.automation = pelko::automation_requested(argc, argv),
                                 .analytics = pelko::analytics::settings_of_this_build()});
}
