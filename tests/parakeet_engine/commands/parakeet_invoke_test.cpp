// The Parakeet commands end to end through pelko-invoke: the application's own
// start-up and dispatch table, a fixture-sized model served by a local host
// and trusted through --parakeet-manifest, downloaded, loaded and used.

#include <fstream>

#include <gtest/gtest.h>

#include "../engine_fixtures.hpp"
#include "../model_host.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::parakeet_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kV3;

// Runs the application in a new user profile through `test::invoke` and judges it by exit status,
// stderr, replies and events. `ok` reduces the nth reply of a command to one JSON value: the "ok"
// payload, a string starting "error: ", or "<no reply>". A command without a result has the
// payload null, so a comparison with nullptr can't pass on an error or a lost reply, and a failing
// one prints what came instead. The first test hands over bad manifests, the second takes a model
// from the local host to a transcript in one run.
json ok(const test::InvokeRun& run, const std::string& command, std::size_t nth = 0) {
  const json* reply = run.reply(command, nth);
  if (!reply) return json("<no reply>");
  return reply->contains("ok") ? reply->at("ok") : json("error: " + reply->value("error", std::string()));
}

TEST(ParakeetInvoke, AManifestIsReadBeforeAnythingStarts) {
  pelko::testing::TempDir dir("pelko-parakeet-manifest");
  auto write = [&](const std::string& name, const std::string& content) {
    auto path = dir.file(name);
    std::ofstream(path) << content;
    return path.string();
  };
  // Each path is paired with the text stderr must hold. The url.json entry has a size and a
  // sha256, and only its numeric url makes it bad; absent.json is not written at all.
  const std::pair<std::string, const char*> bad[] = {
      {write("list.json", "[1]"), "not a JSON object"},
      {write("flat.json", R"({"m": 5})"), "model m needs an object of files"},
      {write("entry.json", R"({"m": {"vocab.txt": {"size": 5}}})"), "file vocab.txt of m needs a size and a sha256"},
      {write("url.json", R"({"m": {"vocab.txt": {"size": 5, "sha256": "ab", "url": 3}}})"), "file vocab.txt of m needs"},
      {dir.file("absent.json").string(), "cannot read"},
  };
  test::UserProfile profile;
  for (const auto& [path, says] : bad) {
    auto run = test::invoke(profile, {"--parakeet-manifest", path, "parakeet_init"});
    EXPECT_EQ(run.status, 2) << run.describe();
    EXPECT_NE(run.stderr_text.find(says), std::string::npos) << run.describe();
    // The exit status alone would not show that the command was left undone; the missing reply
    // does.
    EXPECT_EQ(run.reply("parakeet_init"), nullptr) << run.describe();
  }
}

TEST(ParakeetInvoke, DownloadsAFixtureModelFromALocalHostAndTranscribesWithIt) {
  pelko::testing::TempDir dir("pelko-parakeet-invoke");
  const fs::path int8 = testing::generate_int8_hello_world(dir.path());
  testing::ModelHost host;
  for (auto f : INT8_LAYOUT) host.serve(std::string(f), testing::read_file(int8 / f));

  json manifest = json::object();
  for (const auto& [file, e] : host.manifest()) {
    // The shape is model, then file, then its pins. The optional url is dereferenced unchecked, so
    // the host has to give one for each file.
    manifest[kV3][file] = {{"size", e.size}, {"sha256", e.sha256}, {"url", *e.url}};
  }
  const auto manifest_path = dir.file("manifest.json");
  std::ofstream(manifest_path) << manifest.dump();

  json samples = json::array();
  for (float s : testing::samples_for_frames(3)) samples.push_back(s);
  // The dumped name keeps its JSON quotes, so it can be pasted straight into the argument text of
  // the commands below.
  const std::string name = json(kV3).dump();
  test::UserProfile profile;
  // The commands share one run and their order matters: availability is asked before the download
  // so that it is false, and the load comes before the transcription that needs it.
  auto run = test::invoke(profile, {"--parakeet-manifest", manifest_path.string(), "parakeet_init",
                                    "parakeet_has_available_models",
                                    "parakeet_download_model {\"modelName\": " + name + "}",
                                    "parakeet_get_available_models",
                                    "parakeet_load_model {\"modelName\": " + name + "}",
                                    "parakeet_transcribe_audio " + json{{"audioData", samples}}.dump(),
                                    "parakeet_get_current_model", "parakeet_get_models_directory"});
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(ok(run, "parakeet_init"), nullptr);
  EXPECT_EQ(ok(run, "parakeet_has_available_models"), false);
  EXPECT_EQ(ok(run, "parakeet_download_model"), nullptr) << run.describe();
  EXPECT_EQ(ok(run, "parakeet_get_available_models")[0]["status"], "Available");
  EXPECT_EQ(ok(run, "parakeet_load_model"), nullptr);
  EXPECT_EQ(ok(run, "parakeet_transcribe_audio"), "hello world.");
  EXPECT_EQ(ok(run, "parakeet_get_current_model"), kV3);
  const fs::path models = profile.app_data_dir() / "models" / "parakeet";
  EXPECT_EQ(ok(run, "parakeet_get_models_directory"), models.string());
  // Compares the installed files with the served bytes, under the folder named after the model.
  for (auto f : INT8_LAYOUT) EXPECT_EQ(testing::read_file(models / kV3 / f), host.bytes(std::string(f))) << f;

  auto progress = run.events("parakeet-model-download-progress");
  ASSERT_FALSE(progress.empty()) << run.describe();
  EXPECT_EQ(progress.back()["progress"], 100);
  EXPECT_EQ(progress.back()["status"], "completed");
  // Comparing the whole list also fixes the count: the event comes exactly once, with the model
  // name as its only field.
  EXPECT_EQ(run.events("parakeet-model-download-complete"), (std::vector<json>{json{{"modelName", kV3}}}));
  EXPECT_EQ(run.events("parakeet-model-loading-completed"), (std::vector<json>{json{{"modelName", kV3}}}));
}

}  // namespace
}  // namespace pelko::parakeet_engine
