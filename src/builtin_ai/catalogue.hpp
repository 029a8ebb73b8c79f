#pragma once
// The built-in summary models, compiled into the program: the names the
// interface and the settings use, and the context window each runs with.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pelko::builtin_ai {

struct BuiltinModelSpec {
  std::string_view name;          // "gemma3:1b"
  std::string_view display_name;  // "Gemma 3 1B (Fast)"
  std::uint32_t context_size = 0;  // tokens given to the helper
};

// Every entry, in catalogue order.
std::span<const BuiltinModelSpec> builtin_models();

// The entry named exactly `name`; none for any other name. Reads no file.
std::optional<BuiltinModelSpec> builtin_model_by_name(std::string_view name);

}  // namespace pelko::builtin_ai
