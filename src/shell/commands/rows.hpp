#pragma once
// The rows of the application's command table: one function a subsystem, each in
// the file of its name in this folder, gathered and sorted once by
// command_table() (table.cpp); and what the rows of several subsystems share.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "builtin_ai/builtin_ai.hpp"
#include "database/manager.hpp"
#include "llm/completion.hpp"
#include "platform/base/json_optional.hpp"
#include "platform/base/result.hpp"
#include "shell/dispatch.hpp"
#include "speech_engine/speech_engine.hpp"
#include "whisper_engine/parallel_commands.hpp"

namespace pelko::commands {

std::vector<Command> analytics_commands();     // analytics.cpp
std::vector<Command> application_commands();   // application.cpp
std::vector<Command> builtin_ai_commands();    // builtin_ai.cpp
std::vector<Command> diarization_commands();   // diarization.cpp
std::vector<Command> engine_commands();        // engines.cpp
std::vector<Command> learning_commands();      // learning.cpp
std::vector<Command> meeting_commands();       // meetings.cpp
std::vector<Command> model_commands();         // models.cpp
std::vector<Command> notification_commands();  // notifications.cpp
std::vector<Command> recording_commands();     // recording.cpp
std::vector<Command> settings_commands();      // settings.cpp
std::vector<Command> summary_commands();       // summaries.cpp

// Turns a command body's outcome into a reply; the body's error is the
// reply's, unchanged.
template <class T>
Reply reply_of(Result<T> r) {
  // A plain nlohmann::json has lost its writer's key order: the body builds
  // ordered JSON instead.
  static_assert(!std::is_same_v<std::remove_cv_t<T>, nlohmann::json>, "a reply is built as ordered JSON");
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return Json(std::move(*r));
  }
}

// A decoded object argument, or the dispatch's refusal naming it (the
// reader's cause goes to the log).
template <class T>
Arg<T> decoded(const Call& c, std::string_view key, Result<T> value) {
  if (!value) {
    const Error& e = value.error();
    Error refusal = c.invalid(key, e.message());
    // The reader's message is part of the refusal; its causes go to the log.
    return std::unexpected(e.cause() ? Error::wrap(*e.cause(), refusal.message(), ErrorKind::InvalidData) : refusal);
  }
  return std::move(*value);
}

// Events of a command go to every window of the application.
speech_engine::EmitEvent emitter_of(const Call& c);

// Refreshes the tray menu as a task of its own, not waited for.
std::function<void()> tray_refresh(Call& c);

// The built-in models and their generation, or the dispatch error naming the services.
Arg<std::shared_ptr<builtin_ai::BuiltinAi>> builtin_ai_of(const Call& c);

// The chat call's settings: the application's provider hosts and the
// built-in model's generation when the application holds them.
llm::LlmClientSettings llm_settings_of(const Call& c);

// The shared state of parallel processing: the monitor and the processor slot.
Arg<std::shared_ptr<whisper_engine::ParallelProcessorState>> parallel_state(const Call& c);

}  // namespace pelko::commands
