#pragma once
// The application's one diarization service, made on first use (the models
// folder lies under the data folder, known only once the application runs).

#include <filesystem>
#include <memory>
#include <mutex>

#include "diarization/service.hpp"
#include "platform/base/result.hpp"

namespace pelko::diarization {

class DiarizationSlot {
 public:
  explicit DiarizationSlot(ServiceOptions options = {}) : options_(std::move(options)) {}

  // The service over <app_data_dir>/models/diarization.
  DiarizationService& service(const std::filesystem::path& app_data_dir) {
    std::lock_guard lock(mu_);
    if (!service_) {
      service_ = std::make_unique<DiarizationService>(models_dir(app_data_dir), options_);
    }
    return *service_;
  }

 private:
  ServiceOptions options_;
  std::mutex mu_;
  std::unique_ptr<DiarizationService> service_;
};

}  // namespace pelko::diarization
