#pragma once
// A desktop notification service for tests that need no session bus: keeps
// what it was asked to show, and answers as a present, absent or failing
// service would.

#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/notifier.hpp"

namespace pelko::test {

class FakeNotifier final : public notify::Notifier {
 public:
  enum class Service { Present, Absent, Failing };
  explicit FakeNotifier(Service service = Service::Present) : service_(service) {}

  Status show(const notify::Toast& toast) const override {
    if (service_ == Service::Absent) return fail("no notification server answers", ErrorKind::Unavailable);
    if (service_ == Service::Failing) return fail("the server refused the notification", ErrorKind::Unavailable);
    std::lock_guard lock(mu_);
    shown_.push_back(toast);
    return {};
  }
  Result<notify::ServerInfo> server() const override {
    if (service_ == Service::Absent) return fail("no notification server answers", ErrorKind::Unavailable);
    return notify::ServerInfo{"fake", "Pelko", "1", "1.2"};
  }

  std::vector<notify::Toast> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  Service service_;
  mutable std::mutex mu_;
  mutable std::vector<notify::Toast> shown_;
};

}  // namespace pelko::test
