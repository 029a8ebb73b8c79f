/*
 * Opens model graphs through ONNX Runtime's C interface and moves data in and out of them.
 * Session::open() loads the runtime, obtains the one shared environment, sets the options, then
 * records the graph's inputs and output names so that later runs need not query them. A caller
 * makes views over its own buffers, passes them to run(), finds a result with output_index() and
 * copies it into an owned array. Handles received from the runtime go into owning pointers as soon
 * as their call has succeeded, so an early return releases them.
 */
#include "parakeet_engine/onnx_session.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/log.hpp"
#include "platform/onnx/runtime.hpp"

namespace pelko::parakeet_engine::ort {
namespace {

struct SessionOptionsDeleter { void operator()(OrtSessionOptions* o) const { api().ReleaseSessionOptions(o); } };
struct TypeInfoDeleter { void operator()(OrtTypeInfo* t) const { api().ReleaseTypeInfo(t); } };
// For descriptions obtained from a value. The one that declaration() reads belongs to its type
// info and must not be released here.
struct ShapeInfoDeleter { void operator()(OrtTensorTypeAndShapeInfo* t) const { api().ReleaseTensorTypeAndShapeInfo(t); } };

// The runtime's own messages go to our log under their own target.
void ORT_API_CALL forward_log(void*, OrtLoggingLevel severity, const char* category, const char* logid,
                              const char* code_location, const char* message) {
  static const log::Logger logger("app_lib::parakeet_engine::onnxruntime");
  log::Level level = log::Level::Trace;
  switch (severity) {
    case ORT_LOGGING_LEVEL_FATAL:
    case ORT_LOGGING_LEVEL_ERROR: level = log::Level::Error; break;
    case ORT_LOGGING_LEVEL_WARNING: level = log::Level::Warn; break;
    // Takes the verbose level and any value not listed, so the initial Trace is always replaced.
    case ORT_LOGGING_LEVEL_INFO: level = log::Level::Info; break;
    default: level = log::Level::Debug; break;
  }
  // The runtime passes plain C strings; a null one is replaced by an empty one because it cannot
  // be formatted.
  logger.logf(level, "[{} {} {}] {}", category ? category : "", logid ? logid : "", code_location ? code_location : "",
              message ? message : "");
}

// The environment lives for the whole process and is never released: sessions
// may be dropped during static destruction, after which a released
// environment would be used.
Result<OrtEnv*> environment() {
  // The first attempt is final: concurrent callers wait for it inside call_once, and a failure is
  // stored and returned to each later caller without another try.
  static std::once_flag once;
  static OrtEnv* env = nullptr;
  static Error failure;
  std::call_once(once, [] {
    // With this threshold the environment forwards warnings and worse.
    if (auto s = check(api().CreateEnvWithCustomLogger(forward_log, nullptr, ORT_LOGGING_LEVEL_WARNING, "pelko", &env)); !s) {
      failure = Error::wrap(s.error(), "create the ONNX Runtime environment");
      env = nullptr;
    }
  });
  if (env == nullptr) return fail(failure);
  return env;
}

// One description serves all input views and, like the environment, is kept until the process
// ends.
const OrtMemoryInfo* cpu_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* m = nullptr;
    // Creating a CPU memory description only fails for invalid arguments.
    if (OrtStatus* s = api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &m)) api().ReleaseStatus(s);
    return m;
  }();
  return info;
}

// The value borrows `data` and copies nothing. The size is passed in bytes, so a float32 view of
// shape [1, 128, 50] has count 6400 and passes 25600. T and `type` must describe the same element;
// the tensor_view overloads below pair them.
template <class T>
Result<UniqueValue> make_view(const T* data, std::size_t count, std::span<const std::int64_t> shape,
                              ONNXTensorElementDataType type) {
  OrtValue* value = nullptr;
  // The runtime only reads input tensors; its interface takes a mutable pointer.
  auto s = check(api().CreateTensorWithDataAsOrtValue(cpu_memory(), const_cast<T*>(data), count * sizeof(T),
                                                      shape.data(), shape.size(), type, &value));
  if (!s) return fail(Error::wrap(s.error(), "create an input tensor"));
  return UniqueValue(value);
}

