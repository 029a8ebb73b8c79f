#pragma once
// Toasts through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). With no session bus or no server owning that name,
// every call fails with ErrorKind::Unavailable; nothing here ever crashes or
// waits on the main loop. Calls block on the bus: make them off the main
// thread.

#include <memory>
#include <string>

#include "platform/base/result.hpp"

namespace pelko::notify {

struct Toast {
  std::string title;
  // Plain text, empty for none; escaped for a server that reads the body as
  // markup, so that it shows exactly this text.
  std::string body;
  std::string icon;  // an icon name or file path; empty for none
};

// Who answers for the desktop's notifications.
struct ServerInfo {
  std::string name;
  std::string vendor;
  std::string version;
  std::string protocol_version;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the toast to the server. The error's message is the service's own
  // text (or says that no server answers).
  virtual Status show(const Toast& toast) const = 0;
  // The server's identity: the desktop's answer to whether this application
  // may show notifications (a server that answers shows them).
  virtual Result<ServerInfo> server() const = 0;
};

// The desktop's service through libnotify; `app_name` is the sender the
// server shows (the first name a process registers wins).
std::shared_ptr<Notifier> desktop_notifier(std::string app_name);

}  // namespace pelko::notify
