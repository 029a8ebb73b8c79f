// The reader of the test options that `pelko-invoke` and `pelko --automation`
// share: what each option puts into the start options, what it leaves to the
// program (steps, --automation), and every malformed form refused with the
// option named before anything starts.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "llm/provider_hosts.hpp"
#include "shell/start_options.hpp"
#include "shell/test_options.hpp"
#include "support/temp_dir.hpp"

namespace pelko::shell {
namespace {

using namespace std::chrono_literals;

// Reads test options from a made-up command line and checks what they do to the start options. The
// work has two stages: read_test_arguments sorts the arguments into parsed options, the names
// given and the rest, and apply_test_options then writes the options into a StartOptions.
// Malformed input is refused in the first stage, so there is nothing to apply. The helper puts a
// program name in front, as main would receive it, and takes the pointers only after that insert,
// which may move the strings.
Result<TestArguments> read(std::vector<std::string> args) {
  args.insert(args.begin(), "program");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return read_test_arguments(static_cast<int>(argv.size()), argv.data());
}

// Each test gets a new fixture object and with it a folder of its own, so manifests of the same
// name cannot meet.
class TestOptionsReader : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_.file(name);
    // The temporary stream closes at the end of the statement, so the file can be read as soon as
    // the path is returned.
    std::ofstream(path) << content;
    return path.string();
  }
  pelko::testing::TempDir dir_{"pelko-test-options"};
};

