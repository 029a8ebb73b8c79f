#include "support/own_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/test_time.hpp"

namespace pelko::test {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool wants_own_display(int& argc, char** argv) {
  bool wanted = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--own-display") == 0) wanted = true;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  const char* asked = std::getenv("PELKO_TEST_OWN_DISPLAY");
  return wanted || (asked != nullptr && std::strcmp(asked, "1") == 0);
}

Result<OwnDisplay> OwnDisplay::start() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failf(ErrorKind::Io, "pipe2: {}", std::strerror(errno));
  const char* tmp = std::getenv("TMPDIR");
  std::string log_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelko-xvfb.XXXXXX";
  const int log_fd = ::mkstemp(log_path.data());
  if (log_fd < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return failf(ErrorKind::Io, "cannot make Xvfb's log file: {}", std::strerror(errno));
  }
  const std::string display_fd = std::to_string(pipe_fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return failf(ErrorKind::Io, "fork: {}", std::strerror(errno));
  if (pid == 0) {
    // The server goes with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::fcntl(pipe_fds[1], F_SETFD, 0);  // the one descriptor Xvfb keeps: it writes the display's number there
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::setpgid(0, 0);  // a terminal's Ctrl-C or a group signal of the test's reaches the test, which ends it
    // -noreset: an X server resets itself when its last client leaves, and
    // refuses the next one that comes meanwhile; a test that starts its
    // windows one after another would find no display now and then.
    ::execlp("Xvfb", "Xvfb", "-displayfd", display_fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(log_fd);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  bool named = false;
  while (!named) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[32];
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server ended before naming its display
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') named = true;
      else if (!named) number.push_back(chunk[i]);
    }
  }
  ::close(pipe_fds[0]);
  const std::string log = read_all(log_path);
  ::unlink(log_path.c_str());
  OwnDisplay display(pid, ":" + number);
  if (!named || number.empty()) {
    return failf(ErrorKind::Unavailable, "Xvfb named no display (scripts/setup installs xvfb):\n{}", log);
  }
  return display;
}

OwnDisplay::OwnDisplay(OwnDisplay&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) {
  other.pid_ = -1;
}

OwnDisplay::~OwnDisplay() {
  if (pid_ <= 0) return;
  // The pid is still ours: the child is not reaped before this wait.
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(50 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

}  // namespace pelko::test
