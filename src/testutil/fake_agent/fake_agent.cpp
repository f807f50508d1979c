// A fake agent command-line tool for the assistant's tests. It reads "<itself>.scenario.json"
// beside its own path and appends one JSON line per call to "<itself>.calls.jsonl": its
// arguments, working folder, standard input, the variables the runs set, and the content and
// mode of the file named by --mcp-config (read during the call).
//
// Scenario members (all optional):
//   "stdout": list of {"line": text, "delay_ms": n, "crlf": bool, "no_newline": bool,
//             "repeat_bytes": n (a line of n "x" in place of "line")}
//   "stderr": text written at once; "stderr_bytes": n bytes of "e" written in one write
//   "exit": status; "hang": true (sleep until killed, after the output)
//   "grandchild": true (a child that sleeps, holding standard output open; on Windows the
//             program started again, so it stays in the caller's job object)
//   "help": {"stdout", "exit"} for --help; "mcp_enable", "mcp_add": {"stdout", "stderr", "exit"}
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

using tl::json::Value;

#ifdef _WIN32
// Windows: the copy a test installs is "<name>.exe"; its grandchild is the same program started
// again with this variable set, inheriting the standard handles (and so the caller's job).
constexpr wchar_t kSleeperVar[] = L"TL_FAKE_AGENT_SLEEPER";

HANDLE stdHandle(int fd) { return ::GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

void writeAll(int fd, const std::string& s) {
  HANDLE h = stdHandle(fd);
  size_t off = 0;
  while (off < s.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data() + off, DWORD(s.size() - off), &n, nullptr) || n == 0) return;
    off += n;
  }
}

// Standard input as bytes, untranslated; a console (or the null device) gives nothing.
std::string readInput() {
  HANDLE h = stdHandle(0);
  std::string out;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) == FILE_TYPE_CHAR) return out;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

std::string narrow(const std::wstring& w) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), len, nullptr, nullptr);
  return out;
}

std::string currentDir() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetCurrentDirectoryW(DWORD(buf.size()), buf.data()));
  return narrow(buf);
}

int currentPid() { return int(::GetCurrentProcessId()); }

// The grandchild: this program again, holding standard output and error open while it sleeps.
int startGrandchild() {
  for (int fd : {0, 1, 2}) {
    HANDLE h = stdHandle(fd);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  std::wstring module(32768, L'\0');
  module.resize(::GetModuleFileNameW(nullptr, module.data(), DWORD(module.size())));
  std::wstring cmd = L"\"" + module + L"\"";
  ::SetEnvironmentVariableW(kSleeperVar, L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = stdHandle(0);
  si.hStdOutput = stdHandle(1);
  si.hStdError = stdHandle(2);
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(module.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(kSleeperVar, nullptr);
  if (!ok) return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return int(pi.dwProcessId);
}

[[noreturn]] void hangForever() {
  for (;;) ::Sleep(INFINITE);
}
#else
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Standard input as bytes; a terminal gives nothing.
std::string readInput() {
  std::string out;
  if (isatty(0)) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string currentDir() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

int currentPid() { return int(::getpid()); }

int startGrandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(60);
    ::_exit(0);
  }
  return int(pid);
}

[[noreturn]] void hangForever() {
  for (;;) ::pause();
}
#endif

int reply(const Value& r) {
  writeAll(1, tl::json::GetString(r, "stdout"));
  writeAll(2, tl::json::GetString(r, "stderr"));
  return int(tl::json::GetInt64(r, "exit"));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  if (::GetEnvironmentVariableW(kSleeperVar, nullptr, 0) > 0) {
    ::Sleep(60000);
    return 0;
  }
  // Its own path, whatever the caller wrote in the command line: "claude.exe" reads
  // "claude.exe.scenario.json"; the name it records is "claude", as on POSIX.
  std::string self = tl::platform::Executable().value_or("");
  std::string toolName = tl::platform::BaseName(self);
  if (toolName.size() > 4 && (toolName.ends_with(".exe") || toolName.ends_with(".EXE"))) toolName.resize(toolName.size() - 4);
#else
  std::string self = argv[0];
  if (self.find('/') == std::string::npos) {
    if (auto p = tl::platform::LookPath(self)) self = *p;
  }
  std::string toolName = tl::platform::BaseName(self);
#endif
  std::vector<std::string> args = tl::platform::CommandLine(argc, argv);
  if (!args.empty()) args.erase(args.begin());

  Value scenario = Value::object();
  if (auto text = tl::platform::ReadFile(self + ".scenario.json")) {
    if (auto v = tl::json::Parse(*text); v && v->is_object()) scenario = *v;
  }

  std::string input = readInput();

  Value call = Value::object();
  call["name"] = toolName;
  call["args"] = args;
  call["cwd"] = currentDir();
  call["stdin"] = input;
  for (const char* name : {"TRACE_LOOM_INTERNAL", "NO_COLOR", "PATH", "TRACELOOM_MCP_TOKEN"}) {
    auto v = tl::platform::LookupEnv(name);
    call["env"][name] = v ? Value(*v) : Value(nullptr);
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--mcp-config") continue;
    call["mcp_config_path"] = args[i + 1];
    if (auto t = tl::platform::ReadFile(args[i + 1])) call["mcp_config"] = *t;
#ifndef _WIN32
    // Windows has no permission bits to report.
    struct stat st;
    if (::stat(args[i + 1].c_str(), &st) == 0) call["mcp_config_mode"] = int(st.st_mode & 0777);
#endif
  }
  call["pid"] = currentPid();

  int grandchild = 0;
  bool isHelp = args.size() == 1 && args[0] == "--help";
  bool isMCP = args.size() >= 2 && args[0] == "mcp";
  if (!isHelp && !isMCP && tl::json::GetBool(scenario, "grandchild")) {
    grandchild = startGrandchild();
    call["grandchild_pid"] = grandchild;
  }
  (void)tl::platform::AppendFile(self + ".calls.jsonl", tl::json::Marshal(call) + "\n");

  if (isHelp) {
    const Value* h = tl::json::Find(scenario, "help");
    return h ? reply(*h) : 1;
  }
  if (isMCP) {
    const Value* r = tl::json::Find(scenario, args[1] == "enable" ? "mcp_enable" : "mcp_add");
    return r ? reply(*r) : 0;
  }

  if (int64_t n = tl::json::GetInt64(scenario, "stderr_bytes"); n > 0) writeAll(2, std::string(size_t(n), 'e'));
  writeAll(2, tl::json::GetString(scenario, "stderr"));
  if (const Value* lines = tl::json::Find(scenario, "stdout"); lines && lines->is_array()) {
    for (const auto& l : *lines) {
      if (int64_t d = tl::json::GetInt64(l, "delay_ms"); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      std::string text = tl::json::GetString(l, "line");
      if (int64_t n = tl::json::GetInt64(l, "repeat_bytes"); n > 0) text = std::string(size_t(n), 'x');
      if (!tl::json::GetBool(l, "no_newline")) text += tl::json::GetBool(l, "crlf") ? "\r\n" : "\n";
      writeAll(1, text);
    }
  }
  if (tl::json::GetBool(scenario, "hang")) {
    hangForever();
  }
  return int(tl::json::GetInt64(scenario, "exit"));
}
