#pragma once
// The built-in AI as the application holds it: the models of its data
// folder and the generation that runs them through the helper.

#include <filesystem>
#include <memory>

#include "builtin_ai/catalogue.hpp"
#include "builtin_ai/client.hpp"
#include "builtin_ai/commands.hpp"
#include "builtin_ai/sidecar.hpp"

namespace pelko::builtin_ai {

struct BuiltinAi {
  // The catalogue's models, with `manifest` over their pinned files (tests
  // only); the helper's manager lives in `helpers`. Generation runs only on a
  // model whose record is "available". The models folder comes later
  // (set_models_directory).
  explicit BuiltinAi(std::shared_ptr<SidecarSlot> helpers, BuiltinModelOverrides manifest = {},
                     SidecarClientOptions options = {});

  const std::shared_ptr<SidecarSlot> helpers;
  const std::shared_ptr<ModelManagerSlot> models;
  std::shared_ptr<SidecarClient> generation;

  // The models live in `app_data_dir`/models/summary.
  void set_models_directory(const std::filesystem::path& app_data_dir) const;

  // The start-up's creation of the model manager (its folder and first
  // scan); a failure is logged, and the first command creates it instead.
  void initialize_models() const;
};

}  // namespace pelko::builtin_ai
