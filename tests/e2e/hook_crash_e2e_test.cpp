// A hook killed between its two writes (the queue file, then the session's state file) has
// still put its event on disk, and its state never runs ahead of its queue. The hook runs under
// ptrace, which stops it at each system call: it is killed the moment the rename that gives the
// queue file its name has returned and the state file is written, as it is about to be renamed
// into place.
#include <gtest/gtest.h>

#include "e2e.h"

#if defined(__linux__) && defined(__x86_64__)
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace tl::e2e {
namespace {

// A NUL-ended string of the stopped child's memory.
std::string PeekString(pid_t pid, unsigned long long addr) {
  std::string out;
  while (out.size() < 4096) {
    errno = 0;
    long word = ::ptrace(PTRACE_PEEKDATA, pid, addr + out.size(), nullptr);
    if (errno != 0) break;
    char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    for (char c : bytes) {
      if (c == '\0') return out;
      out += c;
    }
  }
  return out;
}

// The new name of a rename system call at its entry; empty for any other call.
std::string RenameTarget(pid_t pid, const user_regs_struct& r) {
  switch (r.orig_rax) {
    case SYS_rename: return PeekString(pid, r.rsi);
    case SYS_renameat:
    case SYS_renameat2: return PeekString(pid, r.r10);
    default: return "";
  }
}

struct Traced {
  std::vector<std::string> renames;  // every rename target, in order, up to the kill
  bool killed = false;
};

// Where RunKilledAfterRenameInto kills the hook: at the first rename after one into the folder,
// at the first rename into it, or at its first fork; each before that call is made.
enum class KillAt { kRenameAfterOne, kFirstRename, kFork };

// Runs the hook with `input` on its standard input and kills it where `at` says.
Traced RunKilledAfterRenameInto(const Homes& homes, const std::vector<std::string>& args, const std::string& input,
                                const std::string& folder, KillAt at = KillAt::kRenameAfterOne) {
  Traced t;
  std::string payload = homes.user.Write("payload.json", input);
  std::vector<std::string> argv = {testutil::BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const auto& [k, v] : homes.Env()) env.push_back(k + "=" + v);
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(payload.c_str(), O_RDONLY);
    int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (pid < 0) return t;
  int status = 0;
  // Stopped at its exec.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return t;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool entry = true, sawFolder = false;
  int signal = 0;
  while (true) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) break;
    signal = 0;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // a signal of its own: handed on
      continue;
    }
    if (entry) {
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (at == KillAt::kFork && (regs.orig_rax == SYS_clone || regs.orig_rax == SYS_clone3 || regs.orig_rax == SYS_fork ||
                      regs.orig_rax == SYS_vfork)) {
        ::kill(pid, SIGKILL);
        t.killed = true;
        ::waitpid(pid, &status, 0);
        return t;
      }
      if (auto target = RenameTarget(pid, regs); !target.empty()) {
        t.renames.push_back(target);
        if (at == KillAt::kFirstRename) sawFolder = target.starts_with(folder + "/");
        if (sawFolder) {
          ::kill(pid, SIGKILL);
          t.killed = true;
          ::waitpid(pid, &status, 0);
          return t;
        }
        sawFolder = target.starts_with(folder + "/");
      }
    }
    entry = !entry;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return t;
}

// A Claude Code prompt in a git repository: the hook's arguments and its payload.
std::pair<std::vector<std::string>, std::string> ClaudePromptCall(Homes& homes) {
  const std::string repo = MakeGitRepo(homes.user, "src/app", "git@github.com:acme/app.git", "main");
  const std::string transcript = homes.user.Write(".claude/projects/app/s-1.jsonl",
                                                  R"({"type":"user","message":{"role":"user","content":"fix it"}})" "\n");
  return {{"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"},
          json::Marshal(json::Value{{"session_id", "s-1"}, {"transcript_path", transcript}, {"cwd", repo},
                                    {"hook_event_name", "UserPromptSubmit"}, {"prompt", "fix the build"}})};
}

