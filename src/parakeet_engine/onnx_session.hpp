#pragma once
// A thin owner of ONNX Runtime's C interface for the Parakeet model: the
// process-wide environment, sessions opened with the model's options, tensors
// over caller memory, runs that return every output, and copies of outputs
// into owned arrays. Every ONNX Runtime status becomes an Error here; nothing
// of the runtime's own types escapes the parakeet_engine folder.

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parakeet_engine/tensor.hpp"
#include "platform/base/result.hpp"

namespace pelko::parakeet_engine::ort {

// The runtime's function table for the C interface version we compile
// against (the library of the same release serves it).
const OrtApi& api();

// Turns a status into an Error with the runtime's message and releases it;
// success for a null status.
Status check(OrtStatus* status);

struct ValueDeleter { void operator()(OrtValue* v) const; };
struct SessionDeleter { void operator()(OrtSession* s) const; };
using UniqueValue = std::unique_ptr<OrtValue, ValueDeleter>;
using UniqueSession = std::unique_ptr<OrtSession, SessionDeleter>;

// How a graph declares one input: its kind and, for tensors, element type and
// dimensions (-1 for a dynamic axis, whose name is in `symbolic`).
struct InputDeclaration {
  std::string name;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
  std::vector<std::string> symbolic;
  // "float32[batch, 128, frames]", or the kind ("sequence", "map", ...) for a non-tensor.
  std::string describe() const;
};

// Session options of every Parakeet session: full graph optimisation, the CPU
// provider alone with its memory arena off, parallel execution, default thread
// counts, and worker threads that sleep rather than spin between runs.
class Session {
 public:
  static Result<Session> open(const std::filesystem::path& path);

  const std::vector<InputDeclaration>& inputs() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // Position of an output in what run() returns; -1 when the graph has no such output.
  int output_index(std::string_view name) const;

  // Runs with the named inputs and returns every output of the graph, in the
  // graph's output order (so a missing output is found by name, not by a
  // runtime failure).
  Result<std::vector<UniqueValue>> run(std::span<const char* const> input_names,
                                       std::span<const OrtValue* const> input_values) const;

 private:
  UniqueSession session_;
  std::vector<InputDeclaration> inputs_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_name_ptrs_;
};

// A tensor over memory the caller keeps alive and unchanged while the value lives.
Result<UniqueValue> tensor_view(const float* data, std::size_t count, std::span<const std::int64_t> shape);
Result<UniqueValue> tensor_view(const std::int64_t* data, std::size_t count, std::span<const std::int64_t> shape);
Result<UniqueValue> tensor_view(const std::int32_t* data, std::size_t count, std::span<const std::int64_t> shape);

// A copy of a tensor output; fails when the value is not a tensor of that element type.
Result<FloatArray> copy_float_tensor(const OrtValue* value);
Result<Int64Array> copy_int64_tensor(const OrtValue* value);

// The runtime's name of an element type ("float32", "int64", ...).
std::string_view element_type_name(ONNXTensorElementDataType type);

}  // namespace pelko::parakeet_engine::ort
