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
//   "grandchild": true (a child that sleeps, holding standard output open)
//   "help": {"stdout", "exit"} for --help; "mcp_enable", "mcp_add": {"stdout", "stderr", "exit"}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

using tl::json::Value;

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

int reply(const Value& r) {
  writeAll(1, tl::json::GetString(r, "stdout"));
  writeAll(2, tl::json::GetString(r, "stderr"));
  return int(tl::json::GetInt64(r, "exit"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (self.find('/') == std::string::npos) {
    if (auto p = tl::platform::LookPath(self)) self = *p;
  }
  std::vector<std::string> args(argv + 1, argv + argc);

  Value scenario = Value::object();
  if (auto text = tl::platform::ReadFile(self + ".scenario.json")) {
    if (auto v = tl::json::Parse(*text); v && v->is_object()) scenario = *v;
  }

  std::string input;
  if (!isatty(0)) input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  Value call = Value::object();
  call["name"] = tl::platform::BaseName(self);
  call["args"] = args;
  char cwd[4096];
  call["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  call["stdin"] = input;
  for (const char* name : {"TRACE_LOOM_INTERNAL", "NO_COLOR", "PATH", "TRACELOOM_MCP_TOKEN"}) {
    auto v = tl::platform::LookupEnv(name);
    call["env"][name] = v ? Value(*v) : Value(nullptr);
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--mcp-config") continue;
    call["mcp_config_path"] = args[i + 1];
    if (auto t = tl::platform::ReadFile(args[i + 1])) call["mcp_config"] = *t;
    struct stat st;
    if (::stat(args[i + 1].c_str(), &st) == 0) call["mcp_config_mode"] = int(st.st_mode & 0777);
  }
  call["pid"] = int(::getpid());

  int grandchild = 0;
  bool isHelp = args.size() == 1 && args[0] == "--help";
  bool isMCP = args.size() >= 2 && args[0] == "mcp";
  if (!isHelp && !isMCP && tl::json::GetBool(scenario, "grandchild")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    grandchild = int(pid);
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
    for (;;) ::pause();
  }
  return int(tl::json::GetInt64(scenario, "exit"));
}
