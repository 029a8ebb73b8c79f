#pragma once
// The stand-in helper (fake_helper/main.cpp) as the tests drive it: a models
// folder with (empty) files for the catalogue's models, the helper's own log
// of what it was asked, and the environment variables that script it.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/client.hpp"
#include "builtin_ai/sidecar.hpp"
#include "support/temp_dir.hpp"
#include "support/test_time.hpp"

namespace pelko::testing {

// Sets environment variables for one test (the helper inherits them when it
// starts) and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv& set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

// Polls `done` every 10 ms for at most `limit` (scaled).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test::eventually(done, limit, std::chrono::milliseconds(10));
}

class FakeHelperWorld {
 public:
  FakeHelperWorld() : dir_("pelko-fake-helper") {
    env_.set("FAKE_LOG", log_path().string());
    for (const auto& spec : builtin_ai::builtin_model_catalog()) {
      std::filesystem::create_directories(builtin_ai::builtin_models_dir(dir_.path()));
      std::ofstream(builtin_ai::builtin_models_dir(dir_.path()) / spec.gguf_file) << "stand-in";
    }
  }

  const std::filesystem::path& app_data_dir() const { return dir_.path(); }
  std::filesystem::path log_path() const { return dir_.file("fake-helper.log"); }
  ScopedEnv& env() { return env_; }

  // The helper's log lines that start with `prefix` ("start", "generate", "ping", "shutdown").
  std::vector<std::string> logged(const std::string& prefix) const {
    std::ifstream in(log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  static builtin_ai::SidecarTimings short_timings() {
    builtin_ai::SidecarTimings t;
    t.health_interval = std::chrono::milliseconds(50);
    t.idle_interval = std::chrono::milliseconds(50);
    t.ping_timeout = std::chrono::milliseconds(300);
    t.shutdown_grace = std::chrono::milliseconds(300);
    return t;
  }

  builtin_ai::SidecarSlot::Factory factory(builtin_ai::SidecarTimings timings = short_timings(),
                                           std::string idle_timeout = "300") const {
    return [timings, idle_timeout] {
      builtin_ai::HelperSearch search;
      search.override_path = PELKO_FAKE_LLAMA_HELPER_PATH;
      return builtin_ai::SidecarManager::create(search, idle_timeout, timings);
    };
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace pelko::testing
