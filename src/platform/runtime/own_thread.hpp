#pragma once
// A job that needs a thread of its own with more stack than threads get by
// default (deeply recursive work), run to its end while the caller waits.

#include <cstddef>
#include <functional>
#include <string>

namespace pelko::runtime {

// Runs `job` on a new thread named `name` (as the system shows it, cut to 15
// bytes) whose stack holds `stack_bytes`, and waits for it to finish. False,
// without running the job, when no such thread could be started.
bool run_on_own_thread(std::size_t stack_bytes, const std::string& name, const std::function<void()>& job);

}  // namespace pelko::runtime
