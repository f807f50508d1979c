// Child processes on Windows with CreateProcessW, never through cmd.exe. A detached start has
// no console window and no standard handles; a run puts the child into a job object, so that a
// time-out or cancellation ends the program and everything it started.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/args.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

namespace {

// The Win32 handle of a thread: MSVC's std::thread hands it out directly, MinGW's (winpthreads)
// a pthread_t that names it.
HANDLE threadHandle(std::thread& t) {
#ifdef __MINGW32__
  return static_cast<HANDLE>(pthread_gethandle(t.native_handle()));
#else
  return t.native_handle();
#endif
}


using internal::Narrow;
using internal::Widen;
using internal::WinErrorText;
using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kDetachedFlags = CREATE_NO_WINDOW | DETACHED_PROCESS;  // 0x08000008

// One argument quoted as CommandLineToArgvW reads it back (Go's syscall.EscapeArg).
std::string EscapeArg(const std::string& s) {
  if (s.empty()) return "\"\"";
  bool needs_backslash = false, has_space = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needs_backslash = true;
    if (c == ' ' || c == '\t') has_space = true;
  }
  if (!needs_backslash && !has_space) return s;
  if (!needs_backslash) return "\"" + s + "\"";
  std::string b;
  if (has_space) b.push_back('"');
  int slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      for (; slashes > 0; --slashes) b.push_back('\\');
      b.push_back('\\');
    } else {
      slashes = 0;
    }
    b.push_back(c);
  }
  if (has_space) {
    for (; slashes > 0; --slashes) b.push_back('\\');
    b.push_back('"');
  }
  return b;
}

struct Plan {
  std::wstring path;
  std::wstring cmdline;
  std::wstring env_block;  // sorted, NUL-separated, double NUL at the end
  std::wstring dir;
};

