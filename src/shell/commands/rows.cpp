// What the rows of several subsystems share.
#include <memory>
#include <string>

#include "shell/commands/rows.hpp"
#include "shell/services.hpp"
#include "shell/tray.hpp"

namespace pelko::commands {

// Events of a command go to every window of the application.
speech_engine::EmitEvent emitter_of(const Call& c) {
  std::weak_ptr<framework::App> app = c.app();
  return [app](const std::string& event, const Json& payload) {
    if (auto a = app.lock()) a->emit(event, payload);
  };
}

// Refreshes the tray menu as a task of its own, not waited for.
std::function<void()> tray_refresh(Call& c) {
  return [app = c.app()] {
    if (app) shell::spawn_tray_menu_update(app);
  };
}

// The built-in models and their generation, or the dispatch error naming the services.
Arg<std::shared_ptr<builtin_ai::BuiltinAi>> builtin_ai_of(const Call& c) {
  auto services = c.services();
  if (!services) return std::unexpected(services.error());
  return (*services)->builtin;
}

// The chat call's settings: the application's provider hosts and the
// built-in model's generation when the application holds them.
llm::LlmClientSettings llm_settings_of(const Call& c) {
  auto services = c.services();
  return services ? shell::llm_client_settings(**services) : llm::LlmClientSettings{};
}

// The shared state of parallel processing: the monitor and the processor slot.
Arg<std::shared_ptr<whisper_engine::ParallelProcessorState>> parallel_state(const Call& c) {
  return c.state<whisper_engine::ParallelProcessorState>("state");
}

}  // namespace pelko::commands
