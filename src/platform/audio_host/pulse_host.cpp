// The PulseAudio host over miniaudio.
//
// PulseAudio names every sink's monitor source "<sink name>.monitor"; that
// source carries what the sink plays. Monitors are left out of the capture
// endpoints (they are no microphones) and a loopback of a sink is a capture on
// its monitor. Descriptions are the names users know, but the server does not
// keep them unique (two null sinks are both "Null Output"); a description shared
// by two endpoints of one flow gets the server's name in parentheses, so that
// each name picks exactly one device.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <miniaudio.h>

#include "platform/audio_host/audio_host.hpp"
#include "platform/base/log.hpp"

namespace pelko::audio_host {
namespace {

const log::Logger kLog("app_lib::platform::audio_host");

// A busy sound server refuses the connections beyond the few it has not yet
// taken; each connection is tried again a moment later, the pause doubling,
// before it counts as failed (1.5 s in all).
constexpr int kConnectTries = 5;
constexpr std::chrono::milliseconds kFirstConnectPause{100};

template <class Connect>
ma_result connect_with_retries(std::string_view what, Connect&& connect) {
  ma_result r = connect();
  auto pause = kFirstConnectPause;
  for (int attempt = 1; r != MA_SUCCESS && attempt < kConnectTries; ++attempt) {
    kLog.warn("{} failed ({}); trying again in {} ms", what, ma_result_description(r), pause.count());
    std::this_thread::sleep_for(pause);
    pause *= 2;
    r = connect();
  }
  return r;
}
constexpr std::string_view kMonitorSuffix = ".monitor";

std::string ma_error(ma_result result) { return ma_result_description(result); }

SampleFormat from_ma(ma_format format) {
  switch (format) {
    case ma_format_u8: return SampleFormat::U8;
    case ma_format_s16: return SampleFormat::I16;
    case ma_format_s24:  // packed 24-bit: the nearest format of the list
    case ma_format_s32: return SampleFormat::I32;
    default: return SampleFormat::F32;
  }
}

struct RawDevice {
  ma_device_type type;
  ma_device_id id;
  std::string description;
  bool is_default;
};

class PulseHost;

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseHost> host, std::string name, std::uint16_t channels, DataCallback on_data,
              ErrorCallback on_error)
      : host_(std::move(host)), name_(std::move(name)), channels_(channels), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (!initialised_) return;
    stop_requested_ = true;
    // Uninitialising a started device waits for its thread without waking it,
    // and a thread whose stream the server closed sleeps forever: stopping
    // first wakes it.
    if (ma_device_is_started(&device_)) ma_device_stop(&device_);
    ma_device_uninit(&device_);  // joins the device's thread
  }

  Status init(ma_context* context, const ma_device_id& id, std::uint32_t sample_rate) {
    ma_device_config config = ma_device_config_init(ma_device_type_capture);
    config.capture.pDeviceID = &id;
    config.capture.format = ma_format_f32;
    config.capture.channels = channels_;
    config.sampleRate = sample_rate;
    config.dataCallback = &PulseStream::on_data;
    config.notificationCallback = &PulseStream::on_notification;
    config.pUserData = this;
    config.pulse.pStreamNameCapture = "Pelko capture";
    // A recording needs no low latency: periods of 100 ms instead of 10 ms
    // wake the device thread and the pipeline behind it a tenth as often.
    config.performanceProfile = ma_performance_profile_conservative;
    ma_result r = connect_with_retries("Opening the audio stream on " + name_,
                                       [&] { return ma_device_init(context, &config, &device_); });
    if (r != MA_SUCCESS) return failf(ErrorKind::Unavailable, "Failed to open audio stream on {}: {}", name_, ma_error(r));
    initialised_ = true;
    watch_stream_state(context);
    return {};
  }

  Status start() override {
    stop_requested_ = false;
    ma_result r = ma_device_start(&device_);
    if (r != MA_SUCCESS) return failf(ErrorKind::Unavailable, "Failed to start audio stream on {}: {}", name_, ma_error(r));
    return {};
  }

  Status pause() override {
    stop_requested_ = true;
    ma_result r = ma_device_stop(&device_);
    if (r != MA_SUCCESS) return failf(ErrorKind::Unavailable, "Failed to pause audio stream on {}: {}", name_, ma_error(r));
    return {};
  }

 private:
  static void on_data(ma_device* device, void*, const void* input, ma_uint32 frames) {
    auto* self = static_cast<PulseStream*>(device->pUserData);
    if (!input || !self->on_data_) return;
    self->on_data_(std::span<const float>(static_cast<const float*>(input), std::size_t{frames} * self->channels_));
  }

  static void on_notification(const ma_device_notification* notification) {
    auto* self = static_cast<PulseStream*>(notification->pDevice->pUserData);
    switch (notification->type) {
      case ma_device_notification_type_stopped:
        // A suspended device reports "stopped" while the stream stays started
        // and resumes by itself; only a stop nobody asked for is a loss.
        if (self->stop_requested_ || ma_device_get_state(notification->pDevice) == ma_device_state_started) return;
        self->report(fmt::format("Audio device disconnected: {}: the stream stopped", self->name_));
        break;
      case ma_device_notification_type_rerouted:
        // The server moves a stream away from a device only when that device
        // is removed (or the user moves it): it no longer records our device.
        self->report(fmt::format("Audio device disconnected: {}: the stream was moved to another device", self->name_));
        break;
      default:
        break;
    }
  }

  // A server without stream rescue (or with nowhere to move the stream to)
  // closes the streams of a removed device; miniaudio does not watch for that,
  // so the stream's state is watched here. The callback runs on the device's
  // own thread, which only iterates once the device is started: setting it
  // right after the device was opened races with nothing.
  void watch_stream_state(ma_context* context) {
    using NotifyFn = void (*)(void* stream, void* user);
    using SetStateCallbackFn = void (*)(void* stream, NotifyFn callback, void* user);
    auto* set_state_callback = reinterpret_cast<SetStateCallbackFn>(
        ::dlsym(context->pulse.pulseSO, "pa_stream_set_state_callback"));
    get_state_ = reinterpret_cast<GetStateFn>(context->pulse.pa_stream_get_state);
    if (!set_state_callback || !get_state_ || !device_.pulse.pStreamCapture) {
      kLog.warn("Cannot watch the state of the stream on {}: a removed device may go unnoticed", name_);
      return;
    }
    set_state_callback(device_.pulse.pStreamCapture, &PulseStream::on_stream_state, this);
  }

  static void on_stream_state(void* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const int state = self->get_state_(stream);
    constexpr int kFailed = 3, kTerminated = 4;  // pa_stream_state_t
    if ((state == kFailed || state == kTerminated) && !self->stop_requested_)
      self->report(fmt::format("Audio device disconnected: {}: the server closed the stream", self->name_));
  }

  void report(std::string message) {
    kLog.warn("{}", message);
    if (!lost_.exchange(true) && on_error_) on_error_(Error(std::move(message), ErrorKind::Unavailable));
  }

  std::shared_ptr<PulseHost> host_;  // keeps the context alive for the device
  std::string name_;
  std::uint16_t channels_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  using GetStateFn = int (*)(void* stream);
  GetStateFn get_state_ = nullptr;
  ma_device device_{};
  bool initialised_ = false;
  std::atomic<bool> stop_requested_{true};
  std::atomic<bool> lost_{false};
};

