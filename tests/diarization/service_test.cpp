// Which file of a recording folder is the meeting's audio.

#include <gtest/gtest.h>

#include <fstream>

#include "diarization/service.hpp"
#include "support/temp_dir.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;

// Fills a temporary folder for each case and checks which file is picked as the meeting's audio.
// Both lookups are compared when nothing fits: one returns an error that names the folder, the
// other returns no value.
TEST(MeetingAudio, TheNamedFilesComeFirstThenOtherAudioByName) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    std::string chosen;                                       // empty: none
  };
  const std::vector<Case> cases{
      {"mp4 before wav", {"audio.wav", "audio.mp4"}, {}, "audio.mp4"},
      {"any letter case", {"notes.txt", "Meeting.WAV"}, {}, "Meeting.WAV"},
      {"by name when unnamed", {"b.mp3", "a.ogg", "c.aac"}, {}, "a.ogg"},
      {"a named file before a sorted one", {"a.ogg", "recording.mp4"}, {}, "recording.mp4"},
      {"a link is never taken", {"take2.flac"}, {{"audio.mp4", "/etc/passwd"}, {"a.wav", "take2.flac"}}, "take2.flac"},
      {"a folder is not audio", {}, {}, ""},
      {"nothing audible", {"transcript.json", "audio"}, {}, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("pelko-meeting-audio");
    for (const auto& f : c.files) std::ofstream(dir.file(f)) << "x";
    // A relative target resolves from the link's own folder, so a.wav leads to real audio here and
    // is still passed over.
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir.file(name));
    // Present in each case: a folder with an audio extension, which a match on names alone would
    // pick.
    fs::create_directory(dir.file("audio.wav.d.mp3"));
    auto found = find_meeting_audio_file(dir.path());
    if (c.chosen.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().long_form(), "No audio file found in: " + dir.path().string()) << c.name;
      EXPECT_EQ(resolve_meeting_audio(dir.path().string()), std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_EQ(*found, dir.file(c.chosen)) << c.name;
    }
  }
  // No folder at all and a folder that does not exist both give no value instead of an error.
  EXPECT_EQ(resolve_meeting_audio(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_meeting_audio("/nonexistent/folder"), std::nullopt);
}

}  // namespace
}  // namespace pelko::diarization
