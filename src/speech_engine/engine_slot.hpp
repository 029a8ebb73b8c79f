#pragma once
// The place an application keeps one speech engine: empty at start, filled
// once, never replaced, and the models folder the engine is created on.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/result.hpp"

namespace pelko::speech_engine {

template <class Engine>
class EngineSlot {
 public:
  // Makes an engine on a models folder (none: the engine's own fallback).
  using Create = std::function<Result<std::shared_ptr<Engine>>(std::optional<std::filesystem::path> models_dir)>;

  explicit EngineSlot(Create create) : create_(std::move(create)) {}
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // Reading copies the handle under a lock that is never held across an
  // engine operation.
  std::shared_ptr<Engine> engine() const {
    std::lock_guard lock(engine_mu_);
    return engine_;
  }

  // Stores `engine` when the slot is empty; gives the engine the slot holds.
  std::shared_ptr<Engine> fill(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(engine_mu_);
    if (!engine_) engine_ = std::move(engine);
    return engine_;
  }

  // Fills an empty slot with an engine on the models folder; concurrent calls
  // create exactly one engine. A failure leaves the slot empty.
  Status create_engine() {
    // Lock order: the engine, then the models folder; nothing takes them the
    // other way round.
    std::lock_guard lock(engine_mu_);
    if (engine_) return {};
    auto made = create_(models_dir());
    if (!made) return std::unexpected(made.error());
    engine_ = std::move(*made);
    return {};
  }

  // A new engine made as the slot makes its own, not kept in the slot (for
  // work that needs engines of its own).
  Result<std::shared_ptr<Engine>> create_unkept() const { return create_(models_dir()); }

  // Empty until the setup hook records it.
  std::optional<std::filesystem::path> models_dir() const {
    std::lock_guard lock(dir_mu_);
    return models_dir_;
  }
  void set_models_dir(std::filesystem::path folder) {
    std::lock_guard lock(dir_mu_);
    models_dir_ = std::move(folder);
  }

 private:
  const Create create_;
  mutable std::mutex engine_mu_;
  std::shared_ptr<Engine> engine_;
  mutable std::mutex dir_mu_;
  std::optional<std::filesystem::path> models_dir_;
};

}  // namespace pelko::speech_engine
