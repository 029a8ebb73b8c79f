#pragma once
// What the meeting and settings commands answer: a JSON value whose keys keep
// the order the command wrote them in, or the one text the interface shows.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"

namespace pelko::api {

using ApiReply = std::expected<nlohmann::ordered_json, std::string>;

// "app_lib::api::api", the target of every command line of this folder.
const log::Logger& api_logger();

}  // namespace pelko::api
