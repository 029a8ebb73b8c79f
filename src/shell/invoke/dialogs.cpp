/*
 * Turns a text setting into one fixed answer and builds a presenter that gives it to each dialog
 * through its callback, showing nothing.
 */
#include "shell/invoke/dialogs.hpp"

#include <fmt/format.h>

namespace pelko::invoke {

// The match is exact: "Yes" is an error, not a yes.
Result<DialogAnswer> dialog_answer(const std::optional<std::string>& setting) {
  if (!setting || setting->empty() || *setting == "unavailable") return DialogAnswer::Unavailable;
  if (*setting == "yes") return DialogAnswer::Yes;
  if (*setting == "no") return DialogAnswer::No;
  return fail(fmt::format("PELKO_INVOKE_DIALOG must be yes, no or unavailable, not '{}'", *setting));
}

framework::plugins::DialogPresenter answer_dialogs(DialogAnswer answer,
                                                   std::function<void(const std::string& title)> announce) {
  return [answer, announce = std::move(announce)](const framework::plugins::MessageDialog& dialog,
                                                  framework::plugins::DialogCallback done) {
    // Announced before the answer, because done may run the code that waits for it.
    if (announce) announce(dialog.title);
    switch (answer) {
      case DialogAnswer::Yes: done(true); return;
      case DialogAnswer::No: done(false); return;
      case DialogAnswer::Unavailable: break;
    }
    // An error rather than false, so that the caller can tell "unavailable" from "no".
    done(fail("native dialogs are unavailable: pelko-invoke answers them only with PELKO_INVOKE_DIALOG=yes or no",
              ErrorKind::Unavailable));
  };
}

}  // namespace pelko::invoke
