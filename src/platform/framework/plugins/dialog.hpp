#pragma once
// Native message dialogs (GTK): a message with OK, a confirmation with OK and
// Cancel, and a question with Yes and No. They are shown on the main thread
// (App::run_on_main) and answered through a callback or a future: true for
// OK/Yes, false for Cancel/No or a dialog closed by its window frame. Without
// a display (GTK not initialised, or no display opened) the answer is an
// ErrorKind::Unavailable error. An application without a display (such as
// the command-line driver of the back end) gives the plugin a presenter that
// answers every dialog in place of a person.
//
// Plugin "dialog" commands ("plugin:dialog|<command>"):
//   message  {message, title?, kind?, okLabel?}               -> true when OK
//   confirm  {message, title?, kind?, okLabel?, cancelLabel?} -> boolean
//   ask      {message, title?, kind?, okLabel?, cancelLabel?} -> boolean (Yes/No)
// `kind` is "info" (default), "warning" or "error".

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/framework/plugin.hpp"

namespace pelko::framework::plugins {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
  std::optional<std::string> ok_label;      // the OK or Yes button
  std::optional<std::string> cancel_label;  // the Cancel or No button
};

using DialogCallback = std::function<void(Result<bool>)>;
// Answers one dialog: calls `done` exactly once. Runs on the main thread.
using DialogPresenter = std::function<void(const MessageDialog&, DialogCallback done)>;

// Shows the dialog; `done` is called exactly once, on the main thread (or
// with an error wherever the request is dropped unanswered).
void show_dialog(App& app, MessageDialog dialog, DialogCallback done);
// The same through a future. Never wait for it on the main thread: the
// dialog needs that thread to be answered.
std::future<Result<bool>> show_dialog(App& app, MessageDialog dialog);

std::future<Result<bool>> ask_dialog(App& app, std::string title, std::string message);
std::future<Result<bool>> confirm_dialog(App& app, std::string title, std::string message);
std::future<Result<bool>> message_dialog(App& app, std::string title, std::string message,
                                         DialogKind kind = DialogKind::Info);

class DialogPlugin : public Plugin {
 public:
  // Unset `presenter`: native GTK dialogs.
  explicit DialogPlugin(DialogPresenter presenter = {}) : presenter_(std::move(presenter)) {}

  std::string name() const override { return "dialog"; }
  // Installs the presenter for every dialog of the application.
  Status on_build(App& app) override;
  bool on_command(const AppHandle& app, const std::string& command, const Json& args,
                  const std::shared_ptr<Responder>& responder) override;

 private:
  DialogPresenter presenter_;
};

}  // namespace pelko::framework::plugins
