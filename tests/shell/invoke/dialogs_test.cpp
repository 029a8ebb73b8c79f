// pelko-invoke's answers to the application's dialogs, through the dialog
// plugin as the application shows them.

#include <gtest/gtest.h>

#include "platform/framework/plugins/dialog.hpp"
#include "shell/invoke/dialogs.hpp"
#include "support/fake_app.hpp"

namespace pelko::invoke {
namespace {

TEST(InvokeDialogs, ReadsTheSetting) {
  // An expected value of nullopt means that the setting must be refused. Unset and empty both
  // count as unavailable, and the words must match in lower case: "YES" is an error, not a yes.
  const std::pair<std::optional<std::string>, std::optional<DialogAnswer>> cases[] = {
      {std::nullopt, DialogAnswer::Unavailable}, {"", DialogAnswer::Unavailable},
      {"unavailable", DialogAnswer::Unavailable}, {"yes", DialogAnswer::Yes},
      {"no", DialogAnswer::No}, {"YES", std::nullopt}, {"maybe", std::nullopt},
  };
  for (const auto& [setting, expected] : cases) {
    auto answer = dialog_answer(setting);
    if (expected) {
      ASSERT_TRUE(answer) << setting.value_or("(unset)") << ": " << answer.error();
      EXPECT_EQ(*answer, *expected) << setting.value_or("(unset)");
    } else {
      // Dereferencing is fine here because the only unset setting is in a case that expects an
      // answer.
      EXPECT_FALSE(answer) << *setting;
    }
  }
}

TEST(InvokeDialogs, AnnouncesEachDialogAndAnswersAsSet) {
  struct Case {
    DialogAnswer answer;
    std::optional<bool> reply;  // nothing: the dialog is unavailable
  };
  for (const Case& c : {Case{DialogAnswer::Yes, true}, Case{DialogAnswer::No, false},
                        Case{DialogAnswer::Unavailable, std::nullopt}}) {
    auto app = test::FakeApp::create();
    // Declared before the plugin, whose callback refers to it, so that it is destroyed after the
    // plugin.
    std::vector<std::string> announced;
    framework::plugins::DialogPlugin plugin(
        answer_dialogs(c.answer, [&](const std::string& title) { announced.push_back(title); }));
    // The dialogs below are given only the application, so the plugin has to be built into it
    // first.
    ASSERT_TRUE(plugin.on_build(*app));

    auto asked = framework::plugins::ask_dialog(*app, "Delete meeting", "Delete it?").get();
    auto confirmed = framework::plugins::confirm_dialog(*app, "Quit", "Quit now?").get();
    // Titles are announced in the order asked, even when the dialog is unavailable.
    EXPECT_EQ(announced, (std::vector<std::string>{"Delete meeting", "Quit"}));
    for (const auto* answer : {&asked, &confirmed}) {
      if (c.reply) {
        ASSERT_TRUE(*answer) << answer->error().long_form();
        EXPECT_EQ(**answer, *c.reply);
      } else {
        ASSERT_FALSE(*answer);
        // A "no" is a successful answer holding false; only an unavailable dialog is an error.
        EXPECT_EQ(answer->error().kind(), ErrorKind::Unavailable);
      }
    }
  }
}

}  // namespace
}  // namespace pelko::invoke
