#pragma once
// The main (event-loop) thread: the one that built the application.

#include <functional>

namespace pelko::framework::main_thread {

void mark_current();
bool is_current();
// Queues `f` on the main loop (always queued, also from the main thread, so
// queued work runs in order). Safe from any thread.
void post(std::function<void()> f);

}  // namespace pelko::framework::main_thread
