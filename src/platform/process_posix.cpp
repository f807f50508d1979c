// Child processes on POSIX with posix_spawn, never a shell. Everything the child needs
// (argument and environment arrays, descriptors) is made before the spawn, and the steps before
// exec (session or group, signals, streams, folder, closing descriptors) are the spawn's own
// actions, so no code of ours runs in the child; a failure there (a missing program, a bad
// working folder) comes back as the spawn's error.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/args.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/process.h"
#include "platform/sys_error_posix.h"

namespace tl::platform {

namespace {

using internal::ErrnoCode;
using internal::ErrnoText;
using SteadyClock = std::chrono::steady_clock;

// The step of a start that failed.
enum Stage : int { kStageExec = 0, kStageChdir = 1 };
struct ChildReport {
  int stage;
  int err;
};

// Everything the child needs, built in the parent.
struct ChildPlan {
  std::string path;  // what execve runs
  std::string dir;
  std::vector<std::string> arg_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::string QuoteName(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<ChildPlan> Prepare(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, bool clear_env, const std::string& dir) {
  if (program.empty()) return Fail(Error("exec: no command"));
  ChildPlan plan;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    plan.path = *found;
  } else {
    plan.path = program;
  }
  // A relative program means relative to this process's folder, not to the child's.
  if (!IsAbsPath(plan.path)) {
    auto abs = AbsPath(plan.path);
    if (!abs) return Fail(abs.error());
    plan.path = *abs;
  }
  plan.dir = dir;
  plan.arg_storage.reserve(args.size() + 1);
  plan.arg_storage.push_back(program);
  plan.arg_storage.insert(plan.arg_storage.end(), args.begin(), args.end());

  std::map<std::string, std::string> vars;
  if (!clear_env) vars = Environ();
  for (const auto& [k, v] : env) vars[k] = v;
  plan.env_storage.reserve(vars.size());
  for (const auto& [k, v] : vars) plan.env_storage.push_back(k + "=" + v);

  for (auto& a : plan.arg_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  return plan;
}

Error StartError(const ChildPlan& plan, const ChildReport& r) {
  if (r.stage == kStageChdir) return Error("chdir " + plan.dir + ": " + ErrnoText(r.err), ErrnoCode(r.err));
  return Error("fork/exec " + plan.path + ": " + ErrnoText(r.err), ErrnoCode(r.err));
}

// Moves a descriptor to 3 or above, so dup2 onto 0-2 in the child never collides with it.
int Above2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return nfd;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int MakePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  p[0] = Above2(p[0]);
  p[1] = Above2(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    int e = errno;
    CloseFd(p[0]);
    CloseFd(p[1]);
    return e;
  }
  return 0;
}

void WaitPid(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Blocks SIGPIPE in this thread while Run feeds standard input, so a child that stops reading
// gives EPIPE instead of killing us; a SIGPIPE raised meanwhile is taken off again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      struct timespec zero {};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void Raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// The error of findExecutable in Go's exec package: nil when path is an executable file.
std::optional<Error> CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return internal::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error(ErrnoText(EISDIR));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return Error(ErrnoText(e), ErrnoCode(e));
  if ((st.st_mode & 0111) != 0) return std::nullopt;
  return Error(ErrnoText(EACCES));
}

Error ExecError(const std::string& name, const Error& cause) {
  return Error("exec: " + QuoteName(name) + ": " + cause.message(), cause.code());
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto e = CheckExecutable(name)) return Fail(ExecError(name, *e));
    return name;
  }
  std::string path = Getenv("PATH");
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current folder, as in the shell
    std::string candidate = JoinPath(dir, name);
    if (!name.empty() && !CheckExecutable(candidate)) {
      // Go refuses to run a program that only a relative search path entry found, since the
      // current folder may hold anything.
      if (!IsAbsPath(candidate)) {
        return Fail(ExecError(name, Error("cannot run executable found relative to current directory")));
      }
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Fail(ExecError(name, Error(ErrNotFound)));
}

// Detached children are our own until we end (then init adopts them); each start reaps those of
// earlier starts that have ended, so a long-running process collects no zombies. Only these
// pids are waited for, never any child, so Run's own waits are not disturbed.
std::mutex detached_mu;
std::vector<pid_t> detached_pids;

void ReapDetached() {
  std::lock_guard lock(detached_mu);
  std::erase_if(detached_pids, [](pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// How a child starts apart from its streams.
enum class Group { kOwnSession, kOwnGroup };

// Starts the plan's program with posix_spawn: the memory is shared until exec (no copy of this
// process, whatever its size), and in the child before exec: a session or process group of its
// own, every signal at its default and none blocked, the three streams from the given
// descriptors (or the null device for -1), the working folder, and every other descriptor
// closed. A missing program, a folder that cannot be entered and a failed exec come back as
// the start's error.
Result<pid_t> Spawn(const ChildPlan& plan, Group group, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return Fail(Error("spawn: " + ErrnoText(e)));
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return Fail(Error("spawn: " + ErrnoText(e)));
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= group == Group::kOwnSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  int e = ::posix_spawnattr_setflags(&attr, flags);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0 && group == Group::kOwnGroup) e = ::posix_spawnattr_setpgroup(&attr, 0);
  const int fds[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target <= 2 && e == 0; ++target) {
    e = fds[target] < 0 ? ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0)
                        : ::posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  }
  if (e == 0 && !plan.dir.empty()) e = ::posix_spawn_file_actions_addchdir_np(&actions, plan.dir.c_str());
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (e == 0) e = ::posix_spawn(&pid, plan.path.c_str(), &actions, &attr, plan.argv.data(), plan.envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (e == 0) return pid;
  // The child reports one errno for every step; a folder that cannot be entered is told as
  // such rather than as a failed exec.
  if (!plan.dir.empty()) {
    struct stat st;
    int derr = 0;
    if (::stat(plan.dir.c_str(), &st) != 0) {
      derr = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      derr = ENOTDIR;
    }
    if (derr != 0) return Fail(StartError(plan, ChildReport{kStageChdir, derr}));
  }
  return Fail(StartError(plan, ChildReport{kStageExec, e}));
}

// The hook starts the flush on every call while the agent waits, so this start must be cheap
// (see Spawn); the null device for every stream.
Status StartDetached(const StartSpec& spec) {
  auto plan = Prepare(spec.program, spec.args, spec.env, false, spec.dir);
  if (!plan) return Fail(plan.error());
  ReapDetached();
  auto pid = Spawn(*plan, Group::kOwnSession, -1, -1, -1);
  if (!pid) return Fail(pid.error());
  std::lock_guard lock(detached_mu);
  detached_pids.push_back(*pid);
  return {};
}

namespace {
// The arguments' strings, laid out one after the other by the kernel: argv[0] to the end of the
// last argument's NUL.
char* g_arg_area = nullptr;
size_t g_arg_size = 0;
}  // namespace

void KeepArgumentArea(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != end) return;  // not the kernel's layout: leave it alone
    end += std::strlen(argv[i]) + 1;
  }
  g_arg_area = argv[0];
  g_arg_size = size_t(end - argv[0]);
}

bool ShowArguments(const std::vector<std::string>& args) {
  if (g_arg_area == nullptr) return false;
  const size_t name = std::strlen(g_arg_area) + 1;
  size_t need = name;
  for (const auto& a : args) need += a.size() + 1;
  if (need > g_arg_size) return false;
  char* p = g_arg_area + name;
  for (const auto& a : args) {
    std::memcpy(p, a.c_str(), a.size() + 1);
    p += a.size() + 1;
  }
  std::memset(p, 0, g_arg_size - need);
  return true;
}

namespace {
// Closes the descriptors from `lo` to `hi`; nothing when the range is empty.
void CloseRange(unsigned lo, unsigned hi) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0u) != 0) {
    for (unsigned fd = lo; fd < 1024 && fd <= hi; ++fd) (void)::close(int(fd));  // a kernel before close_range
  }
}
}  // namespace

