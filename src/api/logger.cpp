/*
 * Creates one logger on first use and shares it with every caller.
 */
#include "api/logger.hpp"

namespace pelko::api {

const log::Logger& api_logger() {
  static const log::Logger logger("app_lib::api::api");
  return logger;
}

}  // namespace pelko::api
