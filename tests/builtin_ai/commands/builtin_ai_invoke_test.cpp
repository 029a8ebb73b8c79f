// The built-in models through pelko-invoke: a model installed from a local
// host named by a test manifest, listed, made ready, picked and deleted; and
// a summary run and a meeting question on the real helper, which is gone when
// the program exits.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_ai/model_host.hpp"
#include "fixtures/inference/gguf_model_file.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::builtin_ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSample = "meeting-sample-0001";

// Binary mode keeps the bytes exactly as the file has them, which matters because they are served
// and hashed. A file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes one step for pelko-invoke: the command's name, a space and its arguments as compact JSON,
// passed together as a single program argument.
std::string call(const std::string& command, const json& args) { return command + " " + args.dump(); }

// A machine with `kib` of memory, for the recommendation.
std::string machine(const pelko::testing::TempDir& dir, const std::string& name, std::uint64_t kib) {
  // The directory imitates the two /proc files and is handed over with --proc-root. Each ofstream
  // is a temporary, closed at the end of its statement, so the contents are on disk before the
  // program starts.
  const auto root = dir.path() / name;
  fs::create_directories(root);
  std::ofstream(root / "meminfo") << "MemTotal:       " << kib << " kB\nMemFree:        1000 kB\nMemAvailable:   1000 kB\n";
  std::ofstream(root / "stat") << "cpu  400 0 400 40000 0 0 0 0 0 0\ncpu0 100 0 100 10000 0 0 0 0 0 0\n";
  return root.string();
}

// SetUp writes one small model and serves its bytes over the local host; the tests differ in which
// catalogue name their manifest gives to it. The program runs as a separate process, so it learns
// of the host through the manifest file alone.
class BuiltinAiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window as large as the real models' request, so that a summary's prompt fits.
    pelko::testing::QwenModelOptions model;
    model.shape.n_ctx_train = 32768;
    pelko::testing::write_qwen3_model(dir_.file("source.gguf"), model);
    bytes_ = read(dir_.file("source.gguf"));
    host_.serve(bytes_);
  }
  // A manifest trusting the served model for `model`.
  std::string manifest(const std::string& model) {
    // The counter gives every manifest its own file, so a second one in the same test does not
    // overwrite the first.
    const auto path = dir_.file("manifest-" + std::to_string(manifests_++) + ".json");
    // Size, hash and address all come from the host, so a download of the served bytes passes its
    // check although they are not the model the name promises.
    const auto entry = host_.manifest();
    std::ofstream(path) << json{{model, {{"size", entry.size}, {"sha256", entry.sha256}, {"url", *entry.url}}}}.dump();
    return path.string();
  }
  test::InvokeOptions options() const {
    test::InvokeOptions o;
    // Generation threads wait without spinning, so that parallel tests do not crawl.
    o.env["OMP_WAIT_POLICY"] = "passive";
    o.env["PELKO_LOG"] = "info";
    o.limit = std::chrono::minutes(5);
    return o;
  }

  pelko::testing::TempDir dir_{"pelko-invoke-builtin"};
  std::string bytes_;
  pelko::testing::ModelHost host_;
  int manifests_ = 0;
};

