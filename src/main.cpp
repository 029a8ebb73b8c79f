#include "shell/lib.hpp"
#include "platform/base/log.hpp"

int main(int argc, char** argv) {
  pelko::log::init_from_env();
  pelko::log::Logger("app_lib").info("Starting application");
  pelko::run(pelko::StartOptions{.automation = pelko::automation_requested(argc, argv)});
}
