#pragma once
// The application's one diarization service, made on first use (the models
// folder lies under the data folder, known only once the application runs).

#include <filesystem>
#include <memory>
#include <mutex>

#include "diarization/service.hpp"
#include "platform/base/result.hpp"

namespace pelko::shell {

class DiarizationState {
 public:
  explicit DiarizationState(diarization::ServiceOptions options = {}) : options_(std::move(options)) {}

  // The service over <app_data_dir>/models/diarization.
  diarization::DiarizationService& service(const std::filesystem::path& app_data_dir) {
    std::lock_guard lock(mu_);
    if (!service_) {
      service_ = std::make_unique<diarization::DiarizationService>(diarization::models_dir(app_data_dir), options_);
    }
    return *service_;
  }

 private:
  diarization::ServiceOptions options_;
  std::mutex mu_;
  std::unique_ptr<diarization::DiarizationService> service_;
};

}  // namespace pelko::shell
