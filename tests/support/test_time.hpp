#pragma once
// How long a test waits. A test waits for the condition it needs and gives up
// only after a limit; on a slow or busy machine every such limit is stretched
// by one factor, PELKO_TEST_TIME_SCALE (a number of at least 1; unset, empty
// or not a number: 1). The harness's waits (WebDriver, the recording window,
// pelko-invoke runs, the window and tray tests' programs) scale the limit
// they are given, so a test states the limit of a quiet machine and never
// fails for slowness alone while the behaviour holds. Speed is the
// benchmarks' business (bench/), not the tests'.
//
//   ASSERT_TRUE(test::eventually([&] { return fs::exists(file); }, 10s));

#include <chrono>
#include <cstdlib>
#include <thread>

namespace pelko::test {

// The factor of PELKO_TEST_TIME_SCALE, read each time (a test may set it).
inline double time_scale() {
  const char* text = std::getenv("PELKO_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // A factor below 1 would make the limits of a quiet machine tighter still.
  if (end == text || *end != '\0' || !(factor >= 1.0) || factor > 1000.0) return 1.0;
  return factor;
}

// `limit` stretched by the factor.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * time_scale()));
}

// Asks `done` every `poll` until it holds; false once the scaled `limit`
// passed without it. The condition is asked once more after the deadline,
// so a machine that stalled past the deadline still sees what happened.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace pelko::test
