// The diarization commands end to end through pelko-invoke: the fixture models
// served by a local host and trusted through --diarization-manifest, a saved
// recording of two voices, the real diarize-helper beside the program.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "diarization/conversation.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes exact, which the sizes and digests in the manifest depend on. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DiarizationInvoke, DownloadsTheModelsFindsTheSpeakersOfASavedRecordingAndReplacesThemOnARerun) {
  pelko::testing::TempDir dir("pelko-diarization-invoke");
  pelko::testing::make_diarization_models(dir.path());
  const std::string segmentation = read_file(dir.file("segmentation.onnx"));
  const std::string embedding = read_file(dir.file("embedding.onnx"));
  const std::string licence = "MIT licence";
  const std::string archive = pelko::testing::segmentation_archive(segmentation, licence);

  pelko::testing::HttpServer host;
  // Atomic because the handlers run on the server's threads while the test reads the count from
  // its own.
  std::atomic<int> requests = 0;
  host.server().Get("/seg.tar.bz2", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(archive, "application/octet-stream");
  });
  host.server().Get("/embedding.onnx", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(embedding, "application/octet-stream");
  });
  // "files" lists what must lie on disk afterwards, "sources" what is fetched to get it. Two
  // downloads give three files: the archive names the members to unpack and what to call them,
  // while the plain source names its file directly. Sizes and digests are given for the archive as
  // well as for the files taken from it.
  const json manifest{
      {"files",
       {{{"file_name", "segmentation.onnx"}, {"size", segmentation.size()}, {"sha256", pelko::testing::sha256_hex(segmentation)}},
        {{"file_name", "embedding.onnx"}, {"size", embedding.size()}, {"sha256", pelko::testing::sha256_hex(embedding)}},
        {{"file_name", "segmentation.LICENSE"}, {"size", licence.size()}, {"sha256", pelko::testing::sha256_hex(licence)}}}},
      {"sources",
       {{{"url", host.url("/seg.tar.bz2")},
         {"size", archive.size()},
         {"sha256", pelko::testing::sha256_hex(archive)},
         {"members",
          {{{"member", "seg/model.onnx"}, {"file_name", "segmentation.onnx"}},
           {{"member", "seg/LICENSE"}, {"file_name", "segmentation.LICENSE"}}}}},
        {{"url", host.url("/embedding.onnx")},
         {"size", embedding.size()},
         {"sha256", pelko::testing::sha256_hex(embedding)},
         {"file_name", "embedding.onnx"}}}}};
  const fs::path manifest_path = dir.file("manifest.json");
  // The temporary stream is closed at the end of the statement, so the manifest is complete before
  // the program starts.
  std::ofstream(manifest_path) << manifest.dump();

  test::UserProfile profile;
  const fs::path folder = profile.home() / "Music" / "pelko-recordings" / "Budget sync";
  fs::create_directories(folder);
  const auto conversation = pelko::testing::two_voice_conversation();
  pelko::testing::write_wav(folder / "audio.wav", conversation.samples);

  // The placeholder is filled from the result of the earlier api_save_transcript call, so that
  // command has to come first in the list.
  const std::string id = R"({"meetingId": "$api_save_transcript.meeting_id"})";
  const std::string unknown = R"({"meetingId": "meeting-unknown"})";
  // The commands run in the order given, and the order is the test: ask and try without models,
  // download, then run twice with a look at the turns after each. The number passed to ok() and
  // error() below counts the calls of that one command from 0, successful or not, so
  // api_diarize_meeting 0 is the failure before the download and 1 the first real run.
  auto run = test::invoke(
      profile,
      {"--diarization-manifest", manifest_path.string(), "initialize_fresh_database",
       "@completion-token " + folder.string(),
       R"(api_save_transcript {"meetingTitle": "Budget sync", "completionToken": "$completion_token", "transcripts": )"
       R"([{"id": "a", "text": "The quarterly numbers look steady", "timestamp": "00:00", "audio_start_time": 0}]})",
       "api_diarization_availability " + id, "api_diarize_meeting " + id, "api_diarization_download_models",
       "api_diarization_availability " + id, "api_diarize_meeting " + id, "api_get_speaker_turns " + id,
       "api_diarization_availability " + id, "api_diarize_meeting " + id, "api_get_speaker_turns " + id,
       "api_diarization_download_models", "api_diarization_availability " + unknown, "api_diarize_meeting " + unknown,
       "api_get_speaker_turns " + unknown},
      {.limit = std::chrono::seconds(240)});
  ASSERT_EQ(run.status, 0) << run.describe();

  EXPECT_EQ(run.ok("api_diarization_availability", 0), json({{"status", "modelsMissing"}}));
  EXPECT_EQ(run.error("api_diarize_meeting", 0), "diarization models are not downloaded yet");
  EXPECT_EQ(run.ok("api_diarization_download_models", 0), nullptr);
  EXPECT_EQ(run.ok("api_diarization_availability", 1), json({{"status", "ready"}}));

  // The command answers with the number of turns it found.
  EXPECT_EQ(run.ok("api_diarize_meeting", 1), conversation.spans.size()) << run.describe();
  const json turns = run.ok("api_get_speaker_turns", 0);
  ASSERT_EQ(turns.size(), conversation.spans.size()) << turns;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Turns are in milliseconds and spans in seconds, hence the division. Half a second of slack
    // is allowed at each edge.
    EXPECT_NEAR(turns[i]["start_ms"].get<double>() / 1000.0, conversation.spans[i].start_s, 0.5) << turns[i];
    EXPECT_NEAR(turns[i]["end_ms"].get<double>() / 1000.0, conversation.spans[i].end_s, 0.5) << turns[i];
    EXPECT_EQ(turns[i]["speaker_label"], conversation.spans[i].voice == 0 ? "Speaker 1" : "Speaker 2") << turns[i];
    EXPECT_TRUE(turns[i]["confidence"].is_number()) << turns[i];
  }
  // The third availability call comes after the first successful run, so the state has moved from
  // ready to done. The exact time is unknown to the test, which checks only that it is given in
  // UTC.
  const json done = run.ok("api_diarization_availability", 2);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["turns"], conversation.spans.size());
  EXPECT_TRUE(done["diarized_at"].get<std::string>().ends_with("+00:00")) << done;

  // A second run replaces the turns rather than adding to them.
  EXPECT_EQ(run.ok("api_diarize_meeting", 2), conversation.spans.size());
  // Were the new turns added to the old ones, this list would be twice as long.
  EXPECT_EQ(run.ok("api_get_speaker_turns", 1), turns);

  // The models were fetched once; the second download found them ready.
  EXPECT_EQ(run.ok("api_diarization_download_models", 1), nullptr);
  // One request for each of the two sources, over both download commands.
  EXPECT_EQ(requests.load(), 2);

  // For an unknown meeting, availability reports a status and the turns are an empty list; only
  // the attempt to diarize is an error.
  EXPECT_EQ(run.ok("api_diarization_availability", 3), json({{"status", "noAudio"}}));
  EXPECT_EQ(run.error("api_diarize_meeting", 3), "this meeting has no saved audio, so speakers cannot be identified");
  EXPECT_EQ(run.ok("api_get_speaker_turns", 2), json::array());

  // The prepared audio of every run is gone, and it never lay in the shared temporary folder.
  for (const auto& entry : fs::directory_iterator(profile.runtime_dir())) {
    // The prefix marks the prepared audio, and the runtime folder belongs to this test's profile,
    // so leftovers of other programs cannot disturb the check.
    EXPECT_FALSE(entry.path().filename().string().starts_with("pelko-diarize-")) << entry.path();
  }
  const fs::path models = profile.app_data_dir() / "models" / "diarization";
  // This file exists only inside the archive, as seg/LICENSE, so finding it here shows that the
  // member was unpacked and renamed.
  EXPECT_EQ(read_file(models / "segmentation.LICENSE"), licence);
}

}  // namespace
}  // namespace pelko::diarization
