// Reading notifications sent by the interface: the two forms of each
// enumeration and record, and every refusal naming what was expected.

#include <gtest/gtest.h>

#include <string>

#include "notifications/notification.hpp"

namespace pelko::notifications {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// A complete notification object with `member` replaced (or removed, for
// an empty value text).
Json with(const std::string& member, const std::string& value) {
  // The base object is acceptable as it stands, so a refusal comes from the one member changed.
  // The value is JSON text, which means a string needs its own quotes: "null" sets the member to
  // null, while an empty text removes it.
  Json n = parse(R"({"id": "n1", "title": "Pelko", "body": "Saved", "notification_type": "RecordingPaused",
                     "priority": "Normal", "timeout": "Default", "icon": null, "sound": true, "actions": []})");
  if (value.empty()) {
    n.erase(member);
  } else {
    n[member] = parse(value);
  }
  return n;
}

TEST(NotificationReading, EnumerationsInBothFormsAndEveryRefusal) {
  // A variant without data is read from its bare name or from a one-key map holding null; one with
  // data needs the map. So "Never" passes, {"Never": 1} has a value too many and "Seconds" lacks
  // one. The number must fit 64 unsigned bits: 0 and 18446744073709551615, the largest, pass, and
  // -1 and 2.5 do not.
  struct Case {
    std::string member, value;
    std::string error;  // empty: accepted
  } cases[] = {
      {"timeout", R"("Default")", ""},
      {"timeout", R"({"Default": null})", ""},
      {"timeout", R"("Never")", ""},
      {"timeout", R"({"Seconds": 0})", ""},
      {"timeout", R"({"Seconds": 18446744073709551615})", ""},
      {"timeout", R"("Seconds")", "invalid type: unit variant, expected newtype variant"},
      {"timeout", R"({"Seconds": -1})", "invalid value: a negative integer, expected u64"},
      {"timeout", R"({"Seconds": 2.5})", "invalid type: floating point, expected u64"},
      {"timeout", R"({"Seconds": 5, "Never": null})", "invalid value: map with 2 keys, expected map with a single key"},
      {"timeout", R"({})", "invalid value: map with 0 keys, expected map with a single key"},
      {"timeout", R"({"Never": 1})", "invalid type: integer, expected unit variant"},
      {"notification_type", R"({"SystemError": "disk full"})", ""},
      {"notification_type", R"({"MeetingReminder": 15})", ""},
      {"notification_type", R"("SystemError")", "invalid type: unit variant, expected newtype variant"},
      {"notification_type", R"({"SystemError": 3})", "invalid type: integer, expected a string"},
      {"priority", R"("high")",
       "unknown variant, expected one of `Low`, `Normal`, `High`, `Critical`"},
      {"priority", "2", "invalid type: integer, expected string or map"},
      {"priority", "null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto read = notification_from_json(with(c.member, c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.member << " = " << c.value << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.member << " = " << c.value;
      // The reader adds the member's name to the message, so the table leaves it out: -1 seconds
      // ends in "expected u64 (field `timeout`)".
      EXPECT_EQ(read.error().message(), c.error + " (field `" + c.member + "`)") << c.value;
      EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
    }
  }
  // Acceptance alone would not show that the data arrived, so the value is taken out of each kind
  // of variant.
  EXPECT_EQ(std::get<TimeoutSeconds>(notification_from_json(with("timeout", R"({"Seconds": 5})"))->timeout).seconds, 5u);
  EXPECT_EQ(std::get<SystemError>(notification_from_json(with("notification_type", R"({"SystemError": "disk"})"))
                                      ->notification_type).text, "disk");
}

TEST(NotificationReading, RecordMembersAndTheArrayForm) {
  // Here each case is a whole value, because the array form has no member names to replace. The id
  // and the icon may be absent, the actions may not. A missing member of the notification is named
  // once; one missing inside an action is followed by the field that holds the action.
  struct Case {
    Json value;
    std::string error;  // empty: accepted
  } cases[] = {
      {with("id", ""), ""},
      {with("icon", ""), ""},
      {with("actions", R"([{"id": "open", "title": "Open", "action_type": "Button", "link": "https://x"}])"), ""},
      {with("actions", R"([["reply", "Reply", "Reply"]])"), ""},
      {with("actions", ""), "missing field `actions`"},
      {with("title", "null"), "invalid type: null, expected a string (field `title`)"},
      {with("sound", "1"), "invalid type: integer, expected a boolean (field `sound`)"},
      {with("actions", "[5]"), "invalid type: integer, expected struct NotificationAction (field `actions`)"},
      {with("actions", R"([["reply", "Reply"]])"),
       "invalid length 2, expected struct NotificationAction with 3 elements (field `actions`)"},
      {with("actions", R"([{"id": "open", "title": "Open"}])"), "missing field `action_type` (field `actions`)"},
      {parse(R"(["n1", "Pelko", "Saved", "RecordingPaused", "Normal", "Default", null, true])"),
       "invalid length 8, expected struct Notification with 9 elements"},
      {parse(R"(["n1", "Pelko", "Saved", "RecordingPaused", "Normal", "Default", null, true, [], 1])"),
       "invalid length 10, expected fewer elements in array"},
      {parse(R"("Pelko")"), "invalid type: string, expected struct Notification"},
  };
  for (const auto& c : cases) {
    auto read = notification_from_json(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.value.dump() << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.value.dump();
      // The two wrong lengths are refused in different words: 8 elements are too few for the
      // struct, while with 10 the nine are read and one is left over.
      EXPECT_EQ(read.error().message(), c.error) << c.value.dump();
    }
  }

  // The icon is absent here and null in the array below; both must read as no icon, or the
  // comparison of the two would fail.
  auto object = notification_from_json(with("icon", ""));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->icon, std::nullopt);
  auto array = notification_from_json(
      parse(R"(["n1", "Pelko", "Saved", "RecordingPaused", "Normal", "Default", null, true, []])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *object) << "the array form reads as the object form";
  // The extra "link" member is read past and leaves no trace in the action.
  auto action = notification_from_json(
      with("actions", R"([{"id": "open", "title": "Open", "action_type": "Button", "link": "https://x"}])"));
  EXPECT_EQ(action->actions, (std::vector<NotificationAction>{{"open", "Open", NotificationActionType::Button}}));
}

TEST(RecordingNotifications, BodiesFollowTheMeetingTitle) {
  EXPECT_EQ(Notification::recording_started(std::nullopt).body,
            "Recording has started. Please inform others in the meeting that you are recording.");
  // Pins the length in characters, so a change of wording that alters it is noticed here too.
  EXPECT_EQ(char_count(Notification::recording_started(std::nullopt).body), 82u);
  EXPECT_EQ(Notification::recording_started("Weekly sync").body, "Recording started for meeting: Weekly sync");
  // An empty title is still a title: the body takes the meeting form and ends after the colon and
  // space. Just a missing title gives the general sentence.
  EXPECT_EQ(Notification::recording_started("").body, "Recording started for meeting: ");
  EXPECT_EQ(Notification::recording_started("x").priority, NotificationPriority::High);
  EXPECT_EQ(Notification::recording_stopped().body, "Recording has been stopped and saved");
  EXPECT_EQ(Notification::recording_stopped().title, "Pelko");
  // Characters are counted, not bytes: "é" takes two bytes in UTF-8, so the word has 8 bytes and 7
  // characters.
  EXPECT_EQ(char_count("Réunion"), 7u);
}

}  // namespace
}  // namespace pelko::notifications
