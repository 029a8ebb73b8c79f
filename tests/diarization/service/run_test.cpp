// Diarization runs against a real database: a meeting deleted while the
// helper works gets no turns, and the prepared audio never outlives its run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "database/repositories/repository_fixture.hpp"
#include "database/repositories/speaker_turn.hpp"
#include "database/repositories/transcript.hpp"
#include "diarization/conversation.hpp"
#include "diarization/service.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;
using database::repositories::SpeakerTurnRepository;
using database::repositories::TranscriptsRepository;

class DiarizationRunTest : public database::repositories::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    fs::create_directories(models_);
    fs::create_directories(scratch_);
    fs::create_directories(folder_);
    // Any pinned content will do: the scripted helper never reads the models.
    for (const char* name : {"segmentation.onnx", "embedding.onnx", "segmentation.LICENSE"}) {
      // Each model's content is its own file name, so "embedding.onnx" is pinned at 14 bytes with
      // the hash of those letters. restore() writes the same text.
      catalogue_.files.push_back({name, std::string(name).size(), pelko::testing::sha256_hex(name)});
    }
    // Has to follow the loop above, because restore() writes the files that the catalogue lists.
    restore();
    meeting_ = TranscriptsRepository::save_transcript(pool(), a_, "Sync", segments(1), folder_.string()).value();
  }

  // A helper that says it has started (by opening the "started" pipe for
  // writing) and answers once the test writes to the "go" pipe.
  fs::path paused_helper() {
    ::mkfifo(tmp_.file("started").c_str(), 0600);
    ::mkfifo(tmp_.file("go").c_str(), 0600);
    const fs::path script = tmp_.file("helper");
    // The stream closes at the end of this statement, before the script is run; Linux refuses to
    // execute a file that is still open for writing. Opening a pipe blocks until the other end is
    // opened, which is what makes the script wait for the test.
    std::ofstream(script) << "#!/bin/sh\necho started > '" << tmp_.file("started").string() << "'\n"
                          << "read line < '" << tmp_.file("go").string() << "'\n"
                          << R"(echo '{"turns":[{"start_ms":0,"end_ms":900,"speaker_label":"Speaker 1"}],"speakers":1}')"
                          << "\n";
    ::chmod(script.c_str(), 0700);
    return script;
  }

  DiarizationService service(const fs::path& helper) {
    ServiceOptions options;
    options.catalogue = catalogue_;
    options.scratch_dir = scratch_;
    // The path is captured by value, because the service calls this after the function has
    // returned.
    options.locate_helper = [helper] { return Result<fs::path>(helper); };
    return DiarizationService(models_, std::move(options));
  }

  // The pinned models and the meeting's audio, as SetUp made them.
  void restore() {
    // Opening truncates, so a damaged file is overwritten as well as a missing one replaced.
    for (const auto& f : catalogue_.files) std::ofstream(models_ / f.file_name) << f.file_name;
    pelko::testing::write_wav(folder_ / "audio.wav", std::vector<float>(16000, 0.1f));
  }

  bool scratch_empty() const { return fs::is_empty(scratch_); }

  // Declared before the paths below, which are initialised from it in declaration order.
  pelko::testing::TempDir tmp_{"pelko-diarization-run"};
  fs::path models_ = tmp_.file("models");
  fs::path scratch_ = tmp_.file("scratch");
  fs::path folder_ = tmp_.file("recording");
  Catalogue catalogue_;
  std::string meeting_;
};

TEST_F(DiarizationRunTest, AMeetingDeletedWhileTheHelperRunsGetsNothing) {
  DiarizationService svc = service(paused_helper());

  // The run blocks until the helper answers, so it needs a thread of its own while this one plays
  // the other side of the pipes.
  auto running = std::async(std::launch::async, [&] { return svc.diarize_meeting(pool(), a_, meeting_); });
  {
    std::ifstream started(tmp_.file("started"));  // opens once the helper runs
    std::string line;
    std::getline(started, line);
  }
  // The prepared audio exists while the helper works, privately.
  ASSERT_FALSE(scratch_empty());
  for (const auto& e : fs::directory_iterator(scratch_)) {
    EXPECT_TRUE(e.path().filename().string().starts_with("pelko-diarize-")) << e.path();
    EXPECT_EQ(e.path().extension(), ".wav");
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A second run of the same meeting meanwhile is refused.
  auto second = svc.diarize_meeting(pool(), a_, meeting_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().long_form(), "speakers are already being identified for this meeting");

  // The row must be gone before "go" is written; otherwise the helper could answer in time for the
  // turns to be saved.
  exec("DELETE FROM meetings WHERE id = '" + meeting_ + "'");
  std::ofstream(tmp_.file("go")) << "go\n";

  // Waits for the run to end. The table and the scratch folder can be judged only after that.
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "meeting " + meeting_ + " is not in this workspace");
  EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_turns"), 0);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(DiarizationRunTest, RunsStopBeforeTheAudioIsPreparedWhenSomethingIsMissing) {
  // Nobody opens the pipes in this test, so a helper that was started by mistake would hang on its
  // first line.
  const fs::path helper = paused_helper();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // The damaged model reads "embedding.onnX", which has the pinned 14 bytes, so the size matches
  // and the hash decides.
  const std::vector<Case> cases{
      {"models folder empty",
       [&] {
         for (const auto& f : catalogue_.files) fs::remove(models_ / f.file_name);
       },
       "diarization models are not downloaded yet"},
      {"a model damaged",
       [&] { std::ofstream(models_ / "embedding.onnx") << "embedding.onnX"; },
       "diarization model embedding.onnx failed verification: downloaded artifact SHA-256 mismatch"},
      {"no audio left", [&] { fs::remove(folder_ / "audio.wav"); },
       "this meeting has no saved audio, so speakers cannot be identified"},
  };
  for (const auto& c : cases) {
    // Undoes the previous case, so each one breaks a single thing.
    restore();
    c.arrange();
    DiarizationService svc = service(helper);
    auto r = svc.diarize_meeting(pool(), a_, meeting_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().long_form(), c.message) << c.name;
    EXPECT_TRUE(scratch_empty()) << c.name;
    EXPECT_EQ(SpeakerTurnRepository::get_diarized_at(pool(), a_, meeting_).value(), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace pelko::diarization
