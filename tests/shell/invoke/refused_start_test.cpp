// A start refused for a database that cannot be opened, through pelko-invoke
// on a real profile: the process ends with 101 only once the tasks the start
// began have ended, so that none of them still runs (and logs) while the
// process tears itself down.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

// The pass over unfinished recordings is such a task: a recording whose audio
// is still raw makes it run FFmpeg, here a stand-in that holds on until the
// start has been refused and then fails.
TEST(RefusedStart, EndsOnlyOnceTheStartUpTasksHaveEnded) {
  UserProfile profile;
  fs::create_directories(profile.app_data_dir());
  {
    std::ofstream out(profile.app_data_dir() / "pelko.sqlite", std::ios::binary);
    for (int i = 0; i < 512; ++i) out << "this is not a database file. ";
  }
  const fs::path folder = profile.home() / "Music" / "pelko-recordings" / "workspace-6c6f63616c" / "Standup";
  fs::create_directories(folder / ".checkpoints");
  std::ofstream(folder / "metadata.json") << R"({
  "version": "1.0",
  "workspace_id": "local",
  "meeting_id": null,
  "meeting_name": "Standup",
  "created_at": "2025-03-04T09:15:27.482113900+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": "Built-in Microphone",
    "system_audio": null
  },
  "audio_file": "",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "not_joined"
})";
  std::ofstream(folder / ".checkpoints" / "pending.raw", std::ios::binary) << std::string(48000 * 4, '\0');

  pelko::testing::TempDir dir("pelko-refused-start");
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path started = dir.file("ffmpeg-started"), release = dir.file("release"), output = dir.file("out.jsonl");
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ntouch '" << started.string() << "'\nuntil [ -e '" << release.string()
                                << "' ]; do sleep 0.1; done\necho 'stand-in failure' >&2; exit 1\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

  // pelko-invoke runs the FFmpeg beside itself: a copy of it beside the
  // stand-in. FFmpeg is let go once it runs and the start was refused.
  InvokeOptions options;
  options.env["BIN"] = bin.string();
  options.through = {"bash", "-c",
                     "cp \"$0\" \"$BIN/pelko-invoke\" || exit 90\n"
                     "\"$BIN/pelko-invoke\" \"$@\" > '" + output.string() + "' & pid=$!\n"
                     "until [ -e '" + started.string() + "' ] && grep -q 'Pelko could not start' '" + output.string() +
                         "'; do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n"
                     "touch '" + release.string() + "'\n"
                     "wait $pid; status=$?; cat '" + output.string() + "'; exit $status"};
  auto run = invoke(profile, {"check_first_launch"}, options);
  EXPECT_EQ(run.status, 101) << run.describe();
  EXPECT_EQ(run.dialogs(), std::vector<std::string>{"Pelko could not start"}) << run.describe();
  EXPECT_TRUE(fs::exists(started)) << run.describe();
  // The pass ended, and said so, before the process did.
  const auto report = run.stderr_text.find("INFO app_lib: Unfinished recordings: ");
  ASSERT_NE(report, std::string::npos) << run.describe();
  EXPECT_TRUE(run.stderr_text.substr(report, 200).contains(", 1 still not joined")) << run.describe();
}

}  // namespace
}  // namespace pelko::test
