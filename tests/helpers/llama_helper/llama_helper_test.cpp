// llama-helper on a random-weight Qwen 3 model of the real format: every reply
// path of the real program, spoken to line by line as the application does.

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_ai/protocol.hpp"
#include "fixtures/inference/gguf_model_file.hpp"
#include "helpers/llama_helper/helper_process.hpp"
#include "support/temp_dir.hpp"

namespace pelko::testing {
namespace {

using namespace std::chrono_literals;
using builtin_ai::GenerateRequest;
using Json = nlohmann::json;

// The user's turn is closed and the assistant's is opened, so what the model generates is the
// answer.
constexpr const char* kPrompt = "<|im_start|>user\nthe plan for the week<|im_end|>\n<|im_start|>assistant\n";

// The model is written once and shared by all tests of the suite, while each test starts its own
// helper on the folder. Several tests put further files beside qwen3.gguf, so they must use other
// names and leave that file as it is.
class LlamaHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("pelko-llama-helper");
    // dir_ must be set before this call, because model() builds the path from it.
    write_qwen3_model(model());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path model() { return dir_->file("qwen3.gguf"); }

  // Sets no sampling field, so the defaults of GenerateRequest decide how tokens are picked. Tests
  // that compare the texts of two runs rely on those defaults giving the same text each time.
  static GenerateRequest greedy(int max_tokens, std::vector<std::string> stops = {}) {
    GenerateRequest r;
    r.prompt = kPrompt;
    r.max_tokens = max_tokens;
    // Room for the short prompt, which is under 100 bytes, and the few tokens most tests ask for.
    r.context_size = 512;
    r.model_path = model().string();
    r.stop_tokens = std::move(stops);
    return r;
  }

  // Sends a request and returns its reply as JSON.
  static Json ask(HelperProcess& helper, const std::string& line) {
    helper.send(line);
    auto reply = helper.next_line();
    // Throws because a gtest ASSERT cannot be used in a function that returns a value. The request
    // is cut to 80 characters, since some tests send thousands.
    if (!reply) throw std::runtime_error("no reply to " + line.substr(0, 80) + "; stderr: " + helper.error_output());
    return Json::parse(*reply);
  }

  static TempDir* dir_;
};
TempDir* LlamaHelper::dir_ = nullptr;

// The helper leaves one physical core to the application it runs beside:
// given three CPUs of three different cores, it generates on two threads.
TEST_F(LlamaHelper, GenerationRunsOnOneThreadFewerThanThePhysicalCores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The mask is read first for two reasons: CPUs are picked from it, and it is put back after the
  // helper has answered.
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::set<std::string> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 3; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    // A core_id is unique within its package alone, so the pair identifies a core.
    std::ifstream package(base + "physical_package_id"), core(base + "core_id");
    std::string p, c;
    if (!(package >> p) || !(core >> c)) continue;
    // Two hardware threads of one core both give, say, "0/4". The second insert reports false and
    // that CPU is left out, so `chosen` ends up with one CPU for each core.
    if (cores.insert(p + "/" + c).second) CPU_SET(cpu, &chosen);
  }
  if (cores.size() < 3) GTEST_SKIP() << "fewer than three physical cores to run on";
  // The helper inherits the mask; this test's process is its own.
  ASSERT_EQ(sched_setaffinity(0, sizeof chosen, &chosen), 0);
  HelperProcess helper(dir_->path());
  const Json reply = ask(helper, builtin_ai::encode_generate(greedy(2), 1));
  EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
  // Puts back the mask read at the start, so that what runs later in this process has its CPUs
  // again.
  sched_setaffinity(0, sizeof allowed, &allowed);
  EXPECT_NE(helper.error_output().find("with 2 threads"), std::string::npos) << helper.error_output();
}

// Two runs on one helper: the first has no stop token and supplies the text, the second repeats it
// with a stop taken from that text. The comparison holds because the same request generates the
// same text again.
TEST_F(LlamaHelper, AStopTokenEndsTheTextAndIsLeftOut) {
  HelperProcess helper(dir_->path());
  const Json free = ask(helper, builtin_ai::encode_generate(greedy(24), 1));
  ASSERT_TRUE(free["error"].is_null()) << free.dump();
  const std::string text = free["text"];
  // A printable character first met after the start of the text stops the
  // same (greedy) generation right before it.
  std::size_t at = 1;
  while (at < text.size() && !(std::isalnum(static_cast<unsigned char>(text[at])) && text.find(text[at]) == at)) ++at;
  ASSERT_LT(at, text.size()) << "the generation gave no usable stop character: " << text;
  // For a text "aab1" the search skips index 1, as 'a' was first met at 0, and takes 'b' at index
  // 2, so the second run must give "aa". Starting at 1 keeps the expected text from being empty.
  const std::string stop(1, text[at]);

  // The matching stop is second in the list, behind one that is not expected to occur, so the
  // helper has to look at more than the first entry.
  const Json stopped = ask(helper, builtin_ai::encode_generate(greedy(24, {"<|never|>", stop}), 2));
  EXPECT_EQ(stopped["id"], 2);
  ASSERT_TRUE(stopped["error"].is_null()) << stopped.dump();
  EXPECT_EQ(stopped["text"], text.substr(0, at));
  // Fewer tokens show that the generation itself ended early, not that a full text was trimmed
  // afterwards.
  EXPECT_LT(stopped["generated_tokens"].get<int>(), free["generated_tokens"].get<int>());
}

