#pragma once
// A PulseAudio module of one test on the test sound server (a null sink, a
// remapped source): loaded by the constructor, unloaded by unload() or at the end.

#include <string>
#include <vector>

#include "platform/process/run.hpp"

namespace pelko::testing {

class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    auto out = process::run(process::Command("pactl").args(args));
    if (out && out->success()) id_ = out->stdout_data.substr(0, out->stdout_data.find('\n'));
  }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  ~PulseModule() { unload(); }

  // The arguments of a null sink, and of a source fed by a sink's monitor,
  // each described by its own name (which is then the device's name).
  static std::vector<std::string> null_sink(const std::string& name) {
    return {"module-null-sink", "sink_name=" + name, "sink_properties=device.description=" + name};
  }
  static std::vector<std::string> remapped_source(const std::string& sink, const std::string& name) {
    return {"module-remap-source", "master=" + sink + ".monitor", "source_name=" + name,
            "source_properties=device.description=" + name};
  }

  bool loaded() const { return !id_.empty(); }
  bool unload() {
    if (id_.empty()) return false;
    auto out = process::run(process::Command("pactl").args({"unload-module", id_}));
    id_.clear();
    return out && out->success();
  }

 private:
  std::string id_;
};

}  // namespace pelko::testing
