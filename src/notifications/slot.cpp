/*
 * Builds the notification manager and puts it in a slot that accepts only the first one. Building
 * happens outside the slot's lock, so two callers may each make a manager at once; fill() then
 * decides which is kept, and both ensure_manager() and start_up() go through it.
 */
#include "notifications/slot.hpp"

#include "platform/base/log.hpp"

namespace pelko::notifications {
namespace {
const log::Logger kLog("app_lib::notifications::commands");
const log::Logger kStartLog("app_lib");
}  // namespace

std::shared_ptr<NotificationManager> NotificationSlot::manager() const {
  std::lock_guard lock(mu_);
  return manager_;
}

std::shared_ptr<NotificationManager> NotificationSlot::fill(std::shared_ptr<NotificationManager> made) {
  std::lock_guard lock(mu_);
  // The check and the store share one lock, so a late caller gets the earlier manager back.
  if (!manager_) manager_ = std::move(made);
  return manager_;
}

Result<std::shared_ptr<NotificationManager>> NotificationSlot::make_manager() const {
  kLog.info("Initializing notification manager...");
  auto file = files_();
  if (!file) return std::unexpected(file.error());
  auto made = NotificationManager::create(std::move(*file), desktop_);
  if (!made) return std::unexpected(made.error());
  kLog.info("Notification manager initialized successfully");
  return made;
}

Result<std::shared_ptr<NotificationManager>> NotificationSlot::ensure_manager() {
  if (auto held = manager()) return held;
  auto made = make_manager();
  if (!made) return std::unexpected(made.error());
  return fill(std::move(*made));
}

void start_up(NotificationSlot& slot) {
  auto made = slot.make_manager();
  if (!made) {
    kStartLog.error("Failed to initialize notification manager: {}", made.error().long_form());
    return;
  }
  // A failed request is only logged; the manager still goes into the slot.
  if (auto asked = (*made)->request_permission(); !asked) {
    kStartLog.error("Failed to request initial permission: {}", asked.error().long_form());
  }
  // A different pointer coming back means another caller filled the slot meanwhile.
  if (slot.fill(*made) != *made) {
    kStartLog.info("Notification system was initialized meanwhile; keeping that manager");
    return;
  }
  kStartLog.info("Notification system initialized; consent stays as the user set it");
}

}  // namespace pelko::notifications
