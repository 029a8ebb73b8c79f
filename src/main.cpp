#include "shell/lib.hpp"
#include "platform/base/log.hpp"

int main() {
  pelko::log::init_from_env();
  pelko::log::Logger("app_lib").info("Starting application");
  pelko::run();
}