Result<Plan> Prepare(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, bool clear_env, const std::string& dir) {
  if (program.empty()) return Fail(Error("exec: no command"));
  std::string path = program;
  if (program.find_first_of("/\\") == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    path = *found;
  }
  // CreateProcessW runs a batch file through cmd.exe, which reads its own metacharacters (&, |,
  // %, ^) in the arguments whatever the quoting: a batch file is never started.
  {
    std::string lower = path;
    for (auto& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    while (!lower.empty() && (lower.back() == ' ' || lower.back() == '.')) lower.pop_back();
    if (lower.ends_with(".bat") || lower.ends_with(".cmd")) {
      return Fail(Error("exec: " + path + ": batch files are not run (cmd.exe would read the arguments)"));
    }
  }
  Plan plan;
  plan.path = Widen(path);
  std::string cmd = EscapeArg(program);
  for (const auto& a : args) cmd += " " + EscapeArg(a);
  plan.cmdline = Widen(cmd);

  // Windows wants the block sorted case-insensitively; a map of upper-cased keys does that and
  // lets spec.env replace a variable whatever its case.
  std::map<std::string, std::pair<std::string, std::string>> vars;
  auto upper = [](std::string s) {
    for (auto& c : s) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  };
  if (!clear_env) {
    for (const auto& [k, v] : Environ()) vars[upper(k)] = {k, v};
  }
  for (const auto& [k, v] : env) vars[upper(k)] = {k, v};
  for (const auto& [key, kv] : vars) {
    plan.env_block += Widen(kv.first + "=" + kv.second);
    plan.env_block.push_back(L'\0');
  }
  plan.env_block.push_back(L'\0');
  if (vars.empty()) plan.env_block.push_back(L'\0');
  plan.dir = Widen(dir);
  return plan;
}

Error StartError(const Plan& plan, DWORD e) {
  return Error("fork/exec " + Narrow(plan.path) + ": " + WinErrorText(e), internal::WinErrorCode(e));
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  auto exts = [] {
    std::vector<std::string> out;
    std::string pathext = Getenv("PATHEXT");
    if (pathext.empty()) pathext = ".com;.exe;.bat;.cmd";
    size_t start = 0;
    for (;;) {
      size_t semi = pathext.find(';', start);
      std::string e = pathext.substr(start, semi == std::string::npos ? semi : semi - start);
      if (!e.empty()) {
        if (e[0] != '.') e = "." + e;
        for (auto& c : e) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        out.push_back(e);
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    return out;
  }();
  auto find = [&](const std::string& base) -> std::optional<std::string> {
    std::string lower = base;
    for (auto& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const auto& e : exts) {
      if (lower.ends_with(e) && IsRegularFile(base)) return base;
    }
    for (const auto& e : exts) {
      if (IsRegularFile(base + e)) return base + e;
    }
    return std::nullopt;
  };
  auto quoted = "exec: \"" + name + "\": ";
  if (name.find_first_of(":/\\") != std::string::npos) {
    if (auto f = find(name)) return *f;
    return Fail(Error(quoted + "file does not exist", &ErrNotExist));
  }
  std::string path = Getenv("PATH");
  size_t start = 0;
  for (;;) {
    size_t semi = path.find(';', start);
    std::string dir = path.substr(start, semi == std::string::npos ? semi : semi - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (auto f = find(JoinPath(dir, name))) {
        if (!IsAbsPath(*f)) return Fail(Error(quoted + "cannot run executable found relative to current directory"));
        return *f;
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return Fail(Error(quoted + std::string(ErrNotFound.message), &ErrNotFound));
}

void KeepArgumentArea(int, char**) {}

bool ShowArguments(const std::vector<std::string>&) { return false; }

// A Windows process cannot copy itself: detached work starts a program (StartDetached).
bool CanRunDetached() { return false; }

Status RunDetached(const std::function<int()>&) { return Fail(Error("run detached: not supported on Windows")); }

Status StartDetached(const StartSpec& spec) {
  auto plan = Prepare(spec.program, spec.args, spec.env, false, spec.dir);
  if (!plan) return Fail(plan.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // A detached program outlives its parent. When the parent runs in a job that ends its members
  // with the job (as an agent's hook runner, or our own Run, may), the program leaves the job;
  // a job that forbids leaving answers ERROR_ACCESS_DENIED, and the program starts inside it.
  const DWORD flags = kDetachedFlags | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  auto create = [&](DWORD extra) {
    return ::CreateProcessW(plan->path.c_str(), plan->cmdline.data(), nullptr, nullptr, FALSE, flags | extra,
                            plan->env_block.data(), plan->dir.empty() ? nullptr : plan->dir.c_str(), &si, &pi);
  };
  if (!create(CREATE_BREAKAWAY_FROM_JOB)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_ACCESS_DENIED) return Fail(StartError(*plan, e));
    if (!create(0)) return Fail(StartError(*plan, ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Result<RunResult> Run(const RunSpec& spec, const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto plan = Prepare(spec.program, spec.args, spec.env, spec.clear_env, spec.dir);
  if (plan && !spec.windows_command_line.empty()) plan->cmdline = Widen(spec.windows_command_line);
  if (!plan) return Fail(plan.error());

  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r = nullptr, in_w = nullptr, out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  auto close = [](HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  };
  auto close_all = [&] {
    for (HANDLE* h : {&in_r, &in_w, &out_r, &out_w, &err_r, &err_w}) close(*h);
  };
  bool ok = ::CreatePipe(&out_r, &out_w, &sa, 0) && ::CreatePipe(&err_r, &err_w, &sa, 0);
  if (ok && spec.stdin_data) {
    ok = ::CreatePipe(&in_r, &in_w, &sa, 0);
  } else if (ok) {
    in_r = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    ok = in_r != INVALID_HANDLE_VALUE;
  }
  if (!ok) {
    DWORD e = ::GetLastError();
    close_all();
    return Fail(Error("pipe: " + WinErrorText(e)));
  }
  // Our ends stay here.
  for (HANDLE h : {out_r, err_r, in_w}) {
    if (h != nullptr) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

  // Only the three standard handles are inherited, whatever else is inheritable in this process.
  HANDLE inherit[3] = {in_r, out_w, err_w};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.lpAttributeList = attrs;

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // A program the child starts detached may leave the job (it asks to): it is meant to
    // outlive the child, as a hook's flush outlives the hook.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
  }
  PROCESS_INFORMATION pi{};
  BOOL created = ::CreateProcessW(
      plan->path.c_str(), plan->cmdline.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      plan->env_block.data(), plan->dir.empty() ? nullptr : plan->dir.c_str(), &si.StartupInfo, &pi);
  DWORD create_err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  close(in_r);
  close(out_w);
  close(err_w);
  if (!created) {
    close_all();
    if (job != nullptr) ::CloseHandle(job);
    return Fail(StartError(*plan, create_err));
  }
  if (job != nullptr) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  RunResult res;
  std::string out, err;
  auto reader = [&spec](HANDLE h, std::string* sink, const std::function<void(std::string_view)>* stream) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      if (*stream) {
        (*stream)(std::string_view(buf, n));
      } else if (sink->size() < spec.max_output) {
        sink->append(buf, std::min<size_t>(n, spec.max_output - sink->size()));
      }
    }
  };
  std::thread t_out(reader, out_r, &out, &spec.on_stdout);
  std::thread t_err(reader, err_r, &err, &spec.on_stderr);
  std::thread t_in;
  if (in_w != nullptr) {
    t_in = std::thread([&spec, &in_w] {
      std::string_view data = *spec.stdin_data;
      while (!data.empty()) {
        DWORD n = 0;
        if (!::WriteFile(in_w, data.data(), DWORD(std::min<size_t>(data.size(), 1 << 20)), &n, nullptr)) break;
        data.remove_prefix(n);
      }
      ::CloseHandle(in_w);
      in_w = nullptr;
    });
  }

  std::optional<SteadyClock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = SteadyClock::now() + spec.timeout;
  bool killed = false;
  for (;;) {
    if (::WaitForSingleObject(pi.hProcess, 25) == WAIT_OBJECT_0) break;
    if (deadline && SteadyClock::now() >= *deadline) {
      res.timed_out = true;
    } else if (ctx.Done()) {
      auto why = ctx.Err();
      (why && why->Is(ErrDeadlineExceeded) ? res.timed_out : res.canceled) = true;
    } else {
      continue;
    }
    if (job != nullptr) ::TerminateJobObject(job, 1);
    ::TerminateProcess(pi.hProcess, 1);
    killed = true;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    break;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  // Output ends when every process holding the pipes has ended. The run's deadline and the
  // context still hold while it drains: a process the program left behind that keeps the pipes
  // open is killed with the whole job at the deadline (or when wait_delay runs out), and after
  // a kill a holder that escaped the job is not waited for long.
  const auto kKilledDrain = std::chrono::milliseconds(200);
  std::optional<SteadyClock::time_point> drain_until;
  if (killed) {
    drain_until = SteadyClock::now() + kKilledDrain;
  } else if (spec.wait_delay.count() > 0) {
    drain_until = SteadyClock::now() + std::chrono::milliseconds(spec.wait_delay);
  }
  auto ended = [](std::thread& t) { return ::WaitForSingleObject(threadHandle(t), 0) == WAIT_OBJECT_0; };
  while (!ended(t_out) || !ended(t_err)) {
    auto now = SteadyClock::now();
    if (!killed) {
      bool stop = false;
      if (deadline && now >= *deadline) {
        res.timed_out = stop = true;
      } else if (ctx.Done()) {
        auto why = ctx.Err();
        (why && why->Is(ErrDeadlineExceeded) ? res.timed_out : res.canceled) = true;
        stop = true;
      } else if (drain_until && now >= *drain_until) {
        res.wait_delay_expired = stop = true;
      }
      if (stop) {
        if (job != nullptr) ::TerminateJobObject(job, 1);
        killed = true;
        drain_until = now + kKilledDrain;
      }
    } else if (drain_until && now >= *drain_until) {
      for (std::thread* t : {&t_out, &t_err}) {
        if (!ended(*t)) ::CancelSynchronousIo(threadHandle(*t));
      }
      // A read that cannot be cancelled ends with the pipe: our ends close after the joins.
      break;
    }
    ::WaitForSingleObject(threadHandle(ended(t_out) ? t_err : t_out), 10);
  }
  t_out.join();
  t_err.join();
  if (t_in.joinable()) {
    ::CancelSynchronousIo(threadHandle(t_in));
    t_in.join();
  }
  close_all();
  ::CloseHandle(pi.hProcess);
  if (job != nullptr) ::CloseHandle(job);
  res.out = std::move(out);
  res.err = std::move(err);
  if (!res.timed_out && !res.canceled) res.exit_code = int(code);
  return res;
}

}  // namespace tl::platform
