/*
 * Builds the typed failures of a model and turns them into text or a general Error. The kind alone
 * decides which payload counts: three kinds hold an underlying error and an empty name, the other
 * three a tensor name and a default Error. Callers create one through a factory, then use
 * display() for the short text or to_error() to keep the cause attached.
 */
#include "parakeet_engine/model_error.hpp"

#include <fmt/format.h>

namespace pelko::parakeet_engine {

ParakeetModelError ParakeetModelError::onnx_runtime(Error cause) {
  return {ParakeetModelErrorKind::OnnxRuntime, {}, std::move(cause)};
}
ParakeetModelError ParakeetModelError::io(Error cause) {
  return {ParakeetModelErrorKind::Io, {}, std::move(cause)};
}
ParakeetModelError ParakeetModelError::shape(Error cause) {
  return {ParakeetModelErrorKind::Shape, {}, std::move(cause)};
}
ParakeetModelError ParakeetModelError::input_not_found(std::string name) {
  return {ParakeetModelErrorKind::InputNotFound, std::move(name), Error()};
}
ParakeetModelError ParakeetModelError::output_not_found(std::string name) {
  return {ParakeetModelErrorKind::OutputNotFound, std::move(name), Error()};
}
ParakeetModelError ParakeetModelError::tensor_shape(std::string name) {
  return {ParakeetModelErrorKind::TensorShape, std::move(name), Error()};
}

// Must agree with the factories: for a kind left out here, cause() returns null and to_error()
// drops the cause.
bool ParakeetModelError::kind_has_cause() const {
  return kind_ == ParakeetModelErrorKind::OnnxRuntime || kind_ == ParakeetModelErrorKind::Io ||
         kind_ == ParakeetModelErrorKind::Shape;
}

std::string ParakeetModelError::display() const {
  switch (kind_) {
    case ParakeetModelErrorKind::OnnxRuntime: return "ORT error";
    case ParakeetModelErrorKind::Io: return "I/O error";
    case ParakeetModelErrorKind::Shape: return "Array shape error";
    case ParakeetModelErrorKind::InputNotFound: return fmt::format("Model input not found: {}", name_);
    case ParakeetModelErrorKind::OutputNotFound: return fmt::format("Model output not found: {}", name_);
    case ParakeetModelErrorKind::TensorShape: return fmt::format("Failed to get tensor shape for input: {}", name_);
  }
  // The switch names all six kinds, so only a value outside the enum gets here.
  return "Parakeet model error";
}

Error ParakeetModelError::to_error() const {
  // Io keeps its own kind; the other five become Other.
  const ErrorKind kind = kind_ == ParakeetModelErrorKind::Io ? ErrorKind::Io : ErrorKind::Other;
  if (kind_has_cause()) return Error::wrap(cause_, display(), kind);
  return Error(display(), kind);
}

}  // namespace pelko::parakeet_engine
