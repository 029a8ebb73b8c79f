#pragma once
// The main (event-loop) thread: the one that built the application.

#include <chrono>
#include <functional>
#include <optional>

namespace pelko::framework::main_thread {

void mark_current();
bool is_current();
// Queues `f` on the main loop (always queued, also from the main thread, so
// queued work runs in order). Safe from any thread.
void post(std::function<void()> f);

// Turns the main loop, one event at a time, until `done()` holds (asked
// before every turn), for a wait on the main thread that must keep the
// window and its dialogs served. With `wake_every` the loop also wakes at
// that interval, for a `done` that depends on something the loop does not
// watch (another thread's future).
void turn_until(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> wake_every = std::nullopt);

// From now on SIGTERM and SIGINT no longer end the process: each calls
// `handler` on the main loop.
void on_termination_signal(std::function<void()> handler);

}  // namespace pelko::framework::main_thread
