#pragma once
// The JSON between the page and the native side: a call's arguments, its
// reply and every event's payload. Objects keep their keys in the order their
// writer gave them, so the page reads a reply as the command wrote it.

#include <nlohmann/json.hpp>

namespace pelko::framework {

using Json = nlohmann::ordered_json;

}  // namespace pelko::framework
