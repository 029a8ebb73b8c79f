// The helper's contract: a scripted helper plays every kind of output, and the
// real diarize-helper runs on the fixture models and two espeak-ng voices.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>

#include "diarization/conversation.hpp"
#include "diarization/helper.hpp"
#include "support/temp_dir.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is written out and closed on return and a process started
// next sees all of it.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A helper that writes the given standard output and error and exits with `code`.
class ScriptedHelper {
 public:
  // The script finds its neighbours through its own path, so play() changes what it does by
  // rewriting plain files, never the script. It prints both outputs, notes its arguments, and then
  // hands over to the tail file with exec, whose exit code becomes that of the helper.
  ScriptedHelper() {
    write_file(path(), "#!/bin/sh\ncat \"$(dirname \"$0\")/out\"\ncat \"$(dirname \"$0\")/err\" >&2\n"
                       "echo \"$@\" > \"$(dirname \"$0\")/args\"\nexec sh \"$(dirname \"$0\")/tail\"\n");
    ::chmod(path().c_str(), 0700);
    // The files must exist before the first run, since the script reads them unconditionally.
    play("", "", 0);
  }
  // The tail runs after the output has been written and before the exit, so "sleep 30" gives a
  // helper that has answered but does not end.
  void play(const std::string& out, const std::string& err, int code, const std::string& tail = "") {
    write_file(dir_.file("out"), out);
    write_file(dir_.file("err"), err);
    write_file(dir_.file("tail"), tail + "\nexit " + std::to_string(code) + "\n");
  }
  fs::path path() const { return dir_.file("helper"); }
  // Holds the arguments of the latest run only, as each run overwrites the file.
  std::string args() const {
    std::ifstream in(dir_.file("args"));
    std::string line;
    std::getline(in, line);
    return line;
  }
  // The three paths need not exist, because the script only records them.
  Result<HelperOutput> run(const HelperLimits& limits = {}) const {
    return run_diarize_helper(path(), "/a.wav", "/seg.onnx", "/emb.onnx", limits);
  }

 private:
  testing::TempDir dir_{"pelko-scripted-helper"};
};

TEST(DiarizeHelperOutput, IsReadStrictlyAndCheckedTurnByTurn) {
  ScriptedHelper helper;
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    int code;
    std::string message;  // empty: accepted
  };
  // Used alone as the expected message, this is compared as a prefix, since the rest is the
  // parser's own wording. With text added, as for the duplicate key, the whole message must match.
  const std::string unreadable = "diarize-helper produced output we cannot read: ";
  // Some cases sit right on a limit: 4294967296 is 2^32, one more than 32 bits can hold. The exit
  // code 2 case has valid output, showing that the exit code decides first, and its error text is
  // a lone line break that is trimmed to nothing after the colon.
  const std::vector<Case> cases{
      {"start equal to end", R"({"turns":[{"start_ms":1000,"end_ms":1000,"speaker_label":"A"}],"speakers":1})", "", 0,
       "diarize-helper returned a turn that ends before it starts (1000 -> 1000)"},
      {"end before start", R"({"turns":[{"start_ms":0,"end_ms":5,"speaker_label":"A"},{"start_ms":9,"end_ms":3,"speaker_label":"B"}],"speakers":2})",
       "", 0, "diarize-helper returned a turn that ends before it starts (9 -> 3)"},
      {"blank label", R"({"turns":[{"start_ms":0,"end_ms":5,"speaker_label":"   "}],"speakers":1})", "", 0,
       "diarize-helper returned a turn with no speaker label"},
      {"a fraction", R"({"turns":[{"start_ms":1.5,"end_ms":5,"speaker_label":"A"}],"speakers":1})", "", 0, unreadable},
      {"trailing text", R"({"turns":[],"speakers":0} done)", "", 0, unreadable},
      {"empty output", "", "", 0, unreadable},
      {"a duplicate key", R"({"turns":[],"speakers":0,"speakers":1})", "", 0, unreadable + "duplicate field `speakers`"},
      {"missing speakers", R"({"turns":[]})", "", 0, unreadable},
      {"speakers past 32 bits", R"({"turns":[],"speakers":4294967296})", "", 0, unreadable},
      {"exit code 2", R"({"turns":[],"speakers":0})", "\n", 2, "diarize-helper failed (exit code: 2): "},
      {"exit code 1 with a reason", "", "  model broken\n", 1, "diarize-helper failed (exit code: 1): model broken"},
      {"no turns", " {\"turns\":[],\"speakers\":0}\n", "", 0, ""},
      {"every confidence and extra keys",
       R"({"turns":[{"start_ms":0,"end_ms":5,"speaker_label":" A ","x":1},{"start_ms":5,"end_ms":9,"speaker_label":"B","confidence":null},)"
       R"({"start_ms":9,"end_ms":12,"speaker_label":"A","confidence":1},{"start_ms":12,"end_ms":20,"speaker_label":"B","confidence":0.87}],"speakers":2,"v":3})",
       "", 0, ""},
  };
  for (const auto& c : cases) {
    helper.play(c.out, c.err, c.code);
    auto r = helper.run();
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.message == unreadable) {
      EXPECT_TRUE(r.error().long_form().starts_with(unreadable)) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error().long_form(), c.message) << c.name;
    }
  }
  // Checked once after the loop, since the arguments are the same for every case.
  EXPECT_EQ(helper.args(), "--audio /a.wav --segmentation /seg.onnx --embedding /emb.onnx --format json");

  // The last case is played again to look at the values, where the loop only saw that it was
  // accepted.
  helper.play(cases.back().out, "", 0);
  auto r = helper.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->speakers, 2);
  // The label " A " keeps its spaces, though a label of spaces alone is refused. A confidence that
  // is missing and one that is null both become nullopt, the integer 1 is read as 1.0, and the
  // unknown keys x and v are ignored.
  const std::vector<SpeakerTurn> expected{
      {0, 5, " A ", std::nullopt}, {5, 9, "B", std::nullopt}, {9, 12, "A", 1.0}, {12, 20, "B", 0.87}};
  EXPECT_EQ(r->turns, expected);
}

