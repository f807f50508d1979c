// What a workspace or an agent's folder holds can be anything: a FIFO where a manifest belongs,
// a transcript path naming /dev/zero, a working folder of many thousand elements. The hook
// reads none of it in a way that can hang or take long, and still answers the agent.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e.h"

namespace tl::e2e {
namespace {

std::string MakeFifo(const testutil::TempDir& dir, const std::string& rel) {
  std::string path = dir.Path(rel);
  (void)platform::MkdirAll(platform::DirName(path));
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return path;
}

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
  };
  auto claude_prompt = [](std::string cwd) {
    return json::Value{{"session_id", "s-1"}, {"cwd", std::move(cwd)}, {"hook_event_name", "UserPromptSubmit"},
                       {"prompt", "hello"}};
  };
  auto codex_stop = [](std::string cwd, std::string transcript) {
    return json::Value{{"session_id", "0194b2c3-1a2b-7c3d-9e8f-0a1b2c3d4e5f"}, {"cwd", std::move(cwd)},
                       {"hook_event_name", "Stop"}, {"transcript_path", std::move(transcript)}, {"turn_id", "t-1"}};
  };
  const std::vector<Case> cases = {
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
      {"cwd of 120 KB", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir&) { return claude_prompt(DeepFolder(120 * 1024)); }},
      {"cwd of 1 MiB", "claude-code", "UserPromptSubmit",
       [&](const testutil::TempDir&) { return claude_prompt(DeepFolder(1 << 20)); }},
      {"Codex cwd of 1 MiB", "codex", "Stop",
       [&](const testutil::TempDir& u) {
         u.Write(".codex/.codex-global-state.json",
                 R"({"local-projects":{"p":{"id":"p","name":"P","rootPaths":["/d/d/x"]}}})");
         return codex_stop(DeepFolder(1 << 20), "");
       }},
  };
  for (const auto& c : cases) {
    Homes homes;
    const std::string payload = json::Marshal(c.setup(homes.user));
    auto started = std::chrono::steady_clock::now();
    auto r = homes.Run({"hook", "--agent", c.agent, "--event", c.event}, payload);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.out, "{}\n") << c.name;
    // A hang would reach the run's time-out; a second is what an agent waits at most here,
    // with room for a loaded machine (and for the sanitizers, which slow every read several times).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long long kBoundMs = 10000;
#else
    constexpr long long kBoundMs = 2000;
#endif
    EXPECT_LT(took.count(), kBoundMs) << c.name << " took " << took.count() << " ms";
    std::printf("%-28s %5lld ms\n", c.name, static_cast<long long>(took.count()));
  }
}

}  // namespace
}  // namespace tl::e2e
