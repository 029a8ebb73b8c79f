// The test harness itself: a window test draws on a display of its own, and
// every wait stretches its limit by the one factor of a slow machine.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_time.hpp"

namespace pelko::test {
namespace {

using namespace std::chrono_literals;

// The parent of process `pid`, from /proc/<pid>/stat (after the command's closing parenthesis).
std::optional<int> parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  int ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

// The process that serves X display `number` on this machine: the peer of a
// connection to its local socket (abstract, else in /tmp/.X11-unix).
std::optional<int> server_of_display(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
    path.copy(addr.sun_path + offset, sizeof addr.sun_path - offset - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    const bool known = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0;
    ::close(fd);
    if (known) return peer.pid;
  }
  return std::nullopt;
}

// Tests side by side that shared one X server took each other's focus and
// clicks: the server this test's windows go to is one this process started.
TEST(WindowTestHarness, AWindowTestDrawsOnADisplayOfItsOwn) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "no display";
  const std::string name = display;
  ASSERT_TRUE(name.size() > 1 && name[0] == ':') << name;
  const std::string number = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
  const auto server = server_of_display(number);
  ASSERT_TRUE(server) << "no X server answers on display " << name;
  EXPECT_EQ(parent_of(*server), ::getpid()) << "display " << name << " is served by process " << *server
                                            << ", which this test did not start";
}

struct ScaleCase {
  const char* value;  // nullptr: unset
  double factor;
};

class TimeScale : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* was = std::getenv("PELKO_TEST_TIME_SCALE")) saved_ = was;
  }
  void TearDown() override {
    if (saved_) ::setenv("PELKO_TEST_TIME_SCALE", saved_->c_str(), 1);
    else ::unsetenv("PELKO_TEST_TIME_SCALE");
  }
  static void set(const char* value) {
    if (value) ::setenv("PELKO_TEST_TIME_SCALE", value, 1);
    else ::unsetenv("PELKO_TEST_TIME_SCALE");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeScale, TheFactorIsANumberOfAtLeastOne) {
  const ScaleCase cases[] = {
      {nullptr, 1.0}, {"", 1.0},    {"1", 1.0},       {"3", 3.0},       {"2.5", 2.5},
      {"0.5", 1.0},   {"0", 1.0},   {"-4", 1.0},      {"fast", 1.0},    {"2x", 1.0},
      {"nan", 1.0},   {"inf", 1.0}, {"1e9", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    set(c.value);
    EXPECT_DOUBLE_EQ(time_scale(), c.factor);
  }
  set("4");
  EXPECT_EQ(scaled(250ms), 1000ms);
}

// What takes twice a quiet machine's limit still counts on a machine three
// times slower: the wait does not give up at the limit it was given.
TEST_F(TimeScale, AWaitGivesUpOnlyAfterTheScaledLimit) {
  set("3");
  const auto limit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - start >= 2 * limit; }, limit, 10ms));
  // And a condition that never holds still ends the wait.
  EXPECT_FALSE(eventually([] { return false; }, 10ms, 1ms));
}

}  // namespace
}  // namespace pelko::test
