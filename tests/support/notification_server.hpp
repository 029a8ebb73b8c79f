#pragma once
// The desktop's notification service for tests: owns
// org.freedesktop.Notifications on the session bus of the test services and
// records every Notify call, as a notification daemon would receive it.
// Only one process of the bus can own the name: tests that start it (or need
// it absent) share the CTest resource lock "desktop-notifications".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::test {

class NotificationServer {
 public:
  struct Received {
    std::string app_name;
    std::string summary;  // the title
    std::string body;
  };

  // Fails when the bus cannot be reached or another process owns the name.
  // With `body_markup` the server says it reads bodies as markup, as most
  // desktops' servers do; `Received::body` is then the text as it came.
  static Result<std::unique_ptr<NotificationServer>> start(bool body_markup = false);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<Received> received() const;
  // How many GetServerInformation calls were answered.
  std::uint64_t information_requests() const;

  struct State;

 private:
  explicit NotificationServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelko::test
