// The Whisper commands through pelko-invoke: the model list, a download from
// a local server with its progress and completion events, and the resource
// commands of parallel processing.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

using pelko::testing::sha256_hex;

// Runs pelko-invoke on a new user profile and judges it by its replies, its events and the files
// it leaves. The download test serves a made-up model from a local server and describes it in a
// manifest whose size and digest match the served bytes. Its steps depend on their order: the list
// is read before the download, and an unknown model is asked for last. The resource test checks
// ranges more than exact values, since the figures depend on the machine.
TEST(PelkoInvoke, ListsWhisperModelsAndDownloadsOneFromALocalServer) {
  // Shared, because the server's handler and the content provider each hold on to the bytes; the
  // provider is still called after the handler has returned.
  auto body = std::make_shared<std::string>(256 * 1024, '\0');
  // The values repeat every 251 bytes, which does not divide 4096. The second block therefore
  // starts with 221 where the first starts with 0, and a lost or swapped block changes the
  // content.
  for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>(i * 31 % 251);
  pelko::testing::HttpServer srv;
  srv.server().Get("/ggml-tiny.bin", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Each call hands over at most 4096 bytes and the library asks
                               // again from the new offset, so the 262144 bytes take at least 64
                               // writes.
                               return sink.write(body->data() + offset, std::min<std::size_t>(length, 4096));
                             });
  });
  pelko::testing::TempDir dir("pelko-invoke-whisper-download");
  const auto manifest = dir.file("manifest.json");
  // The temporary stream is closed at the end of this statement, so the manifest is complete on
  // disk before the program starts.
  std::ofstream(manifest) << nlohmann::json{{"tiny",
                                             {{"size", body->size()},
                                              {"sha256", sha256_hex(*body)},
                                              {"url", srv.url("/ggml-tiny.bin")}}}}
                                 .dump();

  UserProfile profile;
  auto run = invoke(profile, {"--whisper-manifest", manifest.string(), "whisper_init", "whisper_get_available_models",
                              R"(whisper_download_model {"modelName": "tiny"})",
                              R"(whisper_download_model {"modelName": "not-a-model"})"});
  // The last step is refused, yet the status is zero: an error reply is an answer and does not
  // fail the run.
  ASSERT_EQ(run.status, 0) << run.describe();

  const auto* listed = run.reply("whisper_get_available_models");
  ASSERT_NE(listed, nullptr) << run.describe();
  // The manifest names one model, but the list still has all twelve.
  ASSERT_EQ(listed->at("ok").size(), 12u) << run.describe();
  EXPECT_EQ(listed->at("ok")[0].at("name"), "tiny");
  EXPECT_EQ(listed->at("ok")[0].at("status"), "Missing");

  const auto* downloaded = run.reply("whisper_download_model");
  ASSERT_NE(downloaded, nullptr) << run.describe();
  EXPECT_EQ(downloaded->at("ok"), nullptr) << run.describe();
  const auto progress = run.events("model-download-progress");
  // The 0 and the 100 checked below, and at least one report between them.
  ASSERT_GE(progress.size(), 3u) << run.describe();
  EXPECT_EQ(progress.front(), (nlohmann::json{{"modelName", "tiny"}, {"progress", 0}}));
  EXPECT_EQ(progress.back(), (nlohmann::json{{"modelName", "tiny"}, {"progress", 100}}));
  const std::vector<nlohmann::json> complete = {{{"modelName", "tiny"}}};
  EXPECT_EQ(run.events("model-download-complete"), complete);

  const auto file = profile.app_data_dir() / "models" / "ggml-tiny.bin";
  std::ifstream in(file, std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both contents of 256 KiB.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == *body) << "the downloaded file is the served one";
  EXPECT_FALSE(std::filesystem::exists(profile.app_data_dir() / "models" / "ggml-tiny.bin.part"));

  // Replies to the same command are counted from zero, so 1 is the second download.
  const auto* refused = run.reply("whisper_download_model", 1);
  ASSERT_NE(refused, nullptr) << run.describe();
  // The reply puts a prefix before the reason, while the event below carries the bare reason and
  // the model's name.
  EXPECT_EQ(refused->at("error"), "Failed to download model: Unsupported model: not-a-model");
  const std::vector<nlohmann::json> errors = {{{"modelName", "not-a-model"}, {"error", "Unsupported model: not-a-model"}}};
  EXPECT_EQ(run.events("model-download-error"), errors);
}

TEST(PelkoInvoke, ResourceCommandsAnswerWithTheMachinesFigures) {
  UserProfile profile;
  auto run = invoke(profile, {"check_resource_constraints", "calculate_optimal_workers", "get_system_resources"});
  ASSERT_EQ(run.status, 0) << run.describe();
  const auto* status = run.reply("check_resource_constraints");
  ASSERT_NE(status, nullptr) << run.describe();
  // The temperature itself is null in the resources below; without a reading the check still
  // answers true.
  EXPECT_TRUE(status->at("ok").at("temperature_ok").get<bool>()) << run.describe();
  const auto* workers = run.reply("calculate_optimal_workers");
  ASSERT_NE(workers, nullptr) << run.describe();
  EXPECT_GE(workers->at("ok").get<int>(), 1);
  EXPECT_LE(workers->at("ok").get<int>(), 4);
  const auto* resources = run.reply("get_system_resources");
  ASSERT_NE(resources, nullptr) << run.describe();
  EXPECT_GT(resources->at("ok").at("total_memory_mb").get<std::uint64_t>(), 0u) << run.describe();
  EXPECT_GT(resources->at("ok").at("cpu_cores").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(resources->at("ok").at("cpu_temperature_celsius").is_null());
}

}  // namespace
}  // namespace pelko::test
