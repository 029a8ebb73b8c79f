#pragma once
// The audio host: the machine's audio endpoints and input streams on them.
//
// A render endpoint is an output device (speakers, headphones); a capture
// endpoint is an input device (a microphone). An input stream opened on a
// render endpoint records what that endpoint plays (loopback). Whatever the
// device's own sample format, a stream delivers interleaved 32-bit floats.
//
// Hosts are shared between threads: every method may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::audio_host {

enum class Flow { Render, Capture };

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I8", "I16", ..., "F64".
std::string_view to_string(SampleFormat format);

// What a stream is opened with.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};
// "2 ch, 48000 Hz, F32".
std::string to_string(const StreamConfig& config);

// One configuration an endpoint supports: a channel count and format over a
// range of sample rates. Buffer sizes are in frames; 0 when the host does not say.
struct SupportedRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::uint32_t min_buffer_frames = 0;
  std::uint32_t max_buffer_frames = 0;
  SampleFormat format = SampleFormat::F32;
  // The range taken at its highest sample rate.
  StreamConfig at_max_rate() const { return {channels, max_sample_rate, format}; }
};

struct Endpoint {
  // The host's own identifier, stable while the device exists.
  std::string id;
  // The name to show a user, unique among the endpoints of one flow.
  std::string name;
  Flow flow = Flow::Capture;
  bool operator==(const Endpoint&) const = default;
};

// Called on the stream's capture thread. `samples` holds whole frames of
// interleaved floats and is valid only during the call.
using DataCallback = std::function<void(std::span<const float> samples)>;
// Called on a host thread when the stream fails while open. A device that goes
// away reports a message that contains "device disconnected".
using ErrorCallback = std::function<void(const Error& error)>;

// An open input stream. Created paused; destroying it stops the capture and
// joins the capture thread, so no callback runs once the destructor returned.
// Never destroy a stream from inside one of its own callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status start() = 0;
  virtual Status pause() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // A short name of the host for log lines ("PulseAudio").
  virtual std::string_view name() const = 0;
  // Every active endpoint, render endpoints first, each flow in the host's
  // stable order.
  virtual Result<std::vector<Endpoint>> endpoints() = 0;
  // The system's default endpoint of a flow; none when there is no such device.
  virtual Result<std::optional<Endpoint>> default_endpoint(Flow flow) = 0;
  // The configuration the endpoint runs at natively.
  virtual Result<StreamConfig> default_config(const Endpoint& endpoint) = 0;
  // The endpoint's native configurations.
  virtual Result<std::vector<SupportedRange>> supported_configs(const Endpoint& endpoint) = 0;
  // Opens a paused input stream delivering `config.channels` interleaved float
  // channels at `config.sample_rate` (the host converts from the device's own
  // format); on a render endpoint, a loopback capture of what it plays.
  virtual Result<std::unique_ptr<InputStream>> open_input(const Endpoint& endpoint, const StreamConfig& config,
                                                          DataCallback on_data, ErrorCallback on_error) = 0;
};

// The PulseAudio host (also served by PipeWire's PulseAudio server). Monitor
// sources are not listed as capture endpoints: the loopback of a sink is
// opened on its monitor. Fails when no server can be reached. `server` is a
// server address ("unix:/run/user/1000/pulse/native"); empty: the one the
// environment names (PULSE_SERVER), else the user's own.
Result<std::shared_ptr<Host>> open_pulse_host(const std::string& server = {});

}  // namespace pelko::audio_host