bool CanRunDetached() { return true; }

Status RunDetached(const std::function<int()>& body) {
  ReapDetached();
  // A slot's cut and rename go to the copy, which holds the slot as this process does: the
  // caller has (or has not yet) waited for the data on disk, and the copy names the file first
  // thing. The pid's place is taken now: after the copy, this process writes as little memory
  // as it can (every page it writes is copied then).
  int moves[internal::kMaxPendingFlushes];
  const size_t handed = internal::PendingMoveHandles(moves, std::size(moves));
  {
    std::lock_guard lock(detached_mu);
    detached_pids.reserve(detached_pids.size() + 1);
  }
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error("fork: " + ErrnoText(errno)));
  if (pid == 0) {
    // The copy: out of the caller's session and process group, so a signal to the agent's
    // group does not reach it, and off every descriptor the caller had, its standard streams
    // first (the caller may still be writing to the agent's pipes, which end with it).
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd = 0; fd <= 2; ++fd) {
        if (null != fd) (void)::dup2(null, fd);
      }
    }
    (void)::setsid();
    // Every other descriptor goes first (a lock the caller holds must not outlive it here);
    // a file the caller is still to wait for starts its flush to disk here, while the caller
    // goes on, and then goes too; a slot handed over stays until its name is given.
    intptr_t pending[internal::kMaxPendingFlushes];
    const size_t kept = internal::PendingFlushHandles(pending, internal::kMaxPendingFlushes);
    intptr_t keep[std::size(pending) + std::size(moves)];
    size_t nkeep = 0;
    for (size_t i = 0; i < kept; ++i) keep[nkeep++] = pending[i];
    for (size_t i = 0; i < handed; ++i) keep[nkeep++] = moves[i];
    std::sort(keep, keep + nkeep);  // in order, for the ranges between them
    unsigned from = 3;
    for (size_t i = 0; i < nkeep; ++i) {
      if (keep[i] < intptr_t(from)) continue;
      CloseRange(from, unsigned(keep[i]) - 1);
      from = unsigned(keep[i]) + 1;
    }
    CloseRange(from, ~0u);
    for (size_t i = 0; i < kept; ++i) {
      if (pending[i] < 3 || internal::IsPendingMove(pending[i])) continue;
      (void)::fdatasync(int(pending[i]));
      (void)::close(int(pending[i]));
    }
    internal::RunPendingMoves();
    internal::RunDeferredRemovals();
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (handed > 0) internal::HandOverPendingMoves();
  internal::HandOverDeferredRemovals();
  std::lock_guard lock(detached_mu);
  detached_pids.push_back(pid);
  return {};
}

