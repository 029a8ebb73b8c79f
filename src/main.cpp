#include "platform/base/log.hpp"

int main() {
  pelko::log::init_from_env();
  pelko::log::Logger log("app_lib");
  log.info("Starting application");
  return 0;
}
