/*
 * Converts between a device and its label, the name followed by "(input)" or "(output)", and
 * writes a device as JSON. The suffix is what carries the type, so a label without one is refused
 * instead of being given a default.
 */
#include "audio/devices/audio_device.hpp"

#include <algorithm>
#include <cctype>

namespace pelko::audio {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_blank(unsigned char c) { return std::isspace(c) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Removes every trailing copy of `suffix` (compared without case), then blanks.
std::string strip_suffix(std::string_view text, std::string_view suffix) {
  // `suffix` must be lower-case, since only the text is folded. Blanks are trimmed after the loop,
  // so only copies standing directly together go: "Mic(input)(input)" gives "Mic", but "Mic
  // (input) (input)" gives "Mic (input)", which lets a name with such an ending survive
  // display_name() and back.
  while (text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == suffix)
    text.remove_suffix(suffix.size());
  return std::string(trim(text));
}

}  // namespace

std::string_view to_string(DeviceType type) { return type == DeviceType::Microphone ? "Microphone" : "System"; }
std::string_view interface_name(DeviceType type) { return type == DeviceType::Microphone ? "Input" : "Output"; }

std::string AudioDevice::display_name() const {
  return name + (device_type == DeviceType::Microphone ? " (input)" : " (output)");
}

Result<AudioDevice> AudioDevice::from_display_name(std::string_view display_name) {
  if (trim(display_name).empty()) return fail("Device name cannot be empty", ErrorKind::InvalidData);
  const std::string folded = lower(display_name);
  if (folded.ends_with("(input)")) return AudioDevice{strip_suffix(display_name, "(input)"), DeviceType::Microphone};
  if (folded.ends_with("(output)")) return AudioDevice{strip_suffix(display_name, "(output)"), DeviceType::System};
  return fail("Device type (input/output) not specified in the name", ErrorKind::InvalidData);
}

nlohmann::ordered_json to_json(const AudioDevice& device) {
  nlohmann::ordered_json j;
  j["name"] = device.name;
  // The JSON carries "Input" or "Output", not the "Microphone" or "System" of to_string.
  j["device_type"] = interface_name(device.device_type);
  return j;
}

}  // namespace pelko::audio
