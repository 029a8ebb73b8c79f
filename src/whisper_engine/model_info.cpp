/*
 * Turns a model record into JSON, checking the path first because nlohmann's json throws when it
 * dumps invalid UTF-8; the order of the assignments is the key order of the output.
 */
#include "whisper_engine/model_info.hpp"

namespace pelko::whisper_engine {

Result<nlohmann::ordered_json> ModelInfo::to_json() const {
  const std::string p = path.string();
  if (!is_valid_utf8(p)) return std::unexpected(pelko::Error("path contains invalid UTF-8 characters", ErrorKind::InvalidData));
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = name;
  o["path"] = p;
  o["size_mb"] = size_mb;
  o["accuracy"] = accuracy;
  o["speed"] = speed;
  speech_engine::serialize_status_field(o, status);
  o["description"] = description;
  return o;
}

}  // namespace pelko::whisper_engine
