// The listing of installed models through the `ollama` program, with a
// stand-in script on the search path.

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_ollama.hpp"
#include "support/test_time.hpp"
#include "llm/ollama/cli_listing.hpp"

namespace pelko::ollama {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::FakeOllamaProgram;

const char* const kNoModels = "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The printed table as the listing reads it.
TEST(OllamaCliListing, ReadsTheProgramsTable) {
  const struct {
    const char* printed;  // printf format: the program's standard output
    std::vector<OllamaModel> models;
    const char* error;
  } cases[] = {
      {"NAME ID SIZE MODIFIED\\nllama3.2:latest   a80c4f17acd5   2.0 GB   3   weeks  ago\\n",
       {{"llama3.2:latest", "a80c4f17acd5", "2.0 GB", "3 weeks ago"}}, nullptr},
      {"NAME ID SIZE MODIFIED\\r\\nllama3.2:latest a80c4f17acd5 2.0 GB 3 weeks ago\\r\\nqwen2:7b 0123456789ab 4.4 GB 2 days ago\\r\\n",
       {{"llama3.2:latest", "a80c4f17acd5", "2.0 GB", "3 weeks ago"},
        {"qwen2:7b", "0123456789ab", "4.4 GB", "2 days ago"}},
       nullptr},
      // The first line is skipped whatever it holds; three words are no entry; four leave `modified` empty.
      {"llama3.2:latest a80c4f17acd5 2.0 GB 3 weeks ago\\nshort 1 2\\nmistral:7b f974a74358d6 4.1 GB\\n",
       {{"mistral:7b", "f974a74358d6", "4.1 GB", ""}}, nullptr},
      {"NAME ID SIZE MODIFIED\\nphi3:mini 4f2222927938 2.2 GB About an hour ago", {{"phi3:mini", "4f2222927938", "2.2 GB", "About an hour ago"}},
       nullptr},
      {"NAME ID SIZE MODIFIED\\nbad\\377name id 1 MB now\\n", {{"bad\uFFFDname", "id", "1 MB", "now"}}, nullptr},
      {"NAME ID SIZE MODIFIED\\n", {}, kNoModels},
      {"NAME ID SIZE MODIFIED\\none two three\\n\\n", {}, kNoModels},
      {"", {}, kNoModels},
  };
  for (const auto& c : cases) {
    FakeOllamaProgram program(std::string("printf '") + c.printed + "'");
    auto listed = list_ollama_models_via_cli({.search_path = program.search_path()});
    if (c.error) {
      EXPECT_EQ(error_of(listed), c.error) << c.printed;
    } else {
      ASSERT_TRUE(listed) << c.printed << ": " << listed.error();
      EXPECT_EQ(*listed, c.models) << c.printed;
    }
  }
}

TEST(OllamaCliListing, RunsListWithAnArgumentVector) {
  FakeOllamaProgram program("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                            "printf 'H\\nm i 1 B x\\n'");
  auto listed = list_ollama_models_via_cli({.search_path = program.search_path()});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(read_file(program.file("args")), "[list]");
}

TEST(OllamaCliListing, FailuresOfTheProgram) {
  {
    FakeOllamaProgram program("printf 'could not connect to ollama app\\r\\n' >&2; exit 1");
    EXPECT_EQ(error_of(list_ollama_models_via_cli({.search_path = program.search_path()})),
              "Ollama server error: Ollama CLI error: could not connect to ollama app\r\n");
  }
  {
    pelko::testing::TempDir empty("pelko-no-ollama");
    auto listed = list_ollama_models_via_cli({.search_path = empty.path().string()});
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("Network error: Ollama CLI not found or not in PATH: "))
        << listed.error();
    EXPECT_TRUE(listed.error().message().ends_with(". Please check your connection and endpoint URL."))
        << listed.error();
  }
}

// Whether the process runs (a zombie waiting to be reaped does not).
bool running(const std::string& pid_line) {
  std::ifstream stat("/proc/" + pid_line.substr(0, pid_line.find('\n')) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

TEST(OllamaCliListing, AProgramThatHangsIsKilledAtTheTimeLimit) {
  // The script's child holds the output open too, longer than any test: the
  // listing returns only when the whole group goes.
  FakeOllamaProgram program(
      "echo $$ > \"$(dirname \"$0\")/pid\"; sleep 3600 & echo $! > \"$(dirname \"$0\")/child\"; wait; echo late");
  auto listed = list_ollama_models_via_cli({.search_path = program.search_path(), .time_limit = 500ms});
  EXPECT_EQ(error_of(listed), "Ollama server error: Ollama CLI did not finish within 0.5 seconds");
  const std::string pid = read_file(program.file("pid")), child = read_file(program.file("child"));
  ASSERT_FALSE(pid.empty());
  ASSERT_FALSE(child.empty());
  // A killed process still runs until the scheduler lets it exit: on a busy
  // machine that takes a moment after the listing has returned.
  EXPECT_TRUE(test::eventually([&] { return !running(pid); }, 5s)) << "the program still runs";
  EXPECT_TRUE(test::eventually([&] { return !running(child); }, 5s)) << "its child still runs";
}

}  // namespace
}  // namespace pelko::ollama