TEST_F(BuiltinAiCommands, AModelIsListedDownloadedPickedAndDeleted) {
  test::UserProfile profile;
  const auto model = json{{"modelName", "gemma3:1b"}};
  // The steps run in order in one process and share its state. Replies to a repeated command are
  // numbered from 0: is_model_ready 0 follows the download, 1 follows the deletion and 2 asks
  // again with a refresh.
  auto run = test::invoke(profile,
                          {"--builtin-ai-manifest", manifest("gemma3:1b"), "initialize_fresh_database",
                           "builtin_ai_list_models", call("builtin_ai_download_model", model),
                           call("builtin_ai_is_model_ready", model), "builtin_ai_get_available_summary_model",
                           call("builtin_ai_get_model_info", model),
                           R"(api_save_model_config {"provider": "builtin-ai", "model": "gemma3:1b", "whisperModel": "base"})",
                           "api_get_model_config", call("builtin_ai_delete_model", model),
                           call("builtin_ai_is_model_ready", model),
                           call("builtin_ai_is_model_ready", json{{"modelName", "gemma3:1b"}, {"refresh", true}}),
                           call("builtin_ai_get_model_info", json{{"modelName", "llama3"}})},
                          options());
  ASSERT_EQ(run.status, 0) << run.describe();

  const json listed = run.ok("builtin_ai_list_models");
  // The list holds the whole catalogue, installed or not, and gemma3:1b is its last entry.
  ASSERT_EQ(listed.size(), 4u) << listed;
  EXPECT_EQ(listed[3]["name"], "gemma3:1b");
  EXPECT_EQ(listed[3]["status"], (json{{"type", "not_downloaded"}}));

  EXPECT_EQ(run.ok("builtin_ai_download_model"), nullptr);
  const auto events = run.events("builtin-ai-download-progress");
  // Three is the least there can be: progress 0, progress 100 and the completed event. How many
  // come between depends on the transfer.
  ASSERT_GE(events.size(), 3u) << run.describe();
  EXPECT_EQ(events.front()["status"], "downloading");
  EXPECT_EQ(events.front()["progress"], 0);
  EXPECT_EQ(events[events.size() - 2]["progress"], 100);
  // The completed event carries zeros for sizes and speed, so a reader must take those from the
  // events before it.
  EXPECT_EQ(events.back(), (json{{"model", "gemma3:1b"}, {"progress", 100}, {"status", "completed"},
                                 {"downloaded_mb", 0}, {"total_mb", 0}, {"speed_mbps", 0}}));
  const fs::path installed = profile.app_data_dir() / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf";

  EXPECT_EQ(run.ok("builtin_ai_is_model_ready", 0), true);
  EXPECT_EQ(run.ok("builtin_ai_get_available_summary_model"), "gemma3:1b");
  EXPECT_EQ(run.ok("builtin_ai_get_model_info", 0)["status"], (json{{"type", "available"}}));
  EXPECT_EQ(run.ok("builtin_ai_get_model_info", 0)["path"], installed.string());
  EXPECT_EQ(run.ok("api_get_model_config")["provider"], "builtin-ai") << run.describe();
  EXPECT_EQ(run.ok("api_get_model_config")["model"], "gemma3:1b");

  // A successful deletion replies with null. The file must be gone, and the ready answer must
  // change at once, even without a refresh.
  EXPECT_EQ(run.ok("builtin_ai_delete_model"), nullptr);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(run.ok("builtin_ai_is_model_ready", 1), false);
  EXPECT_EQ(run.ok("builtin_ai_is_model_ready", 2), false);
  // An unknown name is answered with null here, whereas downloading one is an error.
  EXPECT_EQ(run.ok("builtin_ai_get_model_info", 1), nullptr);
}

TEST_F(BuiltinAiCommands, AFailedDownloadSendsOneErrorEventWithItsText) {
  test::UserProfile profile;
  host_.set_behaviour(testing::Serve::NotFound);
  auto run = test::invoke(profile,
                          {"--builtin-ai-manifest", manifest("qwen3.5:4b"),
                           call("builtin_ai_download_model", json{{"modelName", "qwen3.5:4b"}}),
                           call("builtin_ai_download_model", json{{"modelName", "qwen9"}})},
                          options());
  // A command that fails still leaves the exit status at 0; its error is in that command's reply.
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.error("builtin_ai_download_model", 0), "Download failed with status: 404 Not Found");
  EXPECT_EQ(run.error("builtin_ai_download_model", 1), "Unknown model: qwen9");
  std::vector<json> errors;
  // Only error events are kept, since a download may report progress before it fails. Two failed
  // commands must give two of them, one each.
  for (const auto& e : run.events("builtin-ai-download-progress")) {
    if (e["status"] == "error") errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 2u) << run.describe();
  // The error event has the fields of a progress event, all zero, plus the same text the command
  // replied with.
  EXPECT_EQ(errors[0], (json{{"model", "qwen3.5:4b"}, {"progress", 0}, {"status", "error"}, {"downloaded_mb", 0},
                             {"total_mb", 0}, {"speed_mbps", 0}, {"error", "Download failed with status: 404 Not Found"}}));
  EXPECT_EQ(errors[1]["error"], "Unknown model: qwen9");
}