// Copies the contents out, so the array stays valid after the runtime's value is released. The
// checks run from kind to element type to size, and the bytes are touched last.
template <class T>
Result<Array<T>> copy_tensor(const OrtValue* value, ONNXTensorElementDataType expected) {
  int is_tensor = 0;
  if (auto s = check(api().IsTensor(value, &is_tensor)); !s) return fail(s.error());
  if (!is_tensor) return fail("the output is not a tensor", ErrorKind::InvalidData);
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto s = check(api().GetTensorTypeAndShape(value, &raw)); !s) return fail(s.error());
  std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw);
  ONNXTensorElementDataType type{};
  std::size_t rank = 0;
  std::size_t count = 0;
  if (auto s = check(api().GetTensorElementType(info.get(), &type)); !s) return fail(s.error());
  // The copy below takes count * sizeof(T) bytes without conversion. A float16 output read as
  // float32 would run to twice the length of its buffer, so a mismatch must end here.
  if (type != expected)
    return failf(ErrorKind::InvalidData, "the output holds {}, not {}", element_type_name(type),
                 element_type_name(expected));
  if (auto s = check(api().GetDimensionsCount(info.get(), &rank)); !s) return fail(s.error());
  Array<T> out;
  // GetDimensions writes into memory the caller provides, so the shape must have its full rank
  // first.
  out.shape.resize(rank);
  if (auto s = check(api().GetDimensions(info.get(), out.shape.data(), rank)); !s) return fail(s.error());
  // The count is the product of the axes: [1, 128, 50] gives 6400, a scalar without axes gives 1,
  // and an axis of 0 gives 0.
  if (auto s = check(api().GetTensorShapeElementCount(info.get(), &count)); !s) return fail(s.error());
  out.data.resize(count);
  // An empty tensor keeps its shape and gets no data; memcpy must not be called with a null
  // pointer, even for zero bytes.
  if (count > 0) {
    void* src = nullptr;
    if (auto s = check(api().GetTensorMutableData(const_cast<OrtValue*>(value), &src)); !s) return fail(s.error());
    std::memcpy(out.data.data(), src, count * sizeof(T));
  }
  return out;
}

Result<InputDeclaration> declaration(const OrtTypeInfo* type_info, std::string name) {
  InputDeclaration d;
  d.name = std::move(name);
  if (auto s = check(api().GetOnnxTypeFromTypeInfo(type_info, &d.type)); !s) return fail(s.error());
  // Other kinds have no element type or axes to read, so those fields keep their defaults.
  if (d.type != ONNX_TYPE_TENSOR) return d;
  const OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by type_info
  if (auto s = check(api().CastTypeInfoToTensorInfo(type_info, &info)); !s) return fail(s.error());
  std::size_t rank = 0;
  if (auto s = check(api().GetTensorElementType(info, &d.element)); !s) return fail(s.error());
  if (auto s = check(api().GetDimensionsCount(info, &rank)); !s) return fail(s.error());
  d.dims.resize(rank);
  if (auto s = check(api().GetDimensions(info, d.dims.data(), rank)); !s) return fail(s.error());
  // One entry per axis, so that symbolic[i] belongs to dims[i]. The names are owned by the type
  // info, which open() releases soon afterwards, hence the copies into strings; an axis without a
  // name gets an empty one.
  std::vector<const char*> symbolic(rank, nullptr);
  if (auto s = check(api().GetSymbolicDimensions(info, symbolic.data(), rank)); !s) return fail(s.error());
  for (const char* sym : symbolic) d.symbolic.emplace_back(sym != nullptr ? sym : "");
  return d;
}

}  // namespace

const OrtApi& api() {
  // Sessions are opened only once the runtime has loaded (Session::open).
  static const OrtApi* table = onnx::runtime().value();
  return *table;
}

Status check(OrtStatus* status) {
  if (status == nullptr) return {};
  // The message text belongs to the status, so it is copied into the Error before the status is
  // released.
  Error e(api().GetErrorMessage(status), ErrorKind::Other);
  api().ReleaseStatus(status);
  return fail(std::move(e));
}

void ValueDeleter::operator()(OrtValue* v) const { api().ReleaseValue(v); }
void SessionDeleter::operator()(OrtSession* s) const { api().ReleaseSession(s); }

// Used in the description of inputs and in the type mismatch error of copy_tensor(); types without
// a case here share "other".
std::string_view element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

std::string InputDeclaration::describe() const {
  switch (type) {
    case ONNX_TYPE_TENSOR: break;
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPTIONAL: return "optional";
    case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
    default: return "unknown";
  }
  std::vector<std::string> axes;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // A fixed axis prints its size, a dynamic one its name, or "?" when it has none. For float32
    // with dims {-1, 1, 640} and no names the result is "float32[?, 1, 640]".
    if (dims[i] >= 0) axes.push_back(std::to_string(dims[i]));
    else axes.push_back(i < symbolic.size() && !symbolic[i].empty() ? symbolic[i] : "?");
  }
  return fmt::format("{}[{}]", element_type_name(element), fmt::join(axes, ", "));
}