TEST_F(LlamaHelper, MaxTokensBoundsTheGeneration) {
  HelperProcess helper(dir_->path());
  const Json longer = ask(helper, builtin_ai::encode_generate(greedy(24), 1));
  const Json eight = ask(helper, builtin_ai::encode_generate(greedy(8), 2));
  ASSERT_TRUE(eight["error"].is_null()) << eight.dump();
  // An upper bound and not an equality, because a model can end its text before the limit is
  // reached.
  EXPECT_LE(eight["generated_tokens"].get<int>(), 8);
  EXPECT_GT(eight["prompt_tokens"].get<int>(), 0);
  // The helper's own times of its prompt and its generation.
  ASSERT_TRUE(eight["prompt_ms"].is_number()) << eight.dump();
  ASSERT_TRUE(eight["generation_ms"].is_number()) << eight.dump();
  EXPECT_GT(eight["prompt_ms"].get<double>(), 0.0);
  EXPECT_GT(eight["generation_ms"].get<double>(), 0.0);
  const std::string first = eight["text"], all = longer["text"];
  // If the shorter run gave more text than the longer one, substr would return all of `all` and
  // the comparison would fail.
  EXPECT_EQ(all.substr(0, first.size()), first) << "the same greedy generation, cut short";
}

TEST_F(LlamaHelper, ModelFilesThatCannotLoadGiveAnErrorAndTheHelperGoesOn) {
  const auto size = std::filesystem::file_size(model());
  // The whole model is read into memory so that the truncated case is a true beginning of a real
  // file.
  std::string bytes(size, '\0');
  std::ifstream(model(), std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
  };
  // The first and last case both carry no content; the loop tells them apart by name and creates a
  // folder for the last.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"truncated", bytes.substr(0, size / 2)},
      {"foreign", std::string("this is not a model file at all, just text")},
      {"a folder", std::nullopt},
  };
  HelperProcess helper(dir_->path());
  builtin_ai::RequestId id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_->file(std::string("bad-") + c.name + ".gguf");
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the helper is asked to open the file.
    if (c.content) std::ofstream(path, std::ios::binary).write(c.content->data(), static_cast<std::streamsize>(c.content->size()));
    if (std::string(c.name) == "a folder") std::filesystem::create_directory(path);
    auto request = greedy(4);
    request.model_path = path.string();
    const Json reply = ask(helper, builtin_ai::encode_generate(request, id));
    // The request itself is well formed, so the failure comes as a normal response with its error
    // field set and an empty text, not as a reply of type "error".
    EXPECT_EQ(reply["type"], "response");
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["text"], "");
    // Must stop the test here, as get<std::string>() below throws when the error is null.
    ASSERT_TRUE(reply["error"].is_string());
    EXPECT_NE(reply["error"].get<std::string>().find(path.string()), std::string::npos) << reply.dump();
    ++id;
  }
  // The four cases used ids 1 to 4, so this is request 5 to the same helper. It shows that a
  // failed load does not count as the one model a helper may hold.
  const Json good = ask(helper, builtin_ai::encode_generate(greedy(4), id));
  EXPECT_TRUE(good["error"].is_null()) << good.dump();
}

TEST_F(LlamaHelper, TheModelIsLoadedOnceAndAnotherOneIsRefused) {
  HelperProcess helper(dir_->path());
  for (builtin_ai::RequestId id : {1, 2}) {
    const Json reply = ask(helper, builtin_ai::encode_generate(greedy(4), id));
    EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
  }
  // A second file of the same kind: the application starts a new helper for it.
  const auto other = dir_->file("other.gguf");
  // The folder is shared by the suite, so a copy that is already there is replaced instead of
  // making copy_file throw.
  std::filesystem::copy_file(model(), other, std::filesystem::copy_options::overwrite_existing);
  auto request = greedy(4);
  request.model_path = other.string();
  const Json refused = ask(helper, builtin_ai::encode_generate(request, 3));
  ASSERT_TRUE(refused["error"].is_string());
  EXPECT_NE(refused["error"].get<std::string>().find("start a new helper"), std::string::npos);

  const std::string log = helper.error_output();
  std::size_t loads = 0;
  // Stepping one past the start of each match lets the search move on; without it, find would
  // return the same position again and the loop would not end.
  for (std::size_t at = 0; (at = log.find("loaded model", at)) != std::string::npos; ++at) ++loads;
  // Three requests, one load: the second reused the loaded model and the third was refused without
  // loading its file.
  EXPECT_EQ(loads, 1u) << log;
}

