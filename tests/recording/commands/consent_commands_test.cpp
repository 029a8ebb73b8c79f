// authorize_recording_start end to end through pelko-invoke: the consent
// dialog is shown with its title and answered as PELKO_INVOKE_DIALOG says.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/invoke.hpp"

namespace pelko::test {
namespace {

using nlohmann::json;

// Each case runs the command twice in one process, so the two tickets come from the same run and
// can be compared.
TEST(ConsentCommands, AYesIssuesAFreshTicketEachTimeAndANoOrNoDialogIssuesNone) {
  struct Case {
    std::optional<std::string> dialog;
    std::optional<std::string> error;  // none: a ticket
  };
  // A refusal carries an error code, while a dialog that could not be shown gives a different text
  // without one.
  const std::vector<Case> cases = {
      {"yes", std::nullopt},
      {"no", "RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture."},
      {std::nullopt, "Recording consent confirmation is temporarily unavailable."},
  };
  // The fixed 4 is the UUID version, and [89ab] covers the four values its variant bits allow.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  UserProfile profile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog.value_or("unavailable"));
    InvokeOptions options;
    options.dialog = c.dialog;
    auto run = invoke(profile, {"authorize_recording_start", "authorize_recording_start"}, options);
    ASSERT_EQ(run.status, 0) << run.describe();
    // The title is expected in all three cases, so the request for a dialog is recorded even when
    // none is available.
    EXPECT_EQ(run.dialogs(), (std::vector<std::string>{"Confirm recording permission", "Confirm recording permission"}))
        << run.describe();
    std::vector<std::string> tickets;
    for (std::size_t nth = 0; nth < 2; ++nth) {
      const json* reply = run.reply("authorize_recording_start", nth);
      ASSERT_NE(reply, nullptr) << run.describe();
      if (c.error) {
        EXPECT_EQ(reply->value("error", std::string()), *c.error) << *reply;
        continue;
      }
      ASSERT_TRUE(reply->contains("ok") && reply->at("ok").is_string()) << *reply;
      tickets.push_back(reply->at("ok").get<std::string>());
      EXPECT_TRUE(std::regex_match(tickets.back(), uuid_v4)) << tickets.back();
    }
    // On the error cases the loop skips push_back, so `tickets` is empty and indexing it would be
    // out of range.
    if (!c.error) {
      EXPECT_NE(tickets[0], tickets[1]);
    }
  }
}

}  // namespace
}  // namespace pelko::test
