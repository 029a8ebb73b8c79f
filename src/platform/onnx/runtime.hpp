#pragma once
// ONNX Runtime, loaded when the first model is opened rather than when the
// program starts. The program does not link the runtime: code that runs a
// model asks for the function table here first, and the C++ interface
// (compiled with ORT_API_MANUAL_INIT) is pointed at the same table.

#include <onnxruntime_c_api.h>

#include "platform/base/result.hpp"

namespace pelko::onnx {

// The runtime's function table for the C interface version we compile
// against, loading the library on the first call (every later call gives the
// first outcome again). An error when the library cannot be loaded or does
// not serve that version.
Result<const OrtApi*> runtime();

// The runtime's own entry (cpu_provider_factory.h) that adds its CPU provider
// to a session's options, with or without the provider's memory arena; the
// status is the runtime's, null on success. Only after runtime() succeeded.
OrtStatus* append_cpu_provider(OrtSessionOptions* options, bool use_arena);

}  // namespace pelko::onnx
