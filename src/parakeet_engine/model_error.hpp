#pragma once
// The failures of a loaded Parakeet model, in six kinds. Each kind has a fixed
// display text: for OnnxRuntime, Io and Shape the underlying error is carried
// as the cause and is not part of that text, so a caller that shows the
// display text shows "ORT error" or "I/O error", while the log can show the
// whole chain through to_error().

#include <expected>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::parakeet_engine {

enum class ParakeetModelErrorKind {
  OnnxRuntime,     // session creation, tensor creation, a run or an output of the wrong type
  Io,              // the vocabulary file (missing, unreadable, not UTF-8, no "<blk>"), or no result at all
  Shape,           // an array of a shape the model cannot use
  InputNotFound,   // a graph input the model needs is not declared
  OutputNotFound,  // a graph output the model needs was not produced
  TensorShape,     // a state input declared as something other than a tensor of usable shape
};

class ParakeetModelError {
 public:
  // For OnnxRuntime, Io and Shape: `cause` is the underlying error.
  static ParakeetModelError onnx_runtime(Error cause);
  static ParakeetModelError io(Error cause);
  static ParakeetModelError shape(Error cause);
  // For the three kinds that name a tensor.
  static ParakeetModelError input_not_found(std::string name);
  static ParakeetModelError output_not_found(std::string name);
  static ParakeetModelError tensor_shape(std::string name);

  ParakeetModelErrorKind kind() const { return kind_; }
  // The tensor name for InputNotFound, OutputNotFound and TensorShape; empty otherwise.
  const std::string& tensor_name() const { return name_; }
  // The underlying error for OnnxRuntime, Io and Shape; null otherwise.
  const Error* cause() const { return kind_has_cause() ? &cause_ : nullptr; }

  // "ORT error", "I/O error", "Array shape error", "Model input not found: {}",
  // "Model output not found: {}", "Failed to get tensor shape for input: {}".
  std::string display() const;
  // The display text as an Error, with the underlying error as its cause.
  Error to_error() const;

 private:
  ParakeetModelError(ParakeetModelErrorKind kind, std::string name, Error cause)
      : kind_(kind), name_(std::move(name)), cause_(std::move(cause)) {}
  bool kind_has_cause() const;

  ParakeetModelErrorKind kind_;
  std::string name_;
  Error cause_;
};

template <class T>
using ModelResult = std::expected<T, ParakeetModelError>;

}  // namespace pelko::parakeet_engine