TEST(HookCrashE2E, KilledBetweenItsWritesTheEventIsOnDisk) {
  Homes homes;
  const auto [args, payload] = ClaudePromptCall(homes);

  auto t = RunKilledAfterRenameInto(homes, args, payload, homes.data.Path("queue"));
  ASSERT_TRUE(t.killed) << "the hook made no write after its queue file";
  // Nothing of the data home was written before the queue file: the state came second.
  ASSERT_GE(t.renames.size(), 2u);
  for (size_t i = 0; i + 2 < t.renames.size(); ++i) {
    EXPECT_FALSE(t.renames[i].starts_with(homes.data.path() + "/")) << t.renames[i];
  }
  EXPECT_TRUE(t.renames.back().starts_with(homes.data.path() + "/")) << t.renames.back();
  auto queued = homes.QueuedEvents();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["prompt"], "fix the build");
  EXPECT_EQ(queued[0]["session_id"], "s-1");

  // The same call again, to its end: the turn is recorded again, never lost.
  auto r = homes.Run(args, payload);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  queued = homes.QueuedEvents();
  ASSERT_GE(queued.size(), 1u);
  for (const auto& ev : queued) EXPECT_EQ(ev["prompt"], "fix the build");
}

// With the slots a flush leaves in place, the event is written over a slot's start and gets its
// queue name only from the detached flush's copy of the hook, which the hook starts once its
// event is on disk, its state file in place and its reply out: a hook killed as it starts
// that copy has renamed nothing into the queue, and the next flush moves the event from its
// slot into the queue.
TEST(HookCrashE2E, KilledBeforeItsSlotIsRenamedTheFlushRecoversTheEvent) {
  Homes homes;
  const auto [args, payload] = ClaudePromptCall(homes);
  (void)homes.Run({"flush", "--once"});
  ASSERT_TRUE(platform::Exists(homes.data.Path("queue/.slots/slot-0"))) << "the flush made no slots";

  auto t = RunKilledAfterRenameInto(homes, args, payload, homes.data.Path("queue"), KillAt::kFork);
  ASSERT_TRUE(t.killed) << "the hook started no flush";
  for (const auto& target : t.renames) {
    EXPECT_FALSE(target.starts_with(homes.data.Path("queue") + "/")) << target;
  }
  EXPECT_TRUE(homes.QueuedEvents(/*settled=*/false).empty());
  EXPECT_TRUE(platform::ReadFile(homes.data.Path("queue/.slots/slot-0"))->starts_with("{"));

  (void)homes.Run({"flush", "--once"});
  auto queued = homes.QueuedEvents();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["prompt"], "fix the build");
  EXPECT_EQ(queued[0]["session_id"], "s-1");
}

// With slots in place the hook renames nothing into the queue itself: its first rename in the
// data home is its state file's, made once the event is on disk in its slot. Killed right
// there, the event is in its slot, and the same call again records the turn again, its flush
// moving the first record into the queue as well.
TEST(HookCrashE2E, KilledAtItsStateWriteTheSlotEventStillReachesTheQueue) {
  Homes homes;
  const auto [args, payload] = ClaudePromptCall(homes);
  (void)homes.Run({"flush", "--once"});
  ASSERT_TRUE(platform::Exists(homes.data.Path("queue/.slots/slot-0"))) << "the flush made no slots";

  auto t = RunKilledAfterRenameInto(homes, args, payload, homes.data.path(), KillAt::kFirstRename);
  ASSERT_TRUE(t.killed) << "the hook wrote no state file";
  ASSERT_FALSE(t.renames.empty());
  EXPECT_TRUE(t.renames.back().starts_with(homes.data.Path("state") + "/")) << t.renames.back();
  EXPECT_TRUE(homes.QueuedEvents(/*settled=*/false).empty());
  EXPECT_TRUE(homes.SlotHoldsARecord()) << "the event waits in its slot";

  auto r = homes.Run(args, payload);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{}\n");
  auto queued = homes.QueuedEvents();
  ASSERT_EQ(queued.size(), 2u) << "the turn is recorded again";
  for (const auto& ev : queued) EXPECT_EQ(ev["prompt"], "fix the build");
  EXPECT_FALSE(homes.SlotHoldsARecord());
}

}  // namespace
}  // namespace tl::e2e
#endif