TEST_F(TestOptionsReader, EveryOptionReachesTheStartOptionsAndTheRestKeepsItsOrder) {
  // A SHA-256 digest in hex has 64 digits; no file is hashed here, so the form is enough.
  const std::string sha(64, 'a');
  const auto whisper = write("whisper.json", R"({"tiny": {"size": 5, "sha256": ")" + sha + R"(", "url": "http://127.0.0.1:1/t"}})");
  // One level deeper than the other two manifests: model, then file name, then size and digest.
  const auto parakeet = write("parakeet.json", R"({"m": {"vocab.txt": {"size": 7, "sha256": ")" + sha + R"("}}})");
  const auto builtin = write("builtin.json", R"({"qwen3.5:2b": {"size": 9, "sha256": ")" + sha + R"("}})");
  // Steps and --automation stand between the options on purpose, to show that an option takes just
  // its own value and leaves its neighbours alone.
  auto read_ = read({"--automation", "--whisper-manifest", whisper, "first_step", "--parakeet-manifest", parakeet,
                     "--builtin-ai-manifest", builtin, "--proc-root", "/tmp/machine", "--checkpoint-interval-ms", "250",
                     "@wait x 1", "--summary-time-limit-ms", "900", "--analytics-host", "http://127.0.0.1:9/",
                     "--provider-host", "groq=http://localhost:8123"});
  ASSERT_TRUE(read_) << read_.error().long_form();
  // What is no test option comes back in its old order, without the program name. --automation is
  // among it, since the caller decides on that.
  EXPECT_EQ(read_->rest, (std::vector<std::string>{"--automation", "first_step", "@wait x 1"}));
  // Only the names, in the order given and without their values.
  EXPECT_EQ(read_->given, (std::vector<std::string>{"--whisper-manifest", "--parakeet-manifest", "--builtin-ai-manifest",
                                                    "--proc-root", "--checkpoint-interval-ms", "--summary-time-limit-ms",
                                                    "--analytics-host", "--provider-host"}));

  StartOptions start;
  ASSERT_TRUE(apply_test_options(read_->options, start));
  EXPECT_EQ(start.whisper_manifest.at("tiny").size, 5u);
  EXPECT_EQ(start.whisper_manifest.at("tiny").url, "http://127.0.0.1:1/t");
  EXPECT_EQ(start.parakeet_manifest.at("m").at("vocab.txt").size, 7u);
  EXPECT_EQ(start.builtin_manifest.at("qwen3.5:2b").size, 9u);
  EXPECT_EQ(start.proc_root, "/tmp/machine");
  EXPECT_EQ(start.checkpoint_interval, 250ms);
  EXPECT_EQ(start.summary_time_limit, 900ms);
  // The slash at the end of the given address is dropped.
  EXPECT_EQ(start.analytics.ingestion_host, "http://127.0.0.1:9");
  EXPECT_EQ(start.provider_hosts.groq, "http://localhost:8123");
  EXPECT_EQ(start.provider_hosts.openai, "https://api.openai.com");
}

TEST_F(TestOptionsReader, NoOptionLeavesTheLaunchItsOwnValues) {
  auto read_ = read({"--automation"});
  ASSERT_TRUE(read_);
  EXPECT_TRUE(read_->given.empty());
  StartOptions start;
  // Taken from the object itself, so the test still holds when the default interval changes.
  const auto before = start.checkpoint_interval;
  ASSERT_TRUE(apply_test_options(read_->options, start));
  EXPECT_EQ(start.checkpoint_interval, before);
  EXPECT_EQ(start.proc_root, "/proc");
  EXPECT_TRUE(start.whisper_manifest.empty());
  EXPECT_FALSE(start.diarization_catalogue);
}

TEST_F(TestOptionsReader, MalformedOptionsAreRefusedNamingWhatIsWrong) {
  const auto list = write("list.json", "[1]");
  const auto parakeet_flat = write("flat.json", R"({"m": 3})");
  // Each text is looked for as a part of the error's long form. A number option gives the same
  // message for 0, -5, "12x" and no value at all, while file and folder options say which of the
  // two they need. A provider without "=" counts as unknown, even if its name is a real one.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--whisper-manifest"}, "--whisper-manifest needs a file"},
      {{"--parakeet-manifest"}, "--parakeet-manifest needs a file"},
      {{"--diarization-manifest"}, "--diarization-manifest needs a file"},
      {{"--proc-root"}, "--proc-root needs a folder"},
      {{"--whisper-manifest", dir_.file("absent.json").string()}, "cannot read"},
      {{"--builtin-ai-manifest", list}, "not a JSON object"},
      {{"--parakeet-manifest", parakeet_flat}, "model m needs an object of files"},
      {{"--checkpoint-interval-ms", "0"}, "--checkpoint-interval-ms needs a positive whole number"},
      {{"--checkpoint-interval-ms", "-5"}, "--checkpoint-interval-ms needs a positive whole number"},
      {{"--summary-time-limit-ms", "12x"}, "--summary-time-limit-ms needs a positive whole number"},
      {{"--summary-time-limit-ms"}, "--summary-time-limit-ms needs a positive whole number"},
      {{"--provider-host", "mistral=http://127.0.0.1:1"}, "--provider-host mistral=http://127.0.0.1:1: unknown provider"},
      {{"--provider-host", "openai"}, "unknown provider"},
      // Keys must never leave the machine through a seam.
      {{"--provider-host", "openai=https://api.example.com:443"}, "a stand-in for openai must be a plain-HTTP loopback"},
      {{"--analytics-host", "http://10.0.0.1:80"}, "a stand-in for the analytics service must be a plain-HTTP loopback"},
  };
  for (const auto& c : cases) {
    auto read_ = read(c.args);
    // The error can be read only from a refused result, so an accepted row ends the test.
    ASSERT_FALSE(read_) << c.args.front();
    EXPECT_EQ(read_.error().kind(), ErrorKind::InvalidData) << c.args.front();
    EXPECT_NE(read_.error().long_form().find(c.says), std::string::npos)
        << c.args.front() << ": " << read_.error().long_form();
  }
  // A stand-in refused leaves the provider where it was.
  llm::ProviderHosts hosts;
  EXPECT_FALSE(hosts.use_stand_in(llm::HostedProvider::OpenAI, "https://api.example.com:443"));
  EXPECT_EQ(hosts.openai, "https://api.openai.com");
}

TEST_F(TestOptionsReader, TheOptionsAmongArgumentsAreFoundWithoutReadingThem) {
  // The manifest named here does not exist, and the scan must not notice. --proc-root stands last,
  // as the value of --provider-host, so it is skipped and not reported. --automation is no test
  // option and is left out too.
  const std::vector<std::string> args = {"program", "--parakeet-manifest", dir_.file("absent.json").string(),
                                         "--automation", "--provider-host", "--proc-root"};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  // A value that looks like an option is still the value of the one before it.
  EXPECT_EQ(test_options_among(static_cast<int>(argv.size()), argv.data()),
            (std::vector<std::string>{"--parakeet-manifest", "--provider-host"}));
  // Works from the names found by the scan, so a launch can be refused before a value is read.
  EXPECT_EQ(refusal_without_automation({"--parakeet-manifest"}),
            "--parakeet-manifest is for tests only and is accepted only together with --automation; Pelko did not start");
}

}  // namespace
}  // namespace pelko::shell