// Only model files directly in the models folder are opened: no copy
// elsewhere, no way out of the folder, no link, nothing but a .gguf file.
TEST_F(LlamaHelper, OnlyModelFilesOfTheModelsFolderAreOpened) {
  namespace fs = std::filesystem;
  TempDir outside("pelko-llama-outside");
  const auto elsewhere = outside.file("qwen3.gguf");
  fs::copy_file(model(), elsewhere);
  const auto link = dir_->file("linked.gguf");
  // create_symlink fails when the name exists, while remove accepts a name that does not.
  fs::remove(link);
  fs::create_symlink(elsewhere, link);
  const auto plain_name = dir_->file("qwen3.bin");
  fs::copy_file(model(), plain_name, fs::copy_options::overwrite_existing);
  // Each path leads to a complete copy of the model, so a refusal can come from the place or kind
  // of the path but not from the content. The second path begins with the models folder and leaves
  // it through "..", which a plain comparison of the leading text would let pass.
  const struct {
    const char* name;
    std::string path;
    const char* refusal;
  } cases[] = {
      {"a copy in another folder", elsewhere.string(), "is not in the models folder"},
      {"a way out of the folder", (dir_->path() / ".." / outside.path().filename() / "qwen3.gguf").string(),
       "is not in the models folder"},
      {"a link to a file elsewhere", link.string(), "is a link"},
      {"no .gguf file", plain_name.string(), "Not a model file"},
  };
  HelperProcess helper(dir_->path());
  builtin_ai::RequestId id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = greedy(4);
    request.model_path = c.path;
    const Json reply = ask(helper, builtin_ai::encode_generate(request, id++));
    ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find(c.refusal), std::string::npos) << reply.dump();
  }
  // Has to be checked before the good request below, which does load the model.
  EXPECT_EQ(helper.error_output().find("loaded model"), std::string::npos) << helper.error_output();
  const Json good = ask(helper, builtin_ai::encode_generate(greedy(4), id));
  EXPECT_TRUE(good["error"].is_null()) << good.dump();
}

// A line longer than the limit is not kept: it is answered with an error in
// its turn, and the lines after it are read as before.
TEST_F(LlamaHelper, ARequestLineLongerThanTheLimitIsAnsweredAndDropped) {
  // The limit is lowered through the environment so that a 10000-character prompt exceeds it,
  // while the usual short request at the end still fits.
  HelperProcess helper(dir_->path(), std::nullopt, {{"LLAMA_MAX_REQUEST_BYTES", "4096"}});
  auto long_request = greedy(4);
  long_request.prompt = std::string(10000, 'w');
  const Json refused = ask(helper, builtin_ai::encode_generate(long_request, 1));
  EXPECT_EQ(refused["type"], "error") << refused.dump();
  EXPECT_NE(refused.value("message", "").find("longer than 4096 bytes"), std::string::npos) << refused.dump();
  // If the rest of the long line were taken as another request, its reply would arrive here in
  // place of the pong.
  const Json pong = ask(helper, builtin_ai::encode_ping(2));
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["id"], 2);
  const Json within = ask(helper, builtin_ai::encode_generate(greedy(4), 3));
  EXPECT_EQ(within["type"], "response") << within.dump();
  EXPECT_TRUE(within["error"].is_null()) << within.dump();
}

