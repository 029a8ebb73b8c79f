/*
 * Builds the recording notifications in code and turns JSON into notification values, stopping at
 * the first error. A record is first resolved by Members into one pointer per member, and each
 * pointer is then read by the function given for its position. Enumerations go through
 * reading::variant with a table of names, and the index found there selects the C++ type or
 * enumerator. Tables, key lists, numeric positions and the header's declarations are tied together
 * by order alone, so a change to one has to be carried through the others.
 */
#include "notifications/notification.hpp"

#include <array>

#include "notifications/json_reading.hpp"

namespace pelko::notifications {
namespace {

using reading::Payload;
using reading::Variant;

// The row number is what notification_type_from_json switches on, and the payload kind settles
// whether `number` or `text` is used there. {"MeetingReminder": 10} matches row 5 with number 10
// and becomes MeetingReminder{10}.
constexpr std::array<Variant, 8> kTypes{{{"RecordingStarted", Payload::None},
                                          {"RecordingStopped", Payload::None},
                                          {"RecordingPaused", Payload::None},
                                          {"RecordingResumed", Payload::None},
                                          {"TranscriptionComplete", Payload::None},
                                          {"MeetingReminder", Payload::Unsigned},
                                          {"SystemError", Payload::Text},
                                          {"Test", Payload::None}}};
// The row number is cast straight to NotificationPriority, so the rows must follow the
// enumerators: "High" is row 2 and NotificationPriority::High is 2.
constexpr std::array<Variant, 4> kPriorities{
    {{"Low", Payload::None}, {"Normal", Payload::None}, {"High", Payload::None}, {"Critical", Payload::None}}};
constexpr std::array<Variant, 3> kTimeouts{
    {{"Never", Payload::None}, {"Seconds", Payload::Unsigned}, {"Default", Payload::None}}};
constexpr std::array<Variant, 2> kActionTypes{{{"Button", Payload::None}, {"Reply", Payload::None}}};

// A record's members by key (object form) or by position (array form).
class Members {
 public:
  // `keys` in member order; `what` names the record ("struct Notification").
  static Result<Members> of(const Json& value, std::span<const std::string_view> keys, std::string_view what) {
    Members m(keys);
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A key that matches no entry is passed over, and an entry that no key matches keeps its
        // null pointer. The object form therefore never fails here; absence is reported later by
        // get() or all_present().
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (it.key() == keys[i]) m.values_[i] = &it.value();
        }
      }
      return m;
    }
    if (value.is_array()) {
      // The array form must have exactly as many elements as there are keys, because position is
      // all that identifies a member. For the nine notification keys, 8 elements and 10 elements
      // both fail, and the indexing below stays in range.
      if (value.size() < keys.size()) {
        return reading::invalid_length(value.size(), fmt::format("{} with {} elements", what, keys.size()));
      }
      if (value.size() > keys.size()) return reading::invalid_length(value.size(), "fewer elements in array");
      for (std::size_t i = 0; i < keys.size(); ++i) m.values_[i] = &value[i];
      return m;
    }
    return reading::invalid_type(value, what);
  }

  // Member `i` read by `read`; absent fails with the missing-field error.
  template <class F>
  auto get(std::size_t i, F read) const -> decltype(read(std::declval<const Json&>())) {
    // A null pointer means the member is absent. A JSON null is a present value with a valid
    // pointer, and it is up to `read` to accept or refuse it.
    const Json* v = values_[i];
    if (v == nullptr) return reading::missing_field(keys_[i]);
    auto r = read(*v);
    if (!r) return std::unexpected(reading::in_field(std::move(r.error()), keys_[i]));
    return r;
  }

  bool present(std::size_t i) const { return values_[i] != nullptr; }

  // The first required member that is absent, in member order.
  Status all_present(std::span<const bool> optional) const {
    // `optional` runs parallel to the keys and needs an entry for each. With only "title" given,
    // the notification's `id` is skipped as optional and `body` is the one reported.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (values_[i] == nullptr && !optional[i]) return reading::missing_field(keys_[i]);
    }
    return {};
  }

 private:
  explicit Members(std::span<const std::string_view> keys) : keys_(keys), values_(keys.size(), nullptr) {}
  // A view, so the key array must outlive this object; the arrays used here are constants at
  // namespace scope.
  std::span<const std::string_view> keys_;
  // Not owned: these point into the JSON value passed to of(), which must stay alive and unchanged
  // while members are read.
  std::vector<const Json*> values_;
};

constexpr std::array<std::string_view, 9> kNotificationKeys{
    "id", "title", "body", "notification_type", "priority", "timeout", "icon", "sound", "actions"};
// Parallel to kNotificationKeys; the two true entries, 0 and 6, are `id` and `icon`.
constexpr std::array<bool, 9> kNotificationOptional{true, false, false, false, false, false, true, false, false};
constexpr std::array<std::string_view, 3> kActionKeys{"id", "title", "action_type"};

Result<std::vector<NotificationAction>> actions_from_json(const Json& value) {
  if (!value.is_array()) return reading::invalid_type(value, "a sequence");
  std::vector<NotificationAction> out;
  // One bad element fails the whole list, and the actions read before it are dropped. An empty
  // array gives an empty list.
  for (const Json& element : value) {
    if (!element.is_object() && !element.is_array()) return reading::invalid_type(element, "struct NotificationAction");
    auto action = notification_action_from_json(element);
    if (!action) return std::unexpected(action.error());
    out.push_back(std::move(*action));
  }
  return out;
}

}  // namespace

