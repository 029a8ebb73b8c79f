#include "platform/process/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"

namespace pelko::process::detail {

namespace {

const log::Logger& logger() {
  static const log::Logger l("app_lib::platform::process");
  return l;
}

// What execvp() searches when PATH is not set at all.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

Error spawn_error(const std::string& program, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Error(fmt::format("program not found: {}", program), ErrorKind::NotFound);
    case EACCES:
    case EPERM:
      return Error(fmt::format("cannot run {}: permission denied (is it executable?)", program), ErrorKind::Io);
    case ENOEXEC:
      return Error(fmt::format("cannot run {}: not a program this system can execute", program), ErrorKind::Io);
    default:
      return Error(fmt::format("cannot run {}: {}", program, std::strerror(error)), ErrorKind::Io);
  }
}

bool is_executable_file(const std::string& path, bool& exists) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  exists = true;
  return ::access(path.c_str(), X_OK) == 0;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Points the child's descriptor `target` at a new pipe; `ours` receives the
// parent's end, `theirs` keeps the child's end open until the spawn is done.
Status connect_pipe(posix_spawn_file_actions_t* fa, int target, bool child_reads, UniqueFd& ours,
                    UniqueFd& theirs) {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  if (child_reads) {
    theirs = std::move(pipe->read);
    ours = std::move(pipe->write);
  } else {
    theirs = std::move(pipe->write);
    ours = std::move(pipe->read);
  }
  if (int rc = posix_spawn_file_actions_adddup2(fa, theirs.get(), target); rc != 0) {
    return failf(ErrorKind::Io, "cannot prepare a pipe for a program: {}", std::strerror(rc));
  }
  return {};
}

Status open_null(posix_spawn_file_actions_t* fa, int target, int flags) {
  if (int rc = posix_spawn_file_actions_addopen(fa, target, "/dev/null", flags, 0); rc != 0) {
    return failf(ErrorKind::Io, "cannot prepare /dev/null for a program: {}", std::strerror(rc));
  }
  return {};
}

Status connect_output(posix_spawn_file_actions_t* fa, int target, std::optional<OutputMode> mode, UniqueFd& ours,
                      UniqueFd& theirs) {
  switch (mode.value_or(OutputMode::Inherit)) {
    case OutputMode::Inherit: return {};
    case OutputMode::Null: return open_null(fa, target, O_WRONLY);
    case OutputMode::Capture: return connect_pipe(fa, target, false, ours, theirs);
  }
  return {};
}

// Lowers the calling thread's own priority by `increment` (at most to 19).
// The program runs on without it: a lower priority is a courtesy to the
// desktop, not something the program's work depends on.
void lower_this_threads_priority(const std::string& program, int increment) {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, tid);
  const int base = errno == 0 ? ours : 0;
  const int wanted = base + increment > 19 ? 19 : base + increment;
  if (::setpriority(PRIO_PROCESS, tid, wanted) != 0) {
    logger().warn("cannot lower the priority of {}: {}", program, std::strerror(errno));
  }
}

// posix_spawn() has no attribute for the nice value, and lowering it once the
// spawn has returned races with the program: whatever it starts before that
// (threads, children of its own) keeps our priority. On Linux the nice value
// belongs to a thread, and a new process starts with that of the thread that
// created it: a spawn with a lower priority runs on a thread of its own that
// first lowers itself, so the program has the lower priority from its first
// instruction, before exec, and no thread of ours stays lowered.
int spawn_lowered(pid_t* pid, const std::string& program, const char* path, const posix_spawn_file_actions_t* fa,
                  const posix_spawnattr_t* attr, char* const* argv, char* const* envp, int increment) {
  int rc = 0;
  try {
    std::thread spawner([&] {
      lower_this_threads_priority(program, increment);
      rc = ::posix_spawn(pid, path, fa, attr, argv, envp);
    });
    spawner.join();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return rc;
}

}  // namespace

