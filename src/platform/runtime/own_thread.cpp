/*
 * Runs a job on a pthread with a chosen stack size, which std::thread cannot set, and joins it
 * before returning.
 */
#include "platform/runtime/own_thread.hpp"

#include <pthread.h>

namespace pelko::runtime {

namespace {

struct Start {
  std::string name;
  const std::function<void()>* job;
};

void* run(void* data) {
  const auto* start = static_cast<const Start*>(data);
  // Linux rejects a longer name outright instead of cutting it.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  (*start->job)();
  return nullptr;
}

}  // namespace

bool run_on_own_thread(std::size_t stack_bytes, const std::string& name, const std::function<void()>& job) {
  const Start start{name, &job};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, const_cast<Start*>(&start));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  // The thread reads `start` and `job` through pointers into the caller's frames, so this function
  // must not return before it ends.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace pelko::runtime
