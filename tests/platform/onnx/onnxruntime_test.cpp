#include <gtest/gtest.h>

#include <onnxruntime_c_api.h>

#include <string>
#include <vector>

namespace {

// ONNX Runtime loads the voice-activity model that setup installed and reports
// the model's four inputs.
TEST(OnnxRuntime, LoadsTheVoiceActivityModel) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr) << "library does not offer API version " << ORT_API_VERSION;
  // The library is of the release the headers are of: the C interface's
  // version is the release's minor number (1.21.x offers version 21).
  EXPECT_TRUE(std::string(OrtGetApiBase()->GetVersionString()).starts_with("1." + std::to_string(ORT_API_VERSION) + "."))
      << "headers of version " << ORT_API_VERSION << ", library " << OrtGetApiBase()->GetVersionString();

  auto check = [&](OrtStatus* status) {
    if (status == nullptr) return std::string();
    std::string msg = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return msg;
  };
  OrtEnv* env = nullptr;
  ASSERT_EQ(check(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "pelko-test", &env)), "");
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(check(api->CreateSessionOptions(&options)), "");
  OrtSession* session = nullptr;
  ASSERT_EQ(check(api->CreateSession(env, PELKO_VAD_MODEL_PATH, options, &session)), "");

  size_t count = 0;
  ASSERT_EQ(check(api->SessionGetInputCount(session, &count)), "");
  OrtAllocator* allocator = nullptr;
  ASSERT_EQ(check(api->GetAllocatorWithDefaultOptions(&allocator)), "");
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    ASSERT_EQ(check(api->SessionGetInputName(session, i, allocator, &name)), "");
    names.emplace_back(name);
    allocator->Free(allocator, name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"input", "sr", "h", "c"}));

  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

}  // namespace
