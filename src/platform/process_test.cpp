#include "platform/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

#ifdef _WIN32
// These cases drive the processes through /bin/sh scripts and /proc; the Windows build checks
// its process layer through the e2e runs under wine instead.
TEST(ProcessTest, PosixScriptsOnly) { GTEST_SKIP() << "the process cases run /bin/sh scripts, which Windows has not"; }

// This same binary, filtered to one of the helpers below, with one variable set.
StartSpec HelperSpec(const std::string& helper, const std::string& var, const std::string& dir) {
  StartSpec spec;
  spec.program = Executable().value_or("");
  spec.args = {"--gtest_filter=DetachedHelper.DISABLED_" + helper, "--gtest_also_run_disabled_tests"};
  spec.env = {{var, dir}};
  return spec;
}

bool WaitFor(const std::string& path) {
  for (int i = 0; i < 3000 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Exists(path);
}

// Run by the case below through Run (so inside Run's job): starts the waiting helper detached
// and exits at once.
TEST(DetachedHelper, DISABLED_StartAndExit) {
  const std::string d = Getenv("TL_DETACH_HELPER_DIR");
  if (d.empty()) GTEST_SKIP() << "only run by StartDetachedOutlivesTheJobOfItsParent";
  auto st = StartDetached(HelperSpec("WaitForGo", "TL_DETACH_WAIT_DIR", d));
  ASSERT_TRUE(st) << st.error().message();
}

TEST(DetachedHelper, DISABLED_WaitForGo) {
  const std::string d = Getenv("TL_DETACH_WAIT_DIR");
  if (d.empty()) GTEST_SKIP() << "only run by StartDetachedOutlivesTheJobOfItsParent";
  ASSERT_TRUE(WriteFile(d + "/ready", ""));
  if (WaitFor(d + "/go")) (void)WriteFile(d + "/marker", "done");
}

// Run ends its child's job when the child exits; a program the child started detached (as a
// hook starts its flush) lives on past that.
TEST(ProcessTest, StartDetachedOutlivesTheJobOfItsParent) {
  testutil::TempDir dir;
  StartSpec helper = HelperSpec("StartAndExit", "TL_DETACH_HELPER_DIR", dir.path());
  RunSpec spec;
  spec.program = helper.program;
  spec.args = helper.args;
  spec.env = helper.env;
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::Run(spec);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  ASSERT_TRUE(WaitFor(dir.Path("ready")));
  ASSERT_TRUE(WriteFile(dir.Path("go"), ""));
  EXPECT_TRUE(WaitFor(dir.Path("marker"))) << "the detached program was ended with its parent's job";
}
#else

using ::testing::HasSubstr;

// Polls until pred holds or a generous limit passes; the limit only stops a broken run, it is
// no measure of speed.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// True when the process is gone or only a zombie waiting for a parent that is not us.
bool Dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

pid_t ReadPid(const std::string& path) {
  auto text = ReadFile(path);
  return text ? pid_t(std::atoi(text->c_str())) : 0;
}

RunSpec Spec(std::string program, std::vector<std::string> args = {}) {
  RunSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

StartSpec Detached(std::string program, std::vector<std::string> args = {}, std::string dir = {}) {
  StartSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.dir = std::move(dir);
  return spec;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string Dir() const { return homes_.data_home(); }
  Result<RunResult> Sh(const std::string& script, RunSpec spec = {}) {
    spec.program = "/bin/sh";
    spec.args.insert(spec.args.begin(), {"-c", script, "sh", Dir()});
    return platform::Run(spec);
  }
  testutil::TestHomes homes_;
};

TEST_F(ProcessTest, RunPassesArgumentsVerbatimAndCapturesBothStreams) {
  auto r = platform::Run(
      Spec("/bin/sh", {"-c", "printf '[%s]\\n' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$HOME", "", "*", "; rm x"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "[a b]\n[$HOME]\n[]\n[*]\n[; rm x]\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->canceled);
}

TEST_F(ProcessTest, RunEnvironmentAndWorkingFolder) {
  testutil::ScopedEnv env;
  env.Set("TL_INHERITED", "from parent");
  RunSpec spec = Spec("/usr/bin/env");
  spec.env = {{"TL_ADDED", "1"}, {"TL_INHERITED", "overridden"}, {"TL_EMPTY", ""}};
  auto r = platform::Run(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->out, HasSubstr("TL_ADDED=1\n"));
  EXPECT_THAT(r->out, HasSubstr("TL_INHERITED=overridden\n"));
  EXPECT_THAT(r->out, HasSubstr("TL_EMPTY=\n"));
  EXPECT_THAT(r->out, HasSubstr("HOME=" + homes_.user_home() + "\n"));

  RunSpec only = Spec("/usr/bin/env");
  only.env = {{"ONLY", "y"}};
  only.clear_env = true;
  auto clean = platform::Run(only);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->out, "ONLY=y\n");

  ASSERT_TRUE(MkdirAll(Dir() + "/work"));
  RunSpec in_work = Spec("/bin/sh", {"-c", "pwd"});
  in_work.dir = Dir() + "/work";
  auto pwd = platform::Run(in_work);
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->out, Dir() + "/work\n");
}

TEST_F(ProcessTest, RunStandardInput) {
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  RunSpec cat = Spec("/bin/cat");
  cat.stdin_data = big;
  auto echoed = platform::Run(cat);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out.size(), big.size());
  EXPECT_TRUE(echoed->out == big) << "input fed while output is drained, without a stall";

  cat.stdin_data = std::string();
  auto empty = platform::Run(cat);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
  auto none = platform::Run(Spec("/bin/cat"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->out, "") << "no input means the null device";
  EXPECT_EQ(none->exit_code, 0);

  // A program that never reads: the unread rest is dropped, and we are not killed by SIGPIPE.
  RunSpec deaf = Spec("/bin/true");
  deaf.stdin_data = std::string(4 << 20, 'y');
  auto ignored = platform::Run(deaf);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 0);
}

TEST_F(ProcessTest, RunOutputCapAndStreaming) {
  // Both streams well past a pipe's buffer: read together or the child stalls.
  RunSpec spec;
  spec.max_output = 1000;
  auto r = Sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; echo tail", spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_EQ(r->exit_code, 0) << "the surplus is read and dropped, not refused";

  std::string streamed;
  int chunks = 0;
  RunSpec stream;
  stream.max_output = 3;
  stream.on_stdout = [&](std::string_view chunk) {
    streamed.append(chunk);
    ++chunks;
  };
  auto s = Sh("printf first; sleep 0.1; printf second; echo err >&2", stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(streamed, "firstsecond");
  EXPECT_GE(chunks, 1);
  EXPECT_EQ(s->out, "") << "streamed output is not captured as well";
  EXPECT_EQ(s->err, "err") << "the cap still holds for the captured stream";
}

TEST_F(ProcessTest, RunExitStatus) {
  struct Case {
    const char* script;
    int want;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -KILL $$", -1}, {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    auto r = Sh(c.script);
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->exit_code, c.want) << c.script;
    EXPECT_FALSE(r->timed_out) << c.script;
  }
}

TEST_F(ProcessTest, RunStartErrors) {
  auto missing = platform::Run(Spec("/nonexistent/prog"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: no such file or directory");

  const std::string plain = homes_.data().Write("plain.txt", "echo hi\n");
  auto noexec = platform::Run(Spec(plain));
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().message(), "fork/exec " + plain + ": permission denied");

  auto notfound = platform::Run(Spec("tl-no-such-tool"));
  ASSERT_FALSE(notfound);
  EXPECT_TRUE(notfound.error().Is(ErrNotFound));
  EXPECT_EQ(notfound.error().message(), "exec: \"tl-no-such-tool\": executable file not found in $PATH");

  RunSpec nowhere = Spec("/bin/true");
  nowhere.dir = Dir() + "/nope";
  auto baddir = platform::Run(nowhere);
  ASSERT_FALSE(baddir);
  EXPECT_TRUE(baddir.error().Is(ErrNotExist));
  EXPECT_EQ(baddir.error().message(), "chdir " + Dir() + "/nope: no such file or directory");

  auto byname = platform::Run(Spec("sh", {"-c", "echo found"}));
  ASSERT_TRUE(byname) << byname.error().message();
  EXPECT_EQ(byname->out, "found\n");
}

TEST_F(ProcessTest, RunTimeoutKillsTheWholeTree) {
  RunSpec spec;
  spec.timeout = std::chrono::milliseconds(1500);
  // The background sleeper holds the output pipe open: unless the whole group dies, nothing
  // ends before it does.
  auto r = Sh("sleep 60 & echo $! > \"$1/bg\"; echo started; wait", spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->canceled);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->out, "started\n") << "output up to the kill is kept";
  pid_t bg = ReadPid(Dir() + "/bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return Dead(bg); })) << "background child " << bg << " survived";
}

TEST_F(ProcessTest, RunHonoursTheContext) {
  // Cancelled once the script says it is running, so no timing decides the outcome.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RunSpec spec = Spec("/bin/sh", {"-c", "sleep 60 & echo $! > \"$1/bg\"; echo ready; wait", "sh", Dir()});
  spec.on_stdout = [&, c = cancel](std::string_view chunk) {
    if (chunk.find("ready") != std::string_view::npos) c();
  };
  auto r = platform::Run(spec, ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  pid_t bg = ReadPid(Dir() + "/bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return Dead(bg); }));

  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto d = platform::Run(Spec("/bin/sleep", {"60"}), dctx);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->timed_out) << "a context deadline is a time-out";
  EXPECT_FALSE(d->canceled);
  dcancel();

  auto [done, done_cancel] = Context::WithCancel(Context::Background());
  done_cancel();
  auto never = platform::Run(Spec("/bin/sh", {"-c", "touch \"$1/ran\"", "sh", Dir()}), done);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(ErrCanceled));
  EXPECT_FALSE(Exists(Dir() + "/ran")) << "an ended context starts nothing";
}

TEST_F(ProcessTest, LookPath) {
  testutil::TempDir a, b, cwd;
  a.Write("tool", "#!/bin/sh\n");  // not executable: skipped
  ASSERT_TRUE(MkdirAll(a.Path("thing")));  // a folder: skipped
  const std::string tool = b.Write("tool", "#!/bin/sh\n");
  const std::string thing = b.Write("thing", "#!/bin/sh\n");
  ASSERT_TRUE(Chmod(tool, 0700));
  ASSERT_TRUE(Chmod(thing, 0500));
  testutil::ScopedEnv env;
  env.Set("PATH", a.path() + ":" + b.path());

  EXPECT_EQ(LookPath("tool").value_or("?"), tool);
  EXPECT_EQ(LookPath("thing").value_or("?"), thing);
  auto missing = LookPath("absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "exec: \"absent\": executable file not found in $PATH");

  EXPECT_EQ(LookPath(tool).value_or("?"), tool) << "a path is taken as it is";
  auto noexec = LookPath(a.Path("tool"));
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().message(), "exec: \"" + a.Path("tool") + "\": permission denied");
  auto nofile = LookPath(a.Path("nothing"));
  ASSERT_FALSE(nofile);
  EXPECT_TRUE(nofile.error().Is(ErrNotExist));

  // Found only through the empty (current folder) entry of the search path.
  const std::string here = cwd.Write("only-here", "#!/bin/sh\n");
  ASSERT_TRUE(Chmod(here, 0700));
  env.Set("PATH", ":" + b.path());
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  auto dot = LookPath("only-here");
  auto via_b = LookPath("tool");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().message(), "exec: \"only-here\": cannot run executable found relative to current directory");
  EXPECT_EQ(via_b.value_or("?"), tool);
}

TEST_F(ProcessTest, StartDetachedStartErrors) {
  auto missing = StartDetached(Detached("/nonexistent/flush"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/flush: no such file or directory");

  auto baddir = StartDetached(Detached("/bin/true", {}, Dir() + "/gone"));
  ASSERT_FALSE(baddir);
  EXPECT_EQ(baddir.error().message(), "chdir " + Dir() + "/gone: no such file or directory");

  auto notfound = StartDetached(Detached("tl-no-such-tool"));
  ASSERT_FALSE(notfound);
  EXPECT_TRUE(notfound.error().Is(ErrNotFound));
}

// The detached program: tells who it is, then waits for the test's word before its last act.
constexpr const char* kDetachedScript = R"(D=$1
echo $$ > "$D/pid.tmp" && mv "$D/pid.tmp" "$D/pid"
pwd > "$D/cwd"
printf %s "$TL_DETACH_VAR" > "$D/var"
: > "$D/ready"
while [ ! -f "$D/go" ] && [ -d "$D" ]; do sleep 0.02; done
echo done > "$D/marker"
)";

// Run as a child of the test below (this same binary, filtered to this test): starts the script
// detached and exits, with its standard output being the pipe the test reads.
TEST(DetachedHelper, DISABLED_StartAndExit) {
  const std::string d = Getenv("TL_DETACH_HELPER_DIR");
  if (d.empty()) GTEST_SKIP() << "only run by StartDetachedOutlivesItsParent";
  // Inheritable on purpose: the detached program must not receive it.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Status st;
  if (Getenv("TL_DETACH_MODE") == "copy") {
    // A file whose flush to disk this process still waits for: the copy starts that flush and
    // lets go of the file as of every other descriptor.
    PendingFlush pending;
    ASSERT_TRUE(WriteFileAtomic(d + "/pending.json", "{}",
                                {.sync = AtomicWriteOptions::Sync::kAfterRename, .pending = &pending}));
    ASSERT_TRUE(pending.Active());
    // The same steps as the script's, in a copy of this process.
    st = RunDetached([d] {
      (void)WriteFile(d + "/pid", std::to_string(::getpid()));
      (void)WriteFile(d + "/ready", "");
      while (!Exists(d + "/go") && Exists(d)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)WriteFile(d + "/marker", "done\n");
      return 0;
    });
    EXPECT_TRUE(pending.Wait());
  } else {
    StartSpec spec = Detached("/bin/sh", {"-c", kDetachedScript, "sh", d}, d + "/work");
    spec.env = {{"TL_DETACH_VAR", "v a l"}};
    st = StartDetached(spec);
  }
  ASSERT_TRUE(st) << st.error().message();
  std::printf("detached-started pid=%d\n", int(::getpid()));
  std::fflush(stdout);
}

// Both detached starts, the program's and the copy's (RunDetached), whose body runs the same
// steps: each outlives its parent, in a session of its own, on the null device only.
TEST_F(ProcessTest, StartDetachedOutlivesItsParentAndHoldsNoPipe) {
  ASSERT_TRUE(CanRunDetached());
  for (std::string mode : {"program", "copy"}) {
  SCOPED_TRACE(mode);
  const std::string d = Dir() + "/" + mode;
  ASSERT_TRUE(MkdirAll(d + "/work"));
  auto self = Executable();
  ASSERT_TRUE(self);
  // The helper's standard output is Run's pipe, read to its end: if the detached program kept
  // a copy, the end would not come before the time-out (the program waits for "go").
  RunSpec spec = Spec(*self, {"--gtest_filter=DetachedHelper.DISABLED_StartAndExit", "--gtest_also_run_disabled_tests"});
  spec.env = {{"TL_DETACH_HELPER_DIR", d}, {"TL_DETACH_MODE", mode}};
  spec.timeout = std::chrono::seconds(30);
  auto helper = platform::Run(spec);
  ASSERT_TRUE(helper) << helper.error().message();
  ASSERT_FALSE(helper->timed_out) << "the parent's output pipe stayed open";
  ASSERT_EQ(helper->exit_code, 0) << helper->out << helper->err;
  ASSERT_THAT(helper->out, HasSubstr("detached-started"));

  ASSERT_TRUE(Eventually([&] { return Exists(d + "/ready"); }));
  pid_t pid = ReadPid(d + "/pid");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Dead(pid)) << "the program lives on after its parent ended";
  EXPECT_FALSE(Exists(d + "/marker"));
  if (mode == "program") {
    EXPECT_EQ(ReadFile(d + "/cwd").value_or(""), d + "/work\n");
    EXPECT_EQ(ReadFile(d + "/var").value_or(""), "v a l");
  }
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
  EXPECT_NE(::getpgid(pid), ::getpgrp());

  auto fds = ReadDir("/proc/" + std::to_string(pid) + "/fd");
  ASSERT_TRUE(fds) << fds.error().message();
  std::vector<std::string> names;
  for (const auto& f : *fds) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"})) << "nothing inherited but the standard streams";
  for (const char* fd : {"0", "1", "2"}) {
    char target[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
  }

  ASSERT_TRUE(WriteFile(d + "/go", ""));
  EXPECT_TRUE(Eventually([&] { return Exists(d + "/marker"); }));
  EXPECT_TRUE(Eventually([&] { return Dead(pid); }));
  }
}

TEST_F(ProcessTest, RunWaitDelayEndsALeftoverHolderOfTheOutput) {
  RunSpec spec;
  spec.wait_delay = std::chrono::milliseconds(300);
  std::string err;
  spec.on_stderr = [&](std::string_view chunk) { err.append(chunk); };
  // The program exits at once; the sleeper it leaves behind keeps both pipes open.
  auto r = Sh("sleep 60 & echo $! > \"$1/bg\"; echo bye >&2; exit 0", spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->wait_delay_expired);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(err, "bye\n") << "standard error streams to its callback";
  EXPECT_EQ(r->err, "");
  pid_t bg = ReadPid(Dir() + "/bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(Eventually([&] { return Dead(bg); })) << "the leftover holder is ended";

  auto clean = Sh("echo ok", spec);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->wait_delay_expired);
}

#endif  // _WIN32

}  // namespace
}  // namespace tl::platform
