#pragma once
// One audio endpoint as the recorder sees it: a name and the role it plays.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace pelko::audio {

// Microphone: a capture endpoint. System: an output endpoint, recorded through
// its loopback.
enum class DeviceType : std::uint8_t { Microphone = 0, System = 1 };

// "Microphone" / "System" (log lines).
std::string_view to_string(DeviceType type);
// "Input" / "Output" (what the interface receives).
std::string_view interface_name(DeviceType type);

struct AudioDevice {
  // The endpoint's name exactly as the host reports it, without any suffix.
  std::string name;
  DeviceType device_type = DeviceType::Microphone;

  bool operator==(const AudioDevice&) const = default;

  // "<name> (input)" or "<name> (output)": the form in which the interface
  // sends a device back and in which preferences store it.
  std::string display_name() const;

  // Parses a display name. The suffix is recognised in any case; every
  // trailing copy of it is removed, then surrounding blanks. Errors:
  //   "Device name cannot be empty" (empty or blank text)
  //   "Device type (input/output) not specified in the name"
  // The remaining name may be empty.
  static Result<AudioDevice> from_display_name(std::string_view display_name);
};

// {"name": ..., "device_type": "Input"|"Output"}, keys in this order.
nlohmann::ordered_json to_json(const AudioDevice& device);

}  // namespace pelko::audio
