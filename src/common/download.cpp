/*
 * Checks a fetched file and puts it in place, and paces progress reports. Verification comes
 * first, then the look at the stop request, then the install, and a failure at one step ends the
 * sequence.
 */
#include "common/download.hpp"

#include "platform/files/replace.hpp"

namespace pelko::common {

namespace fs = std::filesystem;

fs::path partial_download_path(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

std::expected<void, InstallFailure> install_verified_download(const fs::path& part, const fs::path& target,
                                                              const ArtifactManifestEntry& expected,
                                                              std::stop_token stop, files::FileOperations& ops) {
  auto failed = [&](InstallStep step, Error error) {
    (void)ops.remove(part);
    return std::unexpected(InstallFailure{step, std::move(error)});
  };
  if (auto verified = verify_downloaded_artifact(part, expected); !verified) {
    return failed(InstallStep::Verify, std::move(verified.error()));
  }
  if (stop.stop_requested()) return failed(InstallStep::Cancelled, Error("download cancelled", ErrorKind::Cancelled));
  if (auto installed = files::install_file(part, target, ops); !installed) {
    return failed(InstallStep::Install, std::move(installed.error().error));
  }
  return {};
}

// `last_time_` is read through `now_`, so `now_` must stay declared before it in the class.
ProgressThrottle::ProgressThrottle(std::chrono::milliseconds interval, Now now)
    : interval_(interval), now_(std::move(now)), last_time_(now_()) {}

void ProgressThrottle::restart(unsigned percent) {
  last_percent_ = percent;
  last_time_ = now_();
}

bool ProgressThrottle::due(unsigned percent, bool force) {
  const auto now = now_();
  // After a report of 40, 41 is due at once, but 40 or 39 waits for the interval. A lower value
  // that gets reported becomes the new mark.
  if (!force && percent <= last_percent_ && now - last_time_ < interval_) return false;
  last_percent_ = percent;
  last_time_ = now;
  return true;
}

}  // namespace pelko::common
