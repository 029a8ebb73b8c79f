/*
 * Loads ONNX Runtime on demand and hands out its function table. The first call to the table
 * getter does all the binding and also sets the CPU provider's entry point, which the last
 * function calls through, so that order matters.
 */
#include "platform/onnx/runtime.hpp"

#include <cpu_provider_factory.h>
#include <onnxruntime_cxx_api.h>

#include "platform/base/shared_library.hpp"

namespace pelko::onnx {

namespace {

SharedLibrary& library() {
  static SharedLibrary lib("libonnxruntime.so.1");
  return lib;
}

// Null until the one-time set-up in runtime() binds it.
decltype(&::OrtSessionOptionsAppendExecutionProvider_CPU) append_cpu = nullptr;

}  // namespace

Result<const OrtApi*> runtime() {
  // A static initialiser runs once even when threads race here, and a failure is kept like a
  // success: there is no second attempt.
  static const Result<const OrtApi*> table = []() -> Result<const OrtApi*> {
    SharedLibrary& lib = library();
    const OrtApiBase* (*get_api_base)() = nullptr;
    if (auto bound = lib.bind(get_api_base, "OrtGetApiBase"); !bound) {
      return std::unexpected(Error::wrap(std::move(bound.error()), "the speech runtime cannot be loaded"));
    }
    const OrtApiBase* base = get_api_base();
    const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (api == nullptr) {
      return failf(ErrorKind::Unavailable, "the speech runtime {} does not offer interface version {}",
                   base != nullptr ? base->GetVersionString() : "(unknown)", ORT_API_VERSION);
    }
    if (auto bound = lib.bind(append_cpu, "OrtSessionOptionsAppendExecutionProvider_CPU"); !bound) {
      return std::unexpected(Error::wrap(std::move(bound.error()), "the speech runtime cannot be loaded"));
    }
    // Reached only once both symbols are bound, so the C++ interface is never set up after a
    // failed load.
    Ort::InitApi(api);
    return api;
  }();
  return table;
}

OrtStatus* append_cpu_provider(OrtSessionOptions* options, bool use_arena) {
  return append_cpu(options, use_arena ? 1 : 0);
}

}  // namespace pelko::onnx
