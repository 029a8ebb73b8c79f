#include "platform/framework/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <exception>
#include <thread>

#include "platform/base/log.hpp"

namespace pelko::framework::main_thread {
namespace {

std::atomic<std::thread::id> g_main{};

gboolean run_once(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  try {
    (*f)();
  } catch (const std::exception& e) {
    log::Logger("app_lib::platform::framework").error("work on the main thread threw: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_current() { g_main = std::this_thread::get_id(); }

bool is_current() { return g_main.load() == std::this_thread::get_id(); }

void post(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(f)), destroy);
}

}  // namespace pelko::framework::main_thread
