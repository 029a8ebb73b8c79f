#pragma once
// An owned n-dimensional array in row-major order: what the Parakeet model
// hands to its callers and takes from them. ONNX Runtime's own values never
// leave the model; every result is copied into one of these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pelko::parakeet_engine {

template <class T>
struct Array {
  std::vector<std::int64_t> shape;
  std::vector<T> data;  // the product of `shape` values, last axis fastest

  Array() = default;
  Array(std::vector<std::int64_t> s, std::vector<T> d) : shape(std::move(s)), data(std::move(d)) {}
  // An array of the given shape filled with T{}.
  static Array zeros(std::vector<std::int64_t> s) {
    std::size_t n = 1;
    for (auto v : s) n *= static_cast<std::size_t>(v);
    return Array(std::move(s), std::vector<T>(n));
  }

  std::size_t rank() const { return shape.size(); }
  bool operator==(const Array&) const = default;
};

using FloatArray = Array<float>;
using Int64Array = Array<std::int64_t>;

// "[1, 1, 1, 1030]"
inline std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace pelko::parakeet_engine
