// A stand-in for the sqlite3 tool in the database readers' tests. Tests copy it into a folder as
// sqlite3 (sqlite3.exe on Windows) and put that folder on the search path; the copy reads
// "<itself>.scenario.json" beside its own path. Each run appends one line to the log, then either
// fails as told or runs the real tool with the same arguments and hands back its output and
// status unchanged.
//
// Scenario members (all optional but "real"):
//   "real": path of the real sqlite3 tool
//   "rules": list of {"when": text, "line": text, "fail": bool}; the first rule whose "when"
//            occurs in an argument (the empty text occurs in every run) decides the run
//   "log": file that gets one line per run: the deciding rule's "line", else "run"
//   "stderr", "exit": what a run whose rule says "fail" writes and exits with (1 when not
//            given), without running the real tool, as an old tool refusing a function does
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose macros it uses.
#include <fcntl.h>
#include <io.h>
#endif

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

using tl::json::Value;

// Written byte for byte: the readers parse the tool's output, so no line ending may change.
void WriteAll(std::FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

bool AnyArgumentHolds(const std::vector<std::string>& args, const std::string& text) {
  if (text.empty()) return true;
  for (const auto& a : args) {
    if (a.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = tl::platform::CommandLine(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  auto self = tl::platform::Executable();
  if (!self) {
    WriteAll(stderr, "fake sqlite3: " + self.error().message() + "\n");
    return 2;
  }
  Value scenario = Value::object();
  if (auto text = tl::platform::ReadFile(*self + ".scenario.json")) {
    if (auto v = tl::json::Parse(*text); v && v->is_object()) scenario = *v;
  }

  const Value* rule = nullptr;
  if (const Value* rules = tl::json::Find(scenario, "rules"); rules && rules->is_array()) {
    for (const auto& r : *rules) {
      if (AnyArgumentHolds(args, tl::json::GetString(r, "when"))) {
        rule = &r;
        break;
      }
    }
  }
  if (std::string log = tl::json::GetString(scenario, "log"); !log.empty()) {
    std::string line = rule ? tl::json::GetString(*rule, "line") : "";
    (void)tl::platform::AppendFile(log, (line.empty() ? "run" : line) + "\n");
  }
  if (rule && tl::json::GetBool(*rule, "fail")) {
    WriteAll(stderr, tl::json::GetString(scenario, "stderr"));
    return tl::json::Find(scenario, "exit") ? int(tl::json::GetInt64(scenario, "exit")) : 1;
  }

  tl::platform::RunSpec spec;
  spec.program = tl::json::GetString(scenario, "real");
  spec.args = args;
  if (spec.program.empty()) {
    WriteAll(stderr, "fake sqlite3: the scenario names no real tool\n");
    return 2;
  }
  auto r = tl::platform::Run(spec);
  if (!r) {
    WriteAll(stderr, "fake sqlite3: " + r.error().message() + "\n");
    return 2;
  }
  WriteAll(stdout, r->out);
  WriteAll(stderr, r->err);
  return r->exit_code;
}