TEST_F(LlamaHelper, MalformedRequestsAreAnsweredAndTheHelperStaysUp) {
  // Placed into the raw JSON below without escaping, so the path must hold no quote or backslash.
  const std::string path = model().string();
  // Two kinds of reply are expected. A line that cannot be read as a request gives type "error"
  // with a "message"; a readable request that cannot be carried out gives type "response" with its
  // "error" field set.
  struct Case {
    std::string line;
    const char* type;  // of the reply
    Json id;
    const char* says;  // part of the error text
  };
  // The model path "x" serves where the request is refused before a model matters; cases 10 to 12
  // need the real one. 3000000000 is above 2147483647, the largest signed 32-bit value. The last
  // case has extreme sampling values and must still be answered without an error.
  const std::vector<Case> cases = {
      {"not json", "error", nullptr, "not JSON"},
      {"[1, 2]", "error", nullptr, "not a JSON object"},
      {R"({"id": 5, "type": "sing"})", "error", 5, "unknown request type"},
      {R"({"id": 6, "type": "generate", "model_path": "x"})", "error", 6, "\"prompt\" is missing"},
      {R"({"id": 7, "type": "generate", "prompt": 1, "model_path": "x"})", "error", 7, "\"prompt\" must be a string"},
      {R"({"id": 8, "type": "generate", "prompt": "a", "model_path": "x", "max_tokens": 3000000000})", "error", 8,
       "\"max_tokens\" is out of range"},
      {R"({"id": 9, "type": "generate", "prompt": "a", "model_path": "x", "stop_tokens": [1]})", "error", 9,
       "\"stop_tokens\" must be an array of strings"},
      {R"({"id": 10, "type": "generate", "prompt": "a", "model_path": ")" + path + R"(", "max_tokens": 0})",
       "response", 10, "max_tokens must be at least 1"},
      {R"({"id": 11, "type": "generate", "prompt": ")" + std::string(4000, 'w') + R"(", "model_path": ")" + path +
           R"(", "context_size": 64})",
       "response", 11, "The prompt is too long"},
      {R"({"id": 12, "type": "generate", "prompt": "a", "model_path": ")" + path +
           R"(", "temperature": 1e300, "top_p": -4, "top_k": -1, "repeat_penalty": 0, "penalty_last_n": -7, "max_tokens": 2})",
       "response", 12, ""},
  };
  HelperProcess helper(dir_->path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    const Json reply = ask(helper, c.line);
    EXPECT_EQ(reply["type"], c.type);
    // A missing id and a null id both read as null here, which is what the first two cases expect.
    EXPECT_EQ(reply.value("id", Json()), c.id);
    const std::string said = reply["type"] == "error" ? reply["message"].get<std::string>()
                                                       : reply["error"].is_null() ? "" : reply["error"].get<std::string>();
    // An empty `says` means success and needs its own branch, because find("") matches every text.
    if (std::string(c.says).empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
  }
  // Compares the whole object, so a pong with an extra field would fail too.
  EXPECT_EQ(ask(helper, builtin_ai::encode_ping(13)), (Json{{"type", "pong"}, {"id", 13}}));
}

TEST_F(LlamaHelper, RepliesComeInTheOrderOfTheRequests) {
  HelperProcess helper(dir_->path());
  // All three are written before the first reply comes.
  helper.send(builtin_ai::encode_generate(greedy(16), 1));
  // The ping sits between two generations: answered as soon as it was read, it would overtake the
  // first one.
  helper.send(builtin_ai::encode_ping(2));
  helper.send(builtin_ai::encode_generate(greedy(2), 3));
  for (int id : {1, 2, 3}) {
    auto line = helper.next_line();
    ASSERT_TRUE(line) << helper.error_output();
    EXPECT_EQ(Json::parse(*line)["id"], id);
  }
}

TEST_F(LlamaHelper, AnIdleHelperExitsByItself) {
  HelperProcess helper(dir_->path(), "2");
  ask(helper, builtin_ai::encode_generate(greedy(2), 1));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper.output_ends_within(30s));
  // The clock starts when this side has the reply, a little after the helper sent it, so the bound
  // is 500 ms below the 2 s timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 1500ms);
  // The end of the output and the end of the process are separate events, so the exit status gets
  // its own wait.
  auto status = helper.child().wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_NE(helper.error_output().find("idle for 2s"), std::string::npos);
}

TEST_F(LlamaHelper, AStopRequestEndsAGenerationAndTheHelper) {
  HelperProcess helper(dir_->path());
  // A generation that runs to the end of a large context.
  auto request = greedy(100000);
  request.context_size = 2048;
  helper.send(builtin_ai::encode_generate(request, 1));
  // Written without waiting for a reply, so the stop request has to be noticed while the
  // generation is under way.
  helper.send(builtin_ai::encode_shutdown());
  auto status = helper.child().wait_for(3s);
  ASSERT_TRUE(status) << "the helper did not end within 3 s of the stop request";
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_FALSE(helper.next_line(1s)) << "no reply after a stop request";
}

TEST_F(LlamaHelper, TheEndOfItsInputEndsTheHelper) {
  HelperProcess helper(dir_->path());
  // The answered ping shows that the helper is up and reading before its input is closed.
  ask(helper, builtin_ai::encode_ping(1));
  helper.child().close_stdin();
  auto status = helper.child().wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace pelko::testing
