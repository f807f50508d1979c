// What a workspace or an agent's folder holds can be anything: a FIFO where a manifest belongs,
// a transcript path naming /dev/zero, a working folder of many thousand elements. The hook
// reads none of it in a way that can hang or take long, and still answers the agent. Windows
// has no FIFOs in folders: there a transcript path naming a pipe that never speaks, or a device,
// stands in for them.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "e2e.h"

namespace tl::e2e {
namespace {

#ifdef _WIN32
// A named pipe that accepts a reader and never writes, open while the object lives.
class SilentPipe {
 public:
  SilentPipe() {
    static int n = 0;
    name_ = "\\\\.\\pipe\\tl-hook-reads-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n);
    std::wstring wide(name_.begin(), name_.end());
    h_ = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << name_;
  }
  ~SilentPipe() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  SilentPipe(const SilentPipe&) = delete;
  SilentPipe& operator=(const SilentPipe&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};
#else
std::string MakeFifo(const testutil::TempDir& dir, const std::string& rel) {
  std::string path = dir.Path(rel);
  (void)platform::MkdirAll(platform::DirName(path));
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return path;
}
#endif

std::string DeepFolder(size_t bytes) {
  std::string p;
  while (p.size() < bytes) p += "/d";
  return p;
}

TEST(HookReadsE2E, NothingAWorkspaceHoldsMakesTheHookHang) {
  struct Case {
    const char* name;
    const char* agent;
    const char* event;
    // Builds the case in the user home and returns the payload.
    std::function<json::Value(const testutil::TempDir&)> setup;
    // Why the case is left out on Windows, when it is.
    const char* windowsSkip = nullptr;
  };
  // Wine turns every path it is handed into a host path, whole: the walk up a working folder of
  // 32767 characters (the longest Windows opens) costs it seconds, a cost of wine's, not the hook's.
  const char* kWineLongPaths = "wine converts each of the walk's paths of up to 32767 characters whole";
  auto claude_prompt = [](std::string cwd) {
    return json::Value{{"session_id", "s-1"}, {"cwd", std::move(cwd)}, {"hook_event_name", "UserPromptSubmit"},
                       {"prompt", "hello"}};
  };
  auto codex_stop = [](std::string cwd, std::string transcript) {
    return json::Value{{"session_id", "0194b2c3-1a2b-7c3d-9e8f-0a1b2c3d4e5f"}, {"cwd", std::move(cwd)},
                       {"hook_event_name", "Stop"}, {"transcript_path", std::move(transcript)}, {"turn_id", "t-1"}};
  };
  const std::vector<Case> cases = {
#ifdef _WIN32
      {"Codex transcript silent pipe", "codex", "Stop",
       [&](const testutil::TempDir& u) {
         static SilentPipe pipe;
         return codex_stop(u.Path("w"), pipe.name());
       }},
      {"Codex transcript NUL", "codex", "Stop", [&](const testutil::TempDir& u) { return codex_stop(u.Path("w"), "NUL"); }},
      {"Codex transcript CONIN$", "codex", "Stop",
       [&](const testutil::TempDir& u) { return codex_stop(u.Path("w"), "CONIN$"); }},
#else
      {"FIFO package.json", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir& u) {
         MakeFifo(u, "w/app/package.json");
         return claude_prompt(u.Path("w/app"));
       }},
      {"FIFO go.mod", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir& u) {
         MakeFifo(u, "w/app/go.mod");
         return claude_prompt(u.Path("w/app"));
       }},
      {"FIFO override file", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir& u) {
         MakeFifo(u, "w/app/.kestrel-metric.json");
         return claude_prompt(u.Path("w/app"));
       }},
      {"FIFO .git/HEAD", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir& u) {
         u.Write("w/app/.git/config", "[remote \"origin\"]\n\turl = git@example.com:a/b.git\n");
         MakeFifo(u, "w/app/.git/HEAD");
         return claude_prompt(u.Path("w/app"));
       }},
      {"Codex transcript FIFO", "codex", "Stop",
       [&](const testutil::TempDir& u) { return codex_stop(u.Path("w"), MakeFifo(u, "rollout.jsonl")); }},
      {"Codex transcript /dev/zero", "codex", "Stop",
       [&](const testutil::TempDir& u) { return codex_stop(u.Path("w"), "/dev/zero"); }},
#endif
      {"cwd of 120 KB", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir&) { return claude_prompt(DeepFolder(120 * 1024)); }, kWineLongPaths},
      {"cwd of 1 MiB", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir&) { return claude_prompt(DeepFolder(1 << 20)); }, kWineLongPaths},
      {"Codex cwd of 1 MiB", "codex", "Stop",
       [&](const testutil::TempDir& u) {
         u.Write(".codex/.codex-global-state.json",
                 R"({"local-projects":{"p":{"id":"p","name":"P","rootPaths":["/d/d/x"]}}})");
         return codex_stop(DeepFolder(1 << 20), "");
       },
       kWineLongPaths},
  };
  std::string skipped;
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.windowsSkip) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + c.windowsSkip;
      continue;
    }
#endif
    Homes homes;
    const std::string payload = json::Marshal(c.setup(homes.user));
    auto started = std::chrono::steady_clock::now();
    auto r = homes.Run({"hook", "--agent", c.agent, "--event", c.event}, payload);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.out, "{}\n") << c.name;
    // A hang reaches the run's 60 s time-out. The bound catches a read that does end but only
    // after long (a device read up to some cap); it is far above a call's real time (tens of ms,
    // which bench/ measures) because the whole suite beside it has stalled a tiny case for over
    // 4 s.
    constexpr long long kBoundMs = 20000;
    EXPECT_LT(took.count(), kBoundMs) << c.name << " took " << took.count() << " ms";
    std::printf("%-28s %5lld ms\n", c.name, static_cast<long long>(took.count()));
  }
  if (!skipped.empty()) GTEST_SKIP() << "left out on Windows: " << skipped;
}

}  // namespace
}  // namespace tl::e2e
