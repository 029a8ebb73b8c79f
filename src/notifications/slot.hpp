#pragma once
// The application's one notification manager, made by the start-up task, the
// manual initialisation command or the first recording start, whichever
// comes first. Once filled the slot keeps its manager for the rest of the
// run: a manager made later by a racing caller is dropped instead of
// replacing it, so a change made through the first one is never lost.

#include <functional>
#include <memory>
#include <mutex>

#include "notifications/manager.hpp"
#include "notifications/settings.hpp"
#include "platform/notify/notifier.hpp"

namespace pelko::notifications {

class NotificationSlot {
 public:
  using FileSource = std::function<Result<SettingsFile>()>;
  // `files` finds the settings file each time a manager (or a fall-back
  // toast) needs it; `desktop` is the desktop's notification service.
  NotificationSlot(FileSource files, std::shared_ptr<const notify::Notifier> desktop)
      : files_(std::move(files)), desktop_(std::move(desktop)) {}

  // The manager, or null while the slot is empty.
  std::shared_ptr<NotificationManager> manager() const;
  // Stores `made` when the slot is empty; the manager the slot holds now.
  std::shared_ptr<NotificationManager> fill(std::shared_ptr<NotificationManager> made);
  // A new, initialised manager, not stored (with the log lines of its making).
  Result<std::shared_ptr<NotificationManager>> make_manager() const;
  // The slot's manager, made and stored first when the slot is empty.
  Result<std::shared_ptr<NotificationManager>> ensure_manager();

  Result<SettingsFile> settings_file() const { return files_(); }
  const notify::Notifier& desktop() const { return *desktop_; }

 private:
  FileSource files_;
  std::shared_ptr<const notify::Notifier> desktop_;
  mutable std::mutex mu_;
  std::shared_ptr<NotificationManager> manager_;
};

// The start-up task: makes the manager, asks the desktop for its permission
// and fills the slot. Consent is left as the user set it. Failures are logged;
// the slot then stays empty.
void start_up(NotificationSlot& slot);

}  // namespace pelko::notifications