class PulseHost final : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  ~PulseHost() override {
    if (initialised_) ma_context_uninit(&context_);
  }

  Status init(const std::string& server) {
    ma_context_config config = ma_context_config_init();
    config.pulse.pApplicationName = "Pelko";
    if (!server.empty()) config.pulse.pServerName = server.c_str();
    config.pulse.tryAutoSpawn = MA_FALSE;
    ma_backend backends[] = {ma_backend_pulseaudio};
    ma_result r = connect_with_retries("Connecting to the PulseAudio server",
                                       [&] { return ma_context_init(backends, 1, &config, &context_); });
    if (r != MA_SUCCESS) return failf(ErrorKind::Unavailable, "Failed to connect to the PulseAudio server: {}", ma_error(r));
    initialised_ = true;
    return {};
  }

  std::string_view name() const override { return "PulseAudio"; }

  Result<std::vector<Endpoint>> endpoints() override {
    auto listing = list();
    if (!listing) return fail(listing.error());
    return std::move(listing->endpoints);
  }

  Result<std::optional<Endpoint>> default_endpoint(Flow flow) override {
    auto listing = list();
    if (!listing) return fail(listing.error());
    for (const auto& e : listing->endpoints)
      if (e.flow == flow && listing->defaults.contains(e.id)) return std::optional<Endpoint>(e);
    return std::optional<Endpoint>();
  }

  Result<StreamConfig> default_config(const Endpoint& endpoint) override {
    auto info = device_info(endpoint);
    if (!info) return fail(info.error());
    if (info->nativeDataFormatCount == 0)
      return failf(ErrorKind::Unavailable, "The audio server reports no format for {}", endpoint.name);
    const auto& f = info->nativeDataFormats[0];
    return StreamConfig{static_cast<std::uint16_t>(f.channels), f.sampleRate, from_ma(f.format)};
  }

  Result<std::vector<SupportedRange>> supported_configs(const Endpoint& endpoint) override {
    auto info = device_info(endpoint);
    if (!info) return fail(info.error());
    std::vector<SupportedRange> out;
    for (ma_uint32 i = 0; i < info->nativeDataFormatCount; ++i) {
      const auto& f = info->nativeDataFormats[i];
      out.push_back({static_cast<std::uint16_t>(f.channels), f.sampleRate, f.sampleRate, 0, 0, from_ma(f.format)});
    }
    return out;
  }

  Result<std::unique_ptr<InputStream>> open_input(const Endpoint& endpoint, const StreamConfig& config,
                                                  DataCallback on_data, ErrorCallback on_error) override {
    if (config.channels == 0 || config.sample_rate == 0)
      return failf(ErrorKind::InvalidData, "Invalid stream configuration for {}: {}", endpoint.name, to_string(config));
    std::string source = endpoint.flow == Flow::Render ? endpoint.id + std::string(kMonitorSuffix) : endpoint.id;
    ma_device_id id{};
    if (source.size() >= sizeof(id.pulse)) return failf(ErrorKind::InvalidData, "Audio device name too long: {}", source);
    std::memcpy(id.pulse, source.data(), source.size());
    auto stream = std::make_unique<PulseStream>(shared_from_this(), endpoint.name, config.channels, std::move(on_data),
                                                std::move(on_error));
    {
      // Opening a device asks the context's connection about its source: a
      // listing on another thread at the same time would run the same main
      // loop twice, which libpulse answers with an abort.
      std::lock_guard lock(mutex_);
      if (auto r = stream->init(&context_, id, config.sample_rate); !r) return fail(r.error());
    }
    kLog.debug("Opened input stream on {} ({}): {}", endpoint.name, source, to_string(config));
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  struct Listing {
    std::vector<Endpoint> endpoints;
    std::set<std::string> defaults;  // ids
  };

  Result<std::vector<RawDevice>> enumerate() {
    std::vector<RawDevice> raw;
    auto collect = [](ma_context*, ma_device_type type, const ma_device_info* info, void* user) -> ma_bool32 {
      static_cast<std::vector<RawDevice>*>(user)->push_back({type, info->id, info->name, info->isDefault != 0});
      return MA_TRUE;
    };
    std::lock_guard lock(mutex_);
    ma_result r = ma_context_enumerate_devices(&context_, collect, &raw);
    if (r != MA_SUCCESS) return failf(ErrorKind::Unavailable, "Failed to enumerate audio devices: {}", ma_error(r));
    return raw;
  }

  Result<Listing> list() {
    auto raw = enumerate();
    if (!raw) return fail(raw.error());
    std::set<std::string> monitors;
    for (const auto& d : *raw)
      if (d.type == ma_device_type_playback) monitors.insert(std::string(d.id.pulse) + std::string(kMonitorSuffix));
    Listing out;
    for (ma_device_type type : {ma_device_type_playback, ma_device_type_capture}) {
      const Flow flow = type == ma_device_type_playback ? Flow::Render : Flow::Capture;
      std::vector<const RawDevice*> devices;
      std::map<std::string, int> uses;
      for (const auto& d : *raw) {
        if (d.type != type || (type == ma_device_type_capture && monitors.contains(d.id.pulse))) continue;
        devices.push_back(&d);
        ++uses[d.description];
      }
      for (const RawDevice* d : devices) {
        std::string name;
        if (d->description.empty()) name = d->id.pulse;
        else if (uses[d->description] > 1) name = fmt::format("{} ({})", d->description, d->id.pulse);
        else name = d->description;
        out.endpoints.push_back({d->id.pulse, std::move(name), flow});
        if (d->is_default) out.defaults.insert(d->id.pulse);
      }
    }
    return out;
  }

  Result<ma_device_info> device_info(const Endpoint& endpoint) {
    ma_device_id id{};
    if (endpoint.id.size() >= sizeof(id.pulse)) return failf(ErrorKind::InvalidData, "Audio device name too long: {}", endpoint.id);
    std::memcpy(id.pulse, endpoint.id.data(), endpoint.id.size());
    ma_device_info info{};
    std::lock_guard lock(mutex_);
    ma_result r = ma_context_get_device_info(
        &context_, endpoint.flow == Flow::Render ? ma_device_type_playback : ma_device_type_capture, &id, &info);
    if (r != MA_SUCCESS)
      return failf(ErrorKind::Unavailable, "Failed to read the configuration of {}: {}", endpoint.name, ma_error(r));
    return info;
  }

  ma_context context_{};
  bool initialised_ = false;
  std::mutex mutex_;  // the context's server connection serves one request at a time
};

}  // namespace

Result<std::shared_ptr<Host>> open_pulse_host(const std::string& server) {
  auto host = std::make_shared<PulseHost>();
  if (auto r = host->init(server); !r) return fail(r.error());
  return std::shared_ptr<Host>(std::move(host));
}

}  // namespace pelko::audio_host