Result<Session> Session::open(const std::filesystem::path& path) {
  // Must come first: each call below goes through api(), which takes the loaded runtime for
  // granted.
  if (auto loaded = onnx::runtime(); !loaded) return fail(loaded.error());
  auto env = environment();
  if (!env) return fail(env.error());

  OrtSessionOptions* raw_options = nullptr;
  if (auto s = check(api().CreateSessionOptions(&raw_options)); !s) return fail(s.error());
  std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter> options(raw_options);
  if (auto s = check(api().SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)); !s) return fail(s.error());
  if (auto s = check(onnx::append_cpu_provider(options.get(), /*use_arena=*/false)); !s)
    return fail(s.error());
  // Parallel mode runs independent branches of the graph at the same time on a second pool of
  // threads, the inter-op pool. That is why spinning is switched off for both pools below.
  if (auto s = check(api().SetSessionExecutionMode(options.get(), ORT_PARALLEL)); !s) return fail(s.error());
  // Idle workers otherwise spin for their next task: during a recording, whose
  // runs are short and far apart, that spinning cost more CPU than the runs.
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"})
    if (auto s = check(api().AddSessionConfigEntry(options.get(), key, "0")); !s) return fail(s.error());

  OrtSession* raw_session = nullptr;
  if (auto s = check(api().CreateSession(*env, path.c_str(), options.get(), &raw_session)); !s) return fail(s.error());
  // The session takes ownership at once, so a failure in the queries below still releases it.
  // raw_session stays usable as a borrowed pointer.
  Session session;
  session.session_.reset(raw_session);

  OrtAllocator* allocator = nullptr;
  // The default allocator belongs to the runtime and is not released here.
  if (auto s = check(api().GetAllocatorWithDefaultOptions(&allocator)); !s) return fail(s.error());
  // Names are allocated by the runtime and must go back to the same allocator, so each is copied
  // and then freed.
  auto take_name = [&](char* name) {
    std::string copy(name);
    allocator->Free(allocator, name);
    return copy;
  };

  std::size_t count = 0;
  if (auto s = check(api().SessionGetInputCount(raw_session, &count)); !s) return fail(s.error());
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto s = check(api().SessionGetInputName(raw_session, i, allocator, &name)); !s) return fail(s.error());
    std::string input_name = take_name(name);
    OrtTypeInfo* raw_type = nullptr;
    if (auto s = check(api().SessionGetInputTypeInfo(raw_session, i, &raw_type)); !s) return fail(s.error());
    // Needed only until declaration() has copied what it reads; released at the end of each round.
    std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> type(raw_type);
    auto d = declaration(type.get(), std::move(input_name));
    if (!d) return fail(d.error());
    session.inputs_.push_back(std::move(*d));
  }
  if (auto s = check(api().SessionGetOutputCount(raw_session, &count)); !s) return fail(s.error());
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto s = check(api().SessionGetOutputName(raw_session, i, allocator, &name)); !s) return fail(s.error());
    session.output_names_.push_back(take_name(name));
  }
  // The pointers are taken only once output_names_ is complete, because a growing vector moves its
  // strings and a short string keeps its characters inside itself. Moving the Session keeps them
  // valid, since the vector hands over its buffer. Changing output_names_ later would leave them
  // dangling.
  for (const auto& n : session.output_names_) session.output_name_ptrs_.push_back(n.c_str());
  return session;
}

// Callers must test for -1 before using the result as an index into the outputs of run().
int Session::output_index(std::string_view name) const {
  for (std::size_t i = 0; i < output_names_.size(); ++i)
    if (output_names_[i] == name) return static_cast<int>(i);
  return -1;
}

Result<std::vector<UniqueValue>> Session::run(std::span<const char* const> input_names,
                                              std::span<const OrtValue* const> input_values) const {
  // Null entries ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> raw(output_name_ptrs_.size(), nullptr);
  // Names and values are paired by position and only the number of values is passed, so both spans
  // must have the same length.
  auto s = check(api().Run(session_.get(), nullptr, input_names.data(), input_values.data(), input_values.size(),
                           output_name_ptrs_.data(), output_name_ptrs_.size(), raw.data()));
  std::vector<UniqueValue> outputs;
  outputs.reserve(raw.size());
  // Ownership is taken before the status is examined, so that outputs already produced are
  // released when the run failed.
  for (OrtValue* v : raw) outputs.emplace_back(v);
  if (!s) return fail(s.error());
  return outputs;
}

// The overloads derive the element type from the pointer type, so a caller cannot state one that
// differs from its data.
Result<UniqueValue> tensor_view(const float* data, std::size_t count, std::span<const std::int64_t> shape) {
  return make_view(data, count, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
Result<UniqueValue> tensor_view(const std::int64_t* data, std::size_t count, std::span<const std::int64_t> shape) {
  return make_view(data, count, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}
Result<UniqueValue> tensor_view(const std::int32_t* data, std::size_t count, std::span<const std::int64_t> shape) {
  return make_view(data, count, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}

Result<FloatArray> copy_float_tensor(const OrtValue* value) {
  return copy_tensor<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
Result<Int64Array> copy_int64_tensor(const OrtValue* value) {
  return copy_tensor<std::int64_t>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

}  // namespace pelko::parakeet_engine::ort
