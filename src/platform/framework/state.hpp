#pragma once
// Shared state objects, one per type, reachable from commands and tasks.
// Registering a type twice is a programming error and stops the process.

#include <any>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace pelko::framework {

class StateRegistry {
 public:
  // Registers `value`; returns false when a value of this type already exists
  // (`manage` stops the process in that case, `try_manage` does not).
  template <class T>
  bool try_manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!try_manage<T>(std::move(value))) {
      std::fprintf(stderr, "state for type '%s' is already managed\n", typeid(T).name());
      std::abort();
    }
  }

  // The registered value, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace pelko::framework