TEST_F(BuiltinAiCommands, TheRecommendationFollowsTheMachinesMemory) {
  test::UserProfile profile;
  // 14 GiB exactly, then one kB less (what /proc/meminfo can say).
  auto large = test::invoke(profile, {"--proc-root", machine(dir_, "large", 14680064), "builtin_ai_get_recommended_model"});
  auto small = test::invoke(profile, {"--proc-root", machine(dir_, "small", 14680063), "builtin_ai_get_recommended_model"});
  ASSERT_EQ(large.status, 0) << large.describe();
  ASSERT_EQ(small.status, 0) << small.describe();
  EXPECT_EQ(large.ok("builtin_ai_get_recommended_model"), "qwen3.5:4b");
  EXPECT_EQ(small.ok("builtin_ai_get_recommended_model"), "qwen3.5:2b");
}

// The model installed here is a random-weight Qwen 3 standing in for Qwen
// 3.5 2B: the helper really loads and runs it, and what it writes is no
// summary a run can accept.
TEST_F(BuiltinAiCommands, ASummaryRunAndAQuestionRunOnTheRealHelper) {
  test::UserProfile profile;
  const json sample = {{"meetingId", kSample}};
  // The order matters: the model has to be installed before the transcript is processed, and the
  // summary runs in the background after that command has replied.
  std::vector<std::string> steps = {
      "--builtin-ai-manifest", manifest("qwen3.5:2b"), "initialize_fresh_database",
      call("builtin_ai_download_model", json{{"modelName", "qwen3.5:2b"}}),
      call("api_process_transcript", json{{"text", "unused"}, {"model", "builtin-ai"}, {"modelName", "qwen3.5:2b"},
                                          {"meetingId", kSample}}),
  };
  // The run ends in a few seconds on a quiet machine; a busy one may take minutes.
  steps.push_back("@poll 180 status!=\"PENDING\" " + call("api_get_summary", sample));
  steps.push_back(call("api_ask_meeting", json{{"meetingId", kSample}, {"question", "When is the launch?"},
                                               {"modelProvider", "builtin-ai"}, {"modelName", "qwen3.5:2b"}}));
  auto run = test::invoke(profile, steps, options());
  ASSERT_EQ(run.status, 0) << run.describe();
  ASSERT_EQ(run.ok("builtin_ai_download_model"), nullptr) << run.describe();

  const json settled = run.ok("api_get_summary");
  // Random weights may lead to either end, so both are accepted, but a failure must carry the text
  // for unusable output. A helper that could not start or crashed would not be excused by this.
  ASSERT_TRUE(settled["status"] == "completed" || settled["status"] == "failed") << settled;
  if (settled["status"] == "failed") {
    EXPECT_EQ(settled["error"],
              "Source-linked draft generation failed. No ungrounded legacy summary was created; retry generation.");
  }

  // The question went to the same helper.
  const json* asked = run.reply("api_ask_meeting");
  ASSERT_NE(asked, nullptr) << run.describe();
  if (asked->contains("error")) {
    EXPECT_EQ(asked->at("error"), "model returned no usable JSON object");
  }
  const std::string& log = run.stderr_text;
  std::size_t sent = 0;
  // Counts the log line's occurrences; ++at steps past the start of the last match, without which
  // the search would find the same one for ever.
  for (std::size_t at = 0; (at = log.find("Sending generation request to sidecar", at)) != std::string::npos; ++at) ++sent;
  // A lower bound, because one summary may send more than one request.
  EXPECT_GE(sent, 2u) << "the summary and the question each reached the helper";
  EXPECT_NE(log.find("llama-helper: loaded model"), std::string::npos);

  // Every helper the run started is gone with it.
  const std::regex spawned(R"(Sidecar spawned successfully \(pid (\d+)\))");
  std::vector<int> pids;
  // A default-constructed iterator marks the end, and group 1 of each match is the pid's digits.
  for (std::sregex_iterator it(log.begin(), log.end(), spawned), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
  ASSERT_FALSE(pids.empty()) << log;
  // Signal 0 delivers nothing and just tests whether the process exists, so a result other than 0
  // is the wanted one. test::invoke has returned by now, so pelko-invoke itself has ended.
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "llama-helper " << pid << " outlived pelko-invoke";
}

}  // namespace
}  // namespace pelko::builtin_ai
