/*
 * Remembers which thread called mark_current() and hands work to GLib's default main context.
 * Posted work travels as a heap-allocated function that the loop runs once and then frees; waits
 * and termination signals are served by the same loop.
 */
#include "platform/framework/main_thread.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <thread>

#include "platform/base/log.hpp"

namespace pelko::framework::main_thread {
namespace {

// A default id matches no running thread, so is_current() is false until mark_current() has run.
std::atomic<std::thread::id> g_main{};

gboolean run_once(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  // GLib's C frames call this, so an exception must not unwind past here.
  try {
    (*f)();
  } catch (const std::exception& e) {
    log::Logger("app_lib::platform::framework").error("work on the main thread threw: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes, whether or not run_once() ran.
void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_current() { g_main = std::this_thread::get_id(); }

bool is_current() { return g_main.load() == std::this_thread::get_id(); }

void post(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(f)), destroy);
}

void turn_until(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> wake_every) {
  const guint tick =
      wake_every ? g_timeout_add(static_cast<guint>(wake_every->count()),
                                 +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)
                 : 0;
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  if (tick != 0) g_source_remove(tick);
}

void on_termination_signal(std::function<void()> handler) {
  auto call = +[](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    // Keeps the source, so a repeated signal calls the handler again.
    return G_SOURCE_CONTINUE;
  };
  // Both sources share the handler, which lives as long as the process.
  auto* shared = new std::function<void()>(std::move(handler));
  g_unix_signal_add(SIGTERM, call, shared);
  g_unix_signal_add(SIGINT, call, shared);
}

}  // namespace pelko::framework::main_thread
