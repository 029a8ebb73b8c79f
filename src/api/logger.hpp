#pragma once
// The log target of the meeting and settings commands.

#include "platform/base/log.hpp"

namespace pelko::api {

// "app_lib::api::api", the target of every command line of this folder.
const log::Logger& api_logger();

}  // namespace pelko::api
