#include "builtin_ai/catalogue.hpp"

#include <array>

namespace pelko::builtin_ai {
namespace {

constexpr std::array<BuiltinModelSpec, 4> kModels{{
    {"qwen3.5:2b", "Qwen 3.5 2B (Balanced)", 32768},
    {"qwen3.5:4b", "Qwen 3.5 4B (High Quality)", 32768},
    {"gemma3:4b", "Gemma 3 4B (Balanced)", 32768},
    {"gemma3:1b", "Gemma 3 1B (Fast)", 32768},
}};

}  // namespace

std::span<const BuiltinModelSpec> builtin_models() { return kModels; }

std::optional<BuiltinModelSpec> builtin_model_by_name(std::string_view name) {
  for (const auto& model : kModels) {
    if (model.name == name) return model;
  }
  return std::nullopt;
}

}  // namespace pelko::builtin_ai