Result<RunResult> Run(const RunSpec& spec, const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto plan = Prepare(spec.program, spec.args, spec.env, spec.clear_env, spec.dir);
  if (!plan) return Fail(plan.error());

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  int e = 0;
  if (spec.stdin_data) {
    e = MakePipe(in_pipe);
  } else {
    in_pipe[0] = Above2(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_pipe[0] < 0) e = errno;
  }
  if (e == 0) e = MakePipe(out_pipe);
  if (e == 0) e = MakePipe(err_pipe);
  if (e != 0) {
    close_all();
    return Fail(Error("pipe: " + ErrnoText(e)));
  }

  // Its own process group, so a time-out can kill the program and everything it started.
  auto spawned = Spawn(*plan, Group::kOwnGroup, in_pipe[0], out_pipe[1], err_pipe[1]);
  if (!spawned) {
    close_all();
    return Fail(spawned.error());
  }
  const pid_t pid = *spawned;
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);

  // Exit is seen through a pidfd where the kernel has them; otherwise the loop's tick does.
  int pid_fd = int(::syscall(SYS_pidfd_open, pid, 0u));

  std::optional<SigpipeGuard> sigpipe;
  if (spec.stdin_data) {
    sigpipe.emplace();
    SetNonBlocking(in_pipe[1]);
    if (spec.stdin_data->empty()) CloseFd(in_pipe[1]);
  }
  SetNonBlocking(out_pipe[0]);
  SetNonBlocking(err_pipe[0]);

  RunResult res;
  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = started + spec.timeout;
  // After a kill, output held open by a process that left the group is waited for this long.
  std::optional<SteadyClock::time_point> drain_until;
  constexpr auto kTick = std::chrono::milliseconds(25);
  const auto kDrain = spec.wait_delay.count() > 0 ? std::chrono::milliseconds(spec.wait_delay)
                                                  : std::chrono::milliseconds(200);

  size_t in_off = 0;
  bool reaped = false;
  bool killed = false;
  int status = 0;
  char buf[65536];

  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    if (!reaped) ::kill(pid, SIGKILL);
    killed = true;
  };
  auto read_into = [&](int& fd, std::string& sink, const std::function<void(std::string_view)>& stream) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (stream) {
          stream(std::string_view(buf, size_t(n)));
        } else if (sink.size() < spec.max_output) {
          sink.append(buf, std::min(size_t(n), spec.max_output - sink.size()));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      CloseFd(fd);  // end of output, or an error that ends it
      return;
    }
  };

  // A throwing output callback must not leave the program running or descriptors open.
  try {
    for (;;) {
      if (!reaped) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) {
          reaped = true;
          if ((killed || spec.wait_delay.count() > 0) && !drain_until) drain_until = SteadyClock::now() + kDrain;
        }
      }
      if (reaped && out_pipe[0] < 0 && err_pipe[0] < 0) break;

      auto now = SteadyClock::now();
      if (!killed) {
        if (deadline && now >= *deadline) {
          res.timed_out = true;
          kill_group();
        } else if (ctx.Done()) {
          auto why = ctx.Err();
          if (why && why->Is(ErrDeadlineExceeded)) {
            res.timed_out = true;
          } else {
            res.canceled = true;
          }
          kill_group();
        }
        if (killed && reaped) drain_until = now + kDrain;
      }
      if (drain_until && now >= *drain_until) {
        if (!killed && (out_pipe[0] >= 0 || err_pipe[0] >= 0)) {
          // The program is gone but something it started still holds its output: end that
          // too, so nothing of the run outlives it.
          res.wait_delay_expired = true;
          ::kill(-pid, SIGKILL);
        }
        break;
      }

      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
      if (!killed && deadline) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      if (drain_until) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*drain_until - now));
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);

      struct pollfd fds[4];
      int nfds = 0;
      int i_out = -1, i_err = -1, i_in = -1;
      if (out_pipe[0] >= 0) {
        i_out = nfds;
        fds[nfds++] = {out_pipe[0], POLLIN, 0};
      }
      if (err_pipe[0] >= 0) {
        i_err = nfds;
        fds[nfds++] = {err_pipe[0], POLLIN, 0};
      }
      if (in_pipe[1] >= 0) {
        i_in = nfds;
        fds[nfds++] = {in_pipe[1], POLLOUT, 0};
      }
      if (pid_fd >= 0 && !reaped) fds[nfds++] = {pid_fd, POLLIN, 0};
      int pr = ::poll(fds, nfds_t(nfds), int(wait.count()));
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; do not spin
      }
      if (pr == 0) continue;
      if (i_out >= 0 && fds[i_out].revents != 0) read_into(out_pipe[0], res.out, spec.on_stdout);
      if (i_err >= 0 && fds[i_err].revents != 0) read_into(err_pipe[0], res.err, spec.on_stderr);
      if (i_in >= 0 && fds[i_in].revents != 0) {
        if ((fds[i_in].revents & POLLOUT) != 0) {
          const std::string& data = *spec.stdin_data;
          while (in_off < data.size()) {
            ssize_t n = ::write(in_pipe[1], data.data() + in_off, data.size() - in_off);
            if (n > 0) {
              in_off += size_t(n);
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EPIPE) sigpipe->Raised();
            in_off = data.size();  // the child stopped reading: the rest is dropped
          }
          if (in_off >= data.size()) CloseFd(in_pipe[1]);
        } else {
          CloseFd(in_pipe[1]);  // POLLERR / POLLHUP: nobody reads any more
        }
      }
    }
  } catch (...) {
    if (!reaped) {
      kill_group();
      WaitPid(pid, &status);
    }
    CloseFd(pid_fd);
    close_all();
    throw;
  }

  if (!reaped) {
    // Only reached when the drain time ran out or poll failed: the program must not linger.
    if (!killed) kill_group();
    WaitPid(pid, &status);
  }
  CloseFd(pid_fd);
  close_all();

  if (!res.timed_out && !res.canceled && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

}  // namespace tl::platform