Result<std::string> resolve_program(const Command& command) {
  const std::string& program = command.program();
  if (program.empty()) return fail("cannot run a program with an empty name", ErrorKind::InvalidData);

  if (program.find('/') != std::string::npos) {
    std::filesystem::path path(program);
    if (path.is_relative() && command.working_dir()) path = *command.working_dir() / path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(spawn_error(program, errno));
    if (S_ISDIR(st.st_mode)) return failf(ErrorKind::Io, "cannot run {}: it is a folder", program);
    if (::access(path.c_str(), X_OK) != 0) return std::unexpected(spawn_error(program, errno));
    return program;
  }

  const std::optional<std::string> path_var = command.env_value("PATH");
  const std::string_view search = path_var ? std::string_view(*path_var) : kDefaultPath;
  std::string not_executable;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string_view dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    bool exists = false;
    if (is_executable_file(candidate, exists)) return candidate;
    if (exists && not_executable.empty()) not_executable = candidate;
  }
  if (!not_executable.empty()) {
    return failf(ErrorKind::Io, "cannot run {}: {} is not executable", program, not_executable);
  }
  return failf(ErrorKind::NotFound, "program not found: {} (searched PATH)", program);
}

Result<Launched> launch(const Command& command) {
  const std::string& program = command.program();
  if (const auto& dir = command.working_dir()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*dir, ec)) {
      return failf(ErrorKind::NotFound, "cannot run {}: working folder {} does not exist", program, dir->string());
    }
  }
  auto path = resolve_program(command);
  if (!path) return std::unexpected(path.error());

  Launched out;
  FileActions actions;
  posix_spawn_file_actions_t* fa = actions.get();
  // The child's ends of the pipes; closed here once the child holds them.
  UniqueFd child_in, child_out, child_err;

  switch (command.input()) {
    case InputMode::Inherit: break;
    case InputMode::Null:
      if (auto s = open_null(fa, 0, O_RDONLY); !s) return std::unexpected(s.error());
      break;
    case InputMode::Bytes:
    case InputMode::Pipe:
      if (auto s = connect_pipe(fa, 0, true, out.stdin_fd, child_in); !s) return std::unexpected(s.error());
      break;
  }
  if (auto s = connect_output(fa, 1, command.stdout_mode(), out.stdout_fd, child_out); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = connect_output(fa, 2, command.stderr_mode(), out.stderr_fd, child_err); !s) {
    return std::unexpected(s.error());
  }
  // Whatever else is open here, close-on-exec or not, stays here.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa, 3); rc != 0) {
    return failf(ErrorKind::Io, "cannot prepare to run {}: {}", program, std::strerror(rc));
  }
  if (const auto& dir = command.working_dir()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(fa, dir->c_str()); rc != 0) {
      return failf(ErrorKind::Io, "cannot prepare to run {}: {}", program, std::strerror(rc));
    }
  }

  SpawnAttributes attributes;
  posix_spawnattr_t* attr = attributes.get();
  sigset_t none, all;
  sigemptyset(&none);
  // Every signal back to its default, including the two the C library keeps
  // for itself (sigfillset() leaves those out, and the library would then
  // hand them to the program ignored).
  std::memset(&all, 0xff, sizeof all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  if (command.process_group()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr, 0);
  }
  posix_spawnattr_setflags(attr, flags);

  std::vector<char*> argv;
  argv.reserve(command.arguments().size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : command.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries = command.environment();
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = command.priority_increment() > 0
                     ? spawn_lowered(&pid, program, path->c_str(), fa, attr, argv.data(), envp.data(),
                                     command.priority_increment())
                     : ::posix_spawn(&pid, path->c_str(), fa, attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(spawn_error(program, rc));
  out.pid = pid;
#ifdef SYS_pidfd_open
  out.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  logger().log(log::Level::Debug, "started a program",
               {{"program", program}, {"pid", pid}, {"args", command.arguments().size()}});
  return out;
}

}  // namespace pelko::process::detail
