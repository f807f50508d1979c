// The stress harness: the built program as agents run it, many hook calls at once across many
// sessions, each hook starting its detached flush against the fake reporting server. Then the
// same with a server refusing the first batches and with hooks and flushes killed at random.
// After the closing "flush --once" runs the server must have every event of every hook call
// that answered (by prompt), none corrupted, none still queued, and nothing may be left behind:
// no lock, no temporary file, nothing set aside as ".corrupt". An answered event neither
// received nor queued is lost. Figures are printed; duplicates after a kill during an upload
// are reported, not failed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

extern char** environ;

namespace tl {
namespace {

using namespace std::chrono_literals;

constexpr int kCalls = 1000;
constexpr int kParallel = 64;
constexpr int kSessions = 50;
// A closing flush that finds the lock busy, or reaches its deadline, leaves events queued for
// the next one; a slow build (the sanitizers) meets both. So the closing flush is repeated
// while the queue holds events, this many times at most.
constexpr int kClosingFlushes = 5;
// A hook the agent waits for, or a flush with a 30-second deadline, still running after this
// long is stuck: it is described, counted as a failure and killed, so that the harness ends
// well inside its test time-out and says where it stood.
constexpr auto kStuckAfter = 90s;

struct Figures {
  int calls = 0, answered = 0, killed_hooks = 0, killed_flushes = 0;
  int received = 0, duplicated = 0, queued = 0, lost = 0, corrupted = 0, leftover = 0, corrupt_files = 0;
  int stale_locks_aged = 0, temps_swept = 0, closing_flushes = 0;
  std::vector<std::string> stuck;  // a description of each stuck hook or flush
};

// How long ago the process started, from /proc (zero when it cannot be read).
std::chrono::seconds ProcessAge(pid_t pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto uptime = platform::ReadFile("/proc/uptime");
  if (!stat || !uptime) return 0s;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0s;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  // The fields after the name start with the third; the start time is the 22nd.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
  }
  double started = std::atof(field.c_str()) / double(::sysconf(_SC_CLK_TCK));
  return std::chrono::seconds(int64_t(std::atof(uptime->c_str()) - started));
}

// What a stuck process is doing: its state, the kernel function it sleeps in and its system call.
std::string DescribeProcess(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string out = "pid " + std::to_string(pid) + " age " + std::to_string(ProcessAge(pid).count()) + " s";
  if (auto cmdline = platform::ReadFile(base + "/cmdline")) {
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    out += " [" + std::string(str::TrimSpace(*cmdline)) + "]";
  }
  if (auto status = platform::ReadFile(base + "/status")) {
    for (const auto& line : str::Split(*status, "\n")) {
      if (str::HasPrefix(line, "State:") || str::HasPrefix(line, "Threads:")) out += " " + std::string(line);
    }
  }
  if (auto wchan = platform::ReadFile(base + "/wchan")) out += " wchan " + *wchan;
  if (auto call = platform::ReadFile(base + "/syscall")) out += " syscall " + std::string(str::TrimSpace(*call));
  // Where it is in the program, when a debugger is at hand (it may not attach: then only the above).
  auto gdb = platform::LookPath("gdb");
  if (gdb) {
    platform::RunSpec spec;
    spec.program = *gdb;
    spec.args = {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt 30"};
    spec.timeout = 60s;
    if (auto r = platform::Run(spec)) {
      for (const auto& line : str::Split(r->out, "\n")) {
        if (str::HasPrefix(line, "#") || str::HasPrefix(line, "Thread ")) out += "\n    " + std::string(line);
      }
    }
  }
  return out;
}

class Harness {
 public:
  explicit Harness(std::string name) : name_(std::move(name)), started_(std::chrono::steady_clock::now()) {
    // Only what the server accepted counts as received.
    server_.Handle("POST", testutil::FakeServer::kBatchPath, [this](const testutil::RecordedRequest& req) {
      testutil::Reply reply;
      std::lock_guard<std::mutex> l(accepted_mu_);
      if (refusals_left_ > 0) {
        --refusals_left_;
        reply.Status = 500;
        reply.Body = R"({"error":"busy"})";
        return reply;
      }
      accepted_.push_back(req.Body);
      reply.Body = "{}";
      return reply;
    });
    data_.Write("config.json", json::MarshalIndent(json::Value{{"server_url", server_.URL()}, {"api_key", "k-1"}}) + "\n");
    env_ = {"KESTREL_METRIC_HOME=" + data_.path(), "HOME=" + user_.path(), "USERPROFILE=" + user_.path(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"), "LANG=", "LC_ALL="};
  }

  // A line of progress, so that a run cut off by its time-out shows how far it came.
  void Progress(const std::string& what) const {
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::printf("stress %s +%.1f s: %s\n", name_.c_str(), secs, what.c_str());
    std::fflush(stdout);
  }

  void RefuseFirstBatches(int n) {
    std::lock_guard<std::mutex> l(accepted_mu_);
    refusals_left_ = n;
  }
  const std::string& Home() const { return data_.path(); }

  static std::string Prompt(const std::string& phase, int i) { return "stress-" + phase + "-" + std::to_string(i); }
  static std::string Session(int i) { return "stress-session-" + std::to_string(i % kSessions); }

  std::string Payload(int i) const {
    return json::Marshal(json::Value{{"session_id", Session(i)},
                                     {"cwd", user_.path()},
                                     {"hook_event_name", "UserPromptSubmit"},
                                     {"prompt", Prompt(name_, i)}});
  }

  // Starts the program with the payload on standard input; -1 when it could not start.
  pid_t Start(const std::vector<std::string>& args, const std::string& input) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_s = {testutil::BinaryPath()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = env_;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      return -1;
    }
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fds[1]);
    return pid;
  }

  // Exit code, or -signal when killed. A child still running after kStuckAfter is described
  // into `stuck` and killed.
  static int Wait(pid_t pid, std::vector<std::string>& stuck, std::mutex& mu) {
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + kStuckAfter;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= give_up) {
        std::string what = "hook " + DescribeProcess(pid);
        {
          std::lock_guard<std::mutex> l(mu);
          stuck.push_back(std::move(what));
        }
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The flush processes of this data home now running (detached: not our children). A task
  // whose parent is such a flush is left out: the leak checker of the sanitizer build stops the
  // program at exit through a helper task that shares its memory, and so its command line; that
  // helper killed would leave the flush spinning while it waits for it.
  std::vector<pid_t> Flushes() const {
    std::vector<pid_t> out = FlushTasks();
    std::set<pid_t> tasks(out.begin(), out.end());
    std::erase_if(out, [&](pid_t pid) { return tasks.contains(ParentOf(pid)); });
    return out;
  }

  static pid_t ParentOf(pid_t pid) {
    auto status = platform::ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    for (const auto& line : str::Split(*status, "\n")) {
      if (str::HasPrefix(line, "PPid:")) return pid_t(std::atoi(std::string(line.substr(5)).c_str()));
    }
    return 0;
  }

  std::vector<pid_t> FlushTasks() const {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    const std::string marker = "KESTREL_METRIC_HOME=" + data_.path();
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::string base = "/proc/" + std::string(e->d_name);
      // A process may end while it is looked at: then its files cannot be read.
      auto cmdline = platform::ReadFile(base + "/cmdline");
      if (!cmdline || cmdline->find(std::string("flush\0--once", 12)) == std::string::npos) continue;
      auto environ_text = platform::ReadFile(base + "/environ");
      if (!environ_text || environ_text->find(marker + std::string(1, '\0')) == std::string::npos) continue;
      out.push_back(pid_t(pid));
    }
    ::closedir(d);
    return out;
  }

  // Waits until no flush of this data home runs, `limit` at most. A flush older than
  // kStuckAfter is described into `f.stuck` and killed.
  void WaitForFlushes(std::chrono::seconds limit, Figures& f) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto running = Flushes();
      if (running.empty() || std::chrono::steady_clock::now() >= until) break;
      for (pid_t pid : running) {
        if (ProcessAge(pid) < kStuckAfter) continue;
        f.stuck.push_back("flush " + DescribeProcess(pid));
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Runs kCalls hook calls, kParallel at a time. With `kill_rate` > 0 a random share of hooks is
  // killed a few milliseconds after its start, and running flushes are killed now and then.
  void RunHooks(double kill_rate, Figures& f) {
    std::atomic<int> next{0};
    std::mutex mu;
    std::atomic<bool> done{false};
    std::thread flush_killer([&] {
      if (kill_rate <= 0) return;
      std::mt19937 rng(7);
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
        auto running = Flushes();
        if (running.empty()) continue;
        if (::kill(running[rng() % running.size()], SIGKILL) == 0) {
          std::lock_guard<std::mutex> l(mu);
          ++f.killed_flushes;
        }
      }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(unsigned(w) * 7919u + 1u);
        std::uniform_real_distribution<double> coin(0, 1);
        for (int i; (i = next++) < kCalls;) {
          pid_t pid = Start({"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"}, Payload(i));
          if (pid < 0) continue;
          bool kill_it = coin(rng) < kill_rate;
          if (kill_it) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
            ::kill(pid, SIGKILL);
          }
          int code = Wait(pid, f.stuck, mu);
          std::lock_guard<std::mutex> l(mu);
          ++f.calls;
          if (code == 0) {
            ++f.answered;
            answered_.insert(i);
          } else if (code == -SIGKILL) {
            ++f.killed_hooks;
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    done = true;
    flush_killer.join();
  }

  // A flush.lock left by a flush we killed is old only after 300 s: let that time pass.
  void AgeDeadLocks(Figures& f) {
    const std::string lock = data_.Path("flush.lock");
    if (platform::Exists(lock) && Flushes().empty()) {
      ASSERT_TRUE(platform::SetModTime(lock, Now() - 301s));
      ++f.stale_locks_aged;
    }
  }

  void FlushOnce(int run) {
    platform::RunSpec spec;
    spec.program = testutil::BinaryPath();
    spec.args = {"flush", "--once"};
    for (const auto& e : env_) {
      size_t eq = e.find('=');
      spec.env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    spec.timeout = 60s;
    const auto began = std::chrono::steady_clock::now();
    auto r = platform::Run(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    Progress("closing flush " + std::to_string(run + 1) + " exit " + std::to_string(r->exit_code) + " in " +
             std::to_string(int(secs * 1000)) + " ms: " + std::string(str::TrimSpace(r->out)));
  }

  // The prompts of the events still queued on disk, and their number.
  std::set<int> Queued(int* files = nullptr) const {
    std::set<int> out;
    if (files != nullptr) *files = 0;
    auto entries = platform::ReadDir(data_.Path("queue"));
    if (!entries) return out;
    const std::string prefix = "stress-" + name_ + "-";
    for (const auto& e : *entries) {
      if (e.is_dir || str::HasPrefix(e.name, ".") || !str::HasSuffix(e.name, ".json")) continue;
      if (files != nullptr) ++*files;
      auto text = platform::ReadFile(platform::JoinPath(data_.Path("queue"), e.name));
      if (!text) continue;
      auto ev = json::Parse(*text);
      if (!ev) continue;
      std::string prompt = json::GetString(*ev, "prompt");
      if (str::HasPrefix(prompt, prefix)) out.insert(std::atoi(prompt.c_str() + prefix.size()));
    }
    return out;
  }

  // "flush --once" after the detached flushes have ended, again while events stay queued.
  // With `age_dead_locks` a lock left by a killed flush is aged before each run.
  void FinalFlush(Figures& f, bool age_dead_locks) {
    for (int run = 0; run < kClosingFlushes; ++run) {
      WaitForFlushes(30s, f);
      if (age_dead_locks) AgeDeadLocks(f);
      FlushOnce(run);
      ++f.closing_flushes;
      int files = 0;
      (void)Queued(&files);
      if (files == 0) return;
    }
  }

  // What the server received, checked against what the hooks answered.
  void Tally(Figures& f) {
    std::map<std::string, int> by_uid;
    std::set<int> prompts;
    std::vector<std::string> bodies;
    {
      std::lock_guard<std::mutex> l(accepted_mu_);
      bodies = accepted_;
    }
    for (const auto& text : bodies) {
      auto body = json::Parse(text);
      if (!body || !body->is_object() || !body->contains("events")) continue;
      for (const auto& ev : (*body)["events"]) {
        std::string uid = json::GetString(ev, "event_uid");
        std::string prompt = json::GetString(ev, "prompt");
        const std::string prefix = "stress-" + name_ + "-";
        int i = -1;
        if (str::HasPrefix(prompt, prefix)) i = std::atoi(prompt.c_str() + prefix.size());
        bool whole = !uid.empty() && i >= 0 && i < kCalls && Prompt(name_, i) == prompt &&
                     json::GetString(ev, "session_id") == Session(i);
        if (!whole) {
          ++f.corrupted;
          continue;
        }
        if (++by_uid[uid] == 1) prompts.insert(i);
      }
    }
    for (const auto& [uid, n] : by_uid) {
      ++f.received;
      if (n > 1) ++f.duplicated;
    }
    const std::set<int> queued = Queued();
    for (int i : answered_) {
      if (prompts.contains(i)) continue;
      ++(queued.contains(i) ? f.queued : f.lost);
    }
  }

  // Locks, temporary files, claims and ".corrupt" files anywhere in the data home.
  std::vector<std::string> Leftovers(bool temps) const {
    std::vector<std::string> out;
    std::vector<std::string> dirs = {data_.path()};
    while (!dirs.empty()) {
      std::string dir = dirs.back();
      dirs.pop_back();
      auto entries = platform::ReadDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        std::string p = platform::JoinPath(dir, e.name);
        if (e.is_dir && !str::HasSuffix(e.name, ".lock")) {
          dirs.push_back(p);
          continue;
        }
        bool lock = str::HasSuffix(e.name, ".lock") || str::Contains(e.name, ".takeover-");
        bool temp = platform::IsAtomicTempName(e.name);
        bool corrupt = str::HasSuffix(e.name, ".corrupt");
        if (lock || corrupt || (temps && temp)) out.push_back(p);
      }
    }
    return out;
  }

  std::vector<std::string> Temps() const {
    std::vector<std::string> out;
    for (const auto& sub : {"queue", "state"}) {
      auto entries = platform::ReadDir(data_.Path(sub));
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (platform::IsAtomicTempName(e.name)) out.push_back(platform::JoinPath(data_.Path(sub), e.name));
      }
    }
    return out;
  }

  void Print(const Figures& f) const {
    std::printf(
        "stress %-6s calls %d answered %d killed hooks %d killed flushes %d | closing flushes %d received %d "
        "duplicated %d still queued %d lost %d corrupted %d | left-over files %d, .corrupt %d, stale locks aged %d, "
        "temporaries swept %d\n",
        name_.c_str(), f.calls, f.answered, f.killed_hooks, f.killed_flushes, f.closing_flushes, f.received,
        f.duplicated, f.queued, f.lost, f.corrupted, f.leftover, f.corrupt_files, f.stale_locks_aged, f.temps_swept);
    std::fflush(stdout);
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  // Before the server: its handler uses them until the server stops.
  std::mutex accepted_mu_;
  std::vector<std::string> accepted_;
  int refusals_left_ = 0;
  testutil::TempDir data_;
  testutil::TempDir user_;
  testutil::FakeServer server_;
  std::vector<std::string> env_;
  std::set<int> answered_;
};

TEST(Stress, ManyHooksWithDetachedFlushesLoseNothing) {
  Harness h("plain");
  Figures f;
  h.RunHooks(0, f);
  h.Progress("hook calls done");
  h.FinalFlush(f, false);
  h.Tally(f);
  auto left = h.Leftovers(true);
  f.leftover = int(left.size());
  h.Print(f);
  EXPECT_EQ(f.answered, kCalls);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.queued, 0);
  EXPECT_EQ(f.corrupted, 0);
  EXPECT_EQ(f.received, kCalls);
  for (const auto& p : left) ADD_FAILURE() << "left over: " << p;
  for (const auto& p : f.stuck) ADD_FAILURE() << "stuck: " << p;
}

TEST(Stress, RefusalsAndKillsLoseNothing) {
  Harness h("killed");
  h.RefuseFirstBatches(15);
  Figures f;
  h.RunHooks(0.1, f);
  h.Progress("hook calls done");
  h.WaitForFlushes(30s, f);
  h.Progress("detached flushes done");
  h.RefuseFirstBatches(0);
  h.FinalFlush(f, true);
  h.Tally(f);

  // What a killed writer left is removed by the next writer of its folder once old enough.
  auto temps = h.Temps();
  for (const auto& t : temps) ASSERT_TRUE(platform::SetModTime(t, Now() - 6min));
  pid_t pid = h.Start({"hook", "--agent", "claude-code", "--event", "UserPromptSubmit"}, h.Payload(kCalls - 1));
  ASSERT_GT(pid, 0);
  std::mutex mu;
  EXPECT_EQ(Harness::Wait(pid, f.stuck, mu), 0);
  Figures again;
  h.FinalFlush(again, false);
  f.stuck.insert(f.stuck.end(), again.stuck.begin(), again.stuck.end());
  int still = int(h.Temps().size());
  f.temps_swept = int(temps.size()) - still;

  auto left = h.Leftovers(true);
  f.leftover = int(left.size());
  for (const auto& p : left) f.corrupt_files += str::HasSuffix(p, ".corrupt") ? 1 : 0;
  h.Print(f);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.queued, 0) << "the closing flushes leave nothing queued";
  EXPECT_EQ(f.corrupted, 0);
  EXPECT_EQ(f.corrupt_files, 0);
  EXPECT_EQ(still, 0) << "old temporary files are swept";
  for (const auto& p : left) ADD_FAILURE() << "left over: " << p;
  for (const auto& p : f.stuck) ADD_FAILURE() << "stuck: " << p;
}

}  // namespace
}  // namespace tl
