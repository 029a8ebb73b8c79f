#pragma once
// How pelko-invoke answers the application's dialogs: it has no display, so
// PELKO_INVOKE_DIALOG says what a person would have answered ("yes", "no",
// or "unavailable", the default, which answers as if no dialog could be shown).

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/framework/plugins/dialog.hpp"

namespace pelko::invoke {

enum class DialogAnswer { Yes, No, Unavailable };

// The setting's value (unset or empty: Unavailable), or why it is not one.
Result<DialogAnswer> dialog_answer(const std::optional<std::string>& setting);

// A presenter that tells `announce` each dialog's title, then answers it.
framework::plugins::DialogPresenter answer_dialogs(DialogAnswer answer,
                                                   std::function<void(const std::string& title)> announce);

}  // namespace pelko::invoke
