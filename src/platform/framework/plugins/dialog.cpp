/*
 * Shows message dialogs and delivers the answer through a callback, a future or a page command's
 * responder. The callback form of show_dialog() is the common path: it wraps the callback in a
 * shared Answer and queues the work to the main thread, where either an installed presenter or the
 * GTK dialog takes over. Nothing here waits for the user; the GTK response arrives later through
 * the main loop. An Answer released unsettled reports an error, so a request lost on the way still
 * ends.
 */
#include "platform/framework/plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

#include "platform/base/log.hpp"

namespace pelko::framework::plugins {
namespace {

const log::Logger logger("app_lib::platform::framework::dialog");

// Delivers the answer once; a request dropped unanswered (the main loop gone,
// the dialog destroyed without a response) answers with an error.
class Answer {
 public:
  explicit Answer(DialogCallback done) : done_(std::move(done)) {}
  ~Answer() { deliver(fail("the dialog was closed without an answer", ErrorKind::Cancelled)); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  void deliver(Result<bool> r) {
    // The callback is taken out under the lock, so of two competing calls only one finds it, and
    // run after unlocking, so it may call back into this object without a deadlock.
    DialogCallback done;
    {
      std::lock_guard lock(mu_);
      done = std::move(done_);
      // A moved-from std::function has an unspecified state; the reset is what marks the answer as
      // given.
      done_ = nullptr;
    }
    if (done) done(std::move(r));
  }

 private:
  std::mutex mu_;
  DialogCallback done_;
};

// The presenter the dialog plugin installed, as shared state of the application.
struct InstalledPresenter {
  DialogPresenter present;
};

// Owned by the dialog's "response" handler; freed with the handler.
struct Pending {
  std::shared_ptr<Answer> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Closing the window gives GTK_RESPONSE_DELETE_EVENT, which counts as a plain no, not as an
  // error.
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES || response == GTK_RESPONSE_ACCEPT;
  pending->answer->deliver(yes);
  // Destroying the dialog drops the handler that owns `pending`, so it must not be used after
  // this.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// May release the last reference to the Answer, whose destructor then reports a dialog destroyed
// without a response.
void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning: return GTK_MESSAGE_WARNING;
    case DialogKind::Error: return GTK_MESSAGE_ERROR;
    case DialogKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Runs on the main thread.
void present(const MessageDialog& d, const std::shared_ptr<Answer>& answer) {
  if (gdk_display_get_default() == nullptr) {
    answer->deliver(fail("native dialogs are unavailable: no display", ErrorKind::Unavailable));
    return;
  }
  // The message goes in through "%s", so a percent sign in it is shown as text and not read as a
  // format.
  GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(d.kind), GTK_BUTTONS_NONE, "%s",
                                        d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  GtkDialog* dialog = GTK_DIALOG(w);
  switch (d.buttons) {
    case DialogButtons::Ok:
      gtk_dialog_add_button(dialog, d.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
      break;
    case DialogButtons::OkCancel:
      gtk_dialog_add_button(dialog, d.cancel_label.value_or("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(dialog, d.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
      break;
    case DialogButtons::YesNo:
      gtk_dialog_add_button(dialog, d.cancel_label.value_or("_No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(dialog, d.ok_label.value_or("_Yes").c_str(), GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(dialog, GTK_RESPONSE_YES);
      break;
  }
  g_signal_connect_data(w, "response", G_CALLBACK(on_response), new Pending{answer}, free_pending,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
}

std::optional<std::string> optional_text(const Json& args, const char* name) {
  // A value of another type counts as absent: a numeric "title" falls back to the product name.
  if (args.contains(name) && args[name].is_string()) return args[name].get<std::string>();
  return std::nullopt;
}

}  // namespace

void show_dialog(App& app, MessageDialog dialog, DialogCallback done) {
  auto answer = std::make_shared<Answer>(std::move(done));
  auto installed = app.state().try_get<InstalledPresenter>();
  app.run_on_main([dialog = std::move(dialog), answer, installed]() {
    if (!installed) {
      present(dialog, answer);
      return;
    }
    // The presenter's callback shares the Answer: a second call does nothing, and dropping it
    // uncalled leads to the error answer.
    installed->present(dialog, [answer](Result<bool> r) { answer->deliver(std::move(r)); });
  });
}

Status DialogPlugin::on_build(App& app) {
  // Without a presenter nothing is stored, and show_dialog() uses the GTK dialog.
  if (presenter_ && !app.state().try_manage(std::make_shared<InstalledPresenter>(InstalledPresenter{presenter_}))) {
    return fail("a dialog presenter is already installed");
  }
  return {};
}

std::future<Result<bool>> show_dialog(App& app, MessageDialog dialog) {
  // std::function needs a copyable callable and std::promise can only be moved, hence the shared
  // pointer. A second set_value would throw, which Answer prevents by calling back once. A
  // blocking wait on the main thread would stop the loop that brings the GTK response.
  auto promise = std::make_shared<std::promise<Result<bool>>>();
  auto future = promise->get_future();
  show_dialog(app, std::move(dialog), [promise](Result<bool> r) { promise->set_value(std::move(r)); });
  return future;
}

std::future<Result<bool>> ask_dialog(App& app, std::string title, std::string message) {
  return show_dialog(app, MessageDialog{.title = std::move(title), .message = std::move(message),
                                        .buttons = DialogButtons::YesNo});
}

std::future<Result<bool>> confirm_dialog(App& app, std::string title, std::string message) {
  return show_dialog(app, MessageDialog{.title = std::move(title), .message = std::move(message),
                                        .buttons = DialogButtons::OkCancel});
}

std::future<Result<bool>> message_dialog(App& app, std::string title, std::string message, DialogKind kind) {
  return show_dialog(app, MessageDialog{.title = std::move(title), .message = std::move(message), .kind = kind});
}

bool DialogPlugin::on_command(const AppHandle& app, const std::string& command, const Json& args,
                              const std::shared_ptr<Responder>& responder) {
  DialogButtons buttons;
  if (command == "message") {
    buttons = DialogButtons::Ok;
  } else if (command == "confirm") {
    buttons = DialogButtons::OkCancel;
  } else if (command == "ask") {
    buttons = DialogButtons::YesNo;
  } else {
    // False means an unknown command, which the framework answers; every path below answers
    // through the responder and returns true.
    return false;
  }
  auto message = args.is_object() ? optional_text(args, "message") : std::nullopt;
  if (!message) {
    responder->reject("missing text argument 'message'");
    return true;
  }
  MessageDialog d{.message = *message, .buttons = buttons};
  d.title = optional_text(args, "title").value_or(app->info().product_name);
  auto kind = optional_text(args, "kind").value_or("info");
  if (kind == "warning") {
    d.kind = DialogKind::Warning;
  } else if (kind == "error") {
    d.kind = DialogKind::Error;
  } else if (kind != "info") {
    responder->reject(fmt::format("unknown dialog kind '{}'", kind));
    return true;
  }
  d.ok_label = optional_text(args, "okLabel");
  d.cancel_label = optional_text(args, "cancelLabel");
  logger.debug("Showing a {} dialog", command);
  // Returns before the user has answered; the captured responder keeps the page's call open until
  // the Answer is settled.
  show_dialog(*app, std::move(d), [responder](Result<bool> r) {
    if (r) {
      responder->resolve(*r);
    } else {
      responder->reject(r.error().long_form());
    }
  });
  return true;
}

}  // namespace pelko::framework::plugins