TEST(DiarizeHelperOutput, AHelperThatRunsTooLongOrWritesTooMuchIsStopped) {
  ScriptedHelper helper;
  helper.play("", "", 0, "sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto r = helper.run({.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "diarize-helper did not finish within 0.3 seconds");
  // The script would sleep for 30 seconds, so returning in under 20 shows that it was stopped and
  // not waited for, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // Leading spaces are valid JSON, so the size alone can be the reason for refusing this output.
  helper.play(std::string(5000, ' ') + R"({"turns":[],"speakers":0})", "", 0);
  r = helper.run({.max_stdout = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "diarize-helper wrote more than 1000 bytes of output");

  // Only the beginning is compared, because the reason after the path comes from the system.
  auto missing = run_diarize_helper("/nonexistent/diarize-helper", "/a.wav", "/s", "/e");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().long_form().starts_with("run /nonexistent/diarize-helper: ")) << missing.error();
}

TEST(DiarizeHelperLookup, TheVariableDecidesAloneElseTheTripleNameBeatsThePlainOne) {
  testing::TempDir dir("pelko-helper-lookup");
  // This file is never created: only its folder matters, as the helper is looked for beside the
  // program.
  const fs::path exe = dir.file("pelko");
  std::map<std::string, std::string> env;
  // Variables come from the map and not from the real environment. The lambda holds a reference,
  // so later changes to the map reach the same lookup object.
  HelperLookup lookup{[&](const std::string& name) -> std::optional<std::string> {
                        auto it = env.find(name);
                        return it == env.end() ? std::nullopt : std::optional(it->second);
                      },
                      [&]() -> Result<fs::path> { return exe; }};
  const fs::path triple = dir.file(std::string("diarize-helper-") + std::string(kHelperTriple));
  const fs::path plain = dir.file("diarize-helper");

  auto r = locate_diarize_helper(lookup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "diarize-helper not found. Looked at " + triple.string() + " and " + plain.string() +
                                       ". Set PELKO_DIARIZE_HELPER for a development build.");
  // Empty files are enough here, as the lookup tests that a file is present and does not run it.
  write_file(plain, "");
  EXPECT_EQ(locate_diarize_helper(lookup).value(), plain);
  write_file(triple, "");
  EXPECT_EQ(locate_diarize_helper(lookup).value(), triple);

  // A variable set to nothing counts as not set, so the search beside the program goes on.
  env["PELKO_DIARIZE_HELPER"] = "";
  EXPECT_EQ(locate_diarize_helper(lookup).value(), triple);
  // A folder is not accepted as the helper. The error comes although both names exist beside the
  // program, so a wrong setting is reported and not silently passed over.
  env["PELKO_DIARIZE_HELPER"] = dir.path().string();
  r = locate_diarize_helper(lookup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "PELKO_DIARIZE_HELPER points at a file that does not exist: " + dir.path().string());
  // The variable wins even over the triple name, which is still there.
  env["PELKO_DIARIZE_HELPER"] = plain.string();
  EXPECT_EQ(locate_diarize_helper(lookup).value(), plain);
}

// The real helper on the fixture models: two speakers whose turns are the
// voices' spans.
TEST(DiarizeHelper, FindsTheTwoVoicesAndWhenEachSpoke) {
  testing::TempDir dir("pelko-diarize-helper");
  testing::make_diarization_models(dir.path());
  const auto conversation = testing::two_voice_conversation();
  testing::write_wav(dir.file("audio.wav"), conversation.samples);

  const fs::path helper = fs::path(PELKO_BUILD_DIR) / "src" / "diarize-helper";
  auto r = run_diarize_helper(helper, dir.file("audio.wav"), dir.file("segmentation.onnx"), dir.file("embedding.onnx"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->speakers, 2);
  // Must stop the test on a difference, because the loop pairs turns and spans by index.
  ASSERT_EQ(r->turns.size(), conversation.spans.size());
  std::map<int, std::string> label_of_voice;
  for (std::size_t i = 0; i < r->turns.size(); ++i) {
    const auto& turn = r->turns[i];
    const auto& span = conversation.spans[i];
    EXPECT_NEAR(turn.start_ms / 1000.0, span.start_s, 0.5) << "turn " << i;
    EXPECT_NEAR(turn.end_ms / 1000.0, span.end_s, 0.5) << "turn " << i;
    // emplace stores a label only for the first turn of a voice and afterwards returns the stored
    // one. If voice 0 was first called "Speaker 1", every later turn of voice 0 has to carry that
    // label too.
    auto [it, first] = label_of_voice.emplace(span.voice, turn.speaker_label);
    EXPECT_EQ(turn.speaker_label, it->second) << "turn " << i;
    // Stops the test before the next line reads an empty optional.
    ASSERT_TRUE(turn.confidence);
    EXPECT_GT(*turn.confidence, 0.5);
  }
  // The loop alone would accept one label for both voices; these two lines require different ones.
  // A voice that never came up would give an empty string here and fail.
  EXPECT_EQ(label_of_voice[0], "Speaker 1");
  EXPECT_EQ(label_of_voice[1], "Speaker 2");
}

}  // namespace
}  // namespace pelko::diarization