bool Notification::operator==(const Notification& o) const {
  // The payload structs have no comparison of their own, so the variants are compared by
  // alternative first and then by payload where there is one. Equal indexes also guarantee that
  // std::get on the other side finds the same alternative and cannot throw.
  auto same_type = notification_type.index() == o.notification_type.index();
  if (same_type) {
    if (auto* a = std::get_if<MeetingReminder>(&notification_type))
      same_type = a->minutes == std::get<MeetingReminder>(o.notification_type).minutes;
    if (auto* a = std::get_if<SystemError>(&notification_type))
      same_type = a->text == std::get<SystemError>(o.notification_type).text;
  }
  auto same_timeout = timeout.index() == o.timeout.index();
  if (same_timeout) {
    if (auto* a = std::get_if<TimeoutSeconds>(&timeout)) same_timeout = a->seconds == std::get<TimeoutSeconds>(o.timeout).seconds;
  }
  return id == o.id && title == o.title && body == o.body && same_type && priority == o.priority && same_timeout &&
         icon == o.icon && sound == o.sound && actions == o.actions;
}

Notification Notification::make(std::string body, NotificationType type) {
  Notification n;
  n.title = std::string(kProductName);
  n.body = std::move(body);
  n.notification_type = std::move(type);
  n.priority = NotificationPriority::Normal;
  // A default-constructed timeout holds the variant's first alternative, TimeoutNever, so the
  // default has to be set explicitly.
  n.timeout = TimeoutDefault{};
  n.sound = true;
  return n;
}

Notification Notification::recording_started(const std::optional<std::string>& meeting_title) {
  Notification n = make(meeting_title ? "Recording started for meeting: " + *meeting_title
                                      : std::string("Recording has started. Please inform others in the meeting "
                                                    "that you are recording."),
                        RecordingStarted{});
  n.priority = NotificationPriority::High;
  n.timeout = TimeoutSeconds{5};
  return n;
}

Notification Notification::recording_stopped() {
  Notification n = make("Recording has been stopped and saved", RecordingStopped{});
  n.priority = NotificationPriority::Normal;
  n.timeout = TimeoutSeconds{3};
  return n;
}

Result<NotificationType> notification_type_from_json(const Json& value) {
  auto v = reading::variant(value, kTypes);
  if (!v) return std::unexpected(v.error());
  switch (v->index) {
    case 0: return RecordingStarted{};
    case 1: return RecordingStopped{};
    case 2: return RecordingPaused{};
    case 3: return RecordingResumed{};
    case 4: return TranscriptionComplete{};
    case 5: return MeetingReminder{v->number};
    case 6: return SystemError{std::move(v->text)};
    default: return TestNotification{};
  }
}

Result<NotificationPriority> notification_priority_from_json(const Json& value) {
  auto v = reading::variant(value, kPriorities);
  if (!v) return std::unexpected(v.error());
  return static_cast<NotificationPriority>(v->index);
}

Result<NotificationTimeout> notification_timeout_from_json(const Json& value) {
  auto v = reading::variant(value, kTimeouts);
  if (!v) return std::unexpected(v.error());
  // The last row falls to the default branch, as would a row added to kTimeouts without a case of
  // its own.
  switch (v->index) {
    case 0: return TimeoutNever{};
    case 1: return TimeoutSeconds{v->number};
    default: return TimeoutDefault{};
  }
}

Result<NotificationActionType> notification_action_type_from_json(const Json& value) {
  auto v = reading::variant(value, kActionTypes);
  if (!v) return std::unexpected(v.error());
  return static_cast<NotificationActionType>(v->index);
}

Result<NotificationAction> notification_action_from_json(const Json& value) {
  auto m = Members::of(value, kActionKeys, "struct NotificationAction");
  if (!m) return std::unexpected(m.error());
  NotificationAction a;
  // Unlike notification_from_json, this reports an absent member as soon as it is reached: without
  // an `id`, a malformed `title` is never looked at.
  auto id = m->get(0, reading::text);
  if (!id) return std::unexpected(id.error());
  auto title = m->get(1, reading::text);
  if (!title) return std::unexpected(title.error());
  auto type = m->get(2, notification_action_type_from_json);
  if (!type) return std::unexpected(type.error());
  return NotificationAction{std::move(*id), std::move(*title), *type};
}

Result<Notification> notification_from_json(const Json& value) {
  auto m = Members::of(value, kNotificationKeys, "struct Notification");
  if (!m) return std::unexpected(m.error());
  // Every member given is read before a missing one is reported, as a reader
  // walking the object meets them.
  Notification n;
  // An absent member counts as success and leaves the field at its default; the check after all
  // the reads turns a required one into an error.
  auto take = [&m](std::size_t i, auto& field, auto read) -> Status {
    if (!m->present(i)) return {};
    auto r = m->get(i, read);
    if (!r) return std::unexpected(r.error());
    field = std::move(*r);
    return {};
  };
  // Once a read fails the remaining ones are skipped, so the first error in member order is
  // returned, whatever order the object's keys are in. The numbers are positions in
  // kNotificationKeys.
  Status read = take(0, n.id, reading::optional_text);
  if (read) read = take(1, n.title, reading::text);
  if (read) read = take(2, n.body, reading::text);
  if (read) read = take(3, n.notification_type, notification_type_from_json);
  if (read) read = take(4, n.priority, notification_priority_from_json);
  if (read) read = take(5, n.timeout, notification_timeout_from_json);
  if (read) read = take(6, n.icon, reading::optional_text);
  if (read) read = take(7, n.sound, reading::boolean);
  if (read) read = take(8, n.actions, actions_from_json);
  if (!read) return std::unexpected(read.error());
  if (auto present = m->all_present(kNotificationOptional); !present) return std::unexpected(present.error());
  return n;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3 masks to C0
    // and counts, A9 masks to 80 and does not, giving 1. The text is not validated, so malformed
    // input still yields a number.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace pelko::notifications
