/*
 * Checks that dialog requests get an answer in each situation: with no display, with an installed
 * presenter, with bad arguments, when the main loop drops the work, and on a real display. The
 * first three tests run in this process against a FakeApp, which either runs main-thread work at
 * once or queues it until told. The last starts the dialog-on-display program as a child, so GTK
 * is initialised only there, and compares the single line it prints.
 */
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <iostream>

#include "child_process.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "plugin_call.hpp"
#include "support/fake_app.hpp"

namespace pelko::framework::plugins {
namespace {

using nlohmann::json;
using test::FakeApp;
using testkit::call;

// This process never initialises GTK, so no display is open here.
TEST(Dialog, WithoutADisplayEveryDialogAnswersUnavailable) {
  auto app = FakeApp::create();
  DialogPlugin plugin;

  // Nothing here pumps a main loop, so get() returns only because this FakeApp runs main-thread
  // work at once.
  auto answer = ask_dialog(*app, "Unlock", "Unlock the database?").get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Unavailable);

  std::optional<Result<bool>> via_callback;
  show_dialog(*app, MessageDialog{.message = "Recording needs consent", .buttons = DialogButtons::OkCancel},
              [&](Result<bool> r) { via_callback = std::move(r); });
  ASSERT_TRUE(via_callback.has_value());
  EXPECT_EQ(via_callback->error().kind(), ErrorKind::Unavailable);

  // Handled but not ok: the plugin knows these commands, and the failure comes back as the error
  // text.
  for (const char* command : {"ask", "confirm", "message"}) {
    auto a = call(plugin, app, command, {{"message", "Continue?"}, {"kind", "warning"}});
    ASSERT_TRUE(a.handled) << command;
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("unavailable"), std::string::npos) << a.value;
  }
  // One call from ask_dialog, one from show_dialog and one for each of the three commands: 1 + 1 +
  // 3 = 5.
  EXPECT_EQ(app->main_thread_calls(), 5) << "every dialog goes through run_on_main";
}

TEST(Dialog, AnInstalledPresenterAnswersEveryDialogOnTheMainThread) {
  // With inline_main off, work waits for run_main_tasks, which lets the test see that nothing is
  // shown earlier.
  auto app = FakeApp::create({.inline_main = false});
  std::vector<std::string> shown;
  DialogPlugin plugin([&](const MessageDialog& d, DialogCallback done) {
    shown.push_back(d.title + ": " + d.message);
    // The answer depends on the button set, so the true from ask_dialog and the false from
    // confirm_dialog below show that only the first asked for YesNo.
    done(d.buttons == DialogButtons::YesNo);
  });
  ASSERT_TRUE(plugin.on_build(*app));
  // One presenter per application.
  DialogPlugin second([](const MessageDialog&, DialogCallback done) { done(true); });
  EXPECT_FALSE(second.on_build(*app));

  auto asked = ask_dialog(*app, "Delete meeting", "Delete it?");
  auto confirmed = confirm_dialog(*app, "Quit", "Quit now?");
  EXPECT_TRUE(shown.empty()) << "shown before the main thread ran";
  EXPECT_EQ(app->run_main_tasks(), 2u);
  // The futures are read after the queue has run; on this one thread, an earlier get() would block
  // the very call that answers it.
  auto yes = asked.get();
  auto no = confirmed.get();
  ASSERT_TRUE(yes && no);
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*no);
  EXPECT_EQ(shown, (std::vector<std::string>{"Delete meeting: Delete it?", "Quit: Quit now?"}));
}

TEST(Dialog, BadRequestsAndDroppedRequestsAreAnswered) {
  auto app = FakeApp::create({.inline_main = false});
  DialogPlugin plugin;
  EXPECT_FALSE(call(plugin, app, "open").handled);
  auto no_message = call(plugin, app, "ask", {{"title", "x"}});
  EXPECT_FALSE(no_message.ok);
  // The error has to quote the rejected kind, so a caller can see which value was wrong.
  auto bad_kind = call(plugin, app, "ask", {{"message", "x"}, {"kind", "shout"}});
  EXPECT_FALSE(bad_kind.ok);
  EXPECT_NE(bad_kind.value.get<std::string>().find("shout"), std::string::npos);

  // The main loop goes away before the dialog is shown: the caller still hears back.
  auto pending = confirm_dialog(*app, "Quit", "Quit now?");
  // The count of 1 is the confirm dialog alone: the refused requests above left nothing queued.
  EXPECT_EQ(app->drop_main_tasks(), 1u);
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::Cancelled);
}

// Shows each kind of dialog on a real display and answers it as a user would.
// Prints "answers <ask> <confirm> <message> <closed>" or "no-display".
const bool dialog_program = testkit::add_child_program("dialog-on-display", [] {
  // gtk_init_check reports failure where gtk_init would end the process, so the parent can read
  // no-display and skip.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cout << "no-display" << std::endl;
    return 0;
  }
  auto app = FakeApp::create({.inline_main = false});
  DialogPlugin plugin;

  // Sends one command, finds the dialog it opened, responds to it and returns the answer as JSON
  // text. A failed step returns a word such as no-dialog, which then spoils the parent's
  // comparison.
  auto answer_with = [&](const char* command, const json& args, int response) -> std::string {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    {
      // The callback shares the promise because std::promise cannot be copied. The enclosing block
      // drops this function's own hold on the responder before the dialog is shown.
      auto responder = std::make_shared<Responder>(
          [promise](bool ok, const json& v) { promise->set_value(ok ? v.dump() : "error:" + v.dump()); });
      plugin.on_command(app, command, args, responder);
    }
    app->run_main_tasks();  // this thread is the main thread: the dialog appears
    GtkWidget* dialog = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      // Only visible message dialogs count, so one hidden after an earlier answer is not picked
      // again.
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
    }
    // Frees the list alone; the windows still belong to GTK.
    g_list_free(tops);
    if (dialog == nullptr) return "no-dialog";
    if (args.contains("title") &&
        gtk_window_get_title(GTK_WINDOW(dialog)) != args["title"].get<std::string>()) {
      return "wrong-title";
    }
    // Emits the response signal that a button click would; the loop below then runs GTK's main
    // context until the answer arrives.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
    return future.get();
  };

  // Chained << operands are evaluated left to right, so the four dialogs open one after another in
  // the printed order.
  std::cout << "answers " << answer_with("ask", {{"message", "Unlock?"}, {"title", "Pelko"}}, GTK_RESPONSE_YES) << " "
            << answer_with("confirm", {{"message", "Record?"}}, GTK_RESPONSE_CANCEL) << " "
            << answer_with("message", {{"message", "Done"}, {"kind", "error"}}, GTK_RESPONSE_OK) << " "
            << answer_with("ask", {{"message", "Close me"}}, GTK_RESPONSE_DELETE_EVENT) << std::endl;
  return 0;
});

TEST(Dialog, OnADisplayTheUsersChoiceIsTheAnswer) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    GTEST_SKIP() << "no display (scripts/test provides Xvfb)";
  }
  auto child = testkit::Child::start("dialog-on-display", {});
  ASSERT_TRUE(child);
  std::optional<std::string> line;
  // Passes over other output the child may print. The loop ends with an empty line value only when
  // the output ends or times out.
  while ((line = child->read_line())) {
    if (*line == "no-display") GTEST_SKIP() << "GTK could not open the display";
    if (line->starts_with("answers ")) break;
  }
  ASSERT_TRUE(line) << "the dialog program printed no answers";
  // Yes gives true, Cancel false, OK true, and closing the window counts as false.
  EXPECT_EQ(*line, "answers true false true false");
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace pelko::framework::plugins
