// The backfill consumers' parse throughput on one task, per agent, over a synthetic agent home
// (the shared generator writes one: gen_tree.py HOME --claude-mb 200 --codex-mb 50 --days 30
// --end-date 2026-12-18). The page cache is warmed first; then every discovered transcript of
// the agent is parsed in turn on this thread, three times, and the best run is reported: MiB/s
// of thread CPU time and of wall time, lines (and MiB) decoded against lines read, events and
// the peak resident memory so far.
//
//   backfill_parse_timing [--figures] HOME [AGENT...]   (default: claude-code codex)
//
// With --figures each file goes through the scan's cached path instead (scanTranscriptCached,
// the caches emptied before every run): the compact figures the Sessions tab's answer keeps;
// "events" then counts the window's turns they fold.
//
// It reports; it never fails a build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#include <time.h>
#endif

#include "parser/lines.h"
#include "sync/scan.h"
#include "sync/sync.h"

namespace {

using namespace tl;

double PeakRSSMiB() {
#if defined(__unix__)
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) == 0) return double(ru.ru_maxrss) / 1024.0;  // KiB on Linux
#endif
  return 0;
}

// The CPU time of this thread: the figure stays meaningful on a machine shared with other work.
double ThreadCPUSeconds() {
#if defined(__unix__)
  struct timespec ts {};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
#endif
  return 0;
}

void Warm(const std::vector<sync::discoveredFile>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    auto src = parser::openFileSource(f.Path);
    if (!src) continue;
    while (true) {
      auto n = (*src)(buf.data(), buf.size());
      if (!n || *n == 0) break;
    }
  }
}

struct lineCounts {
  int64_t read = 0, decoded = 0, decodedBytes = 0;
};

// Lines read and lines (and their bytes) the consumer's prefilter lets through to the decoder.
lineCounts CountLines(const std::string& agent, const std::vector<sync::discoveredFile>& files,
                                       sync::scanParseContext* ctx) {
  lineCounts n;
  config::Config cfg;
  for (const auto& f : files) {
    sync::historyConsumer c;
    if (agent == "claude-code") {
      c = sync::newClaudeHistoryConsumer(f.Path, Time{}, f.ModTime, ctx, cfg);
    } else if (agent == "codex") {
      c = sync::newCodexHistoryConsumer(f.Path, Time{}, f.ModTime, nullptr, cfg, ctx);
    } else {
      continue;
    }
    auto pre = c.Prefilter;
    auto st = sync::streamJSONLLines(
        f.Path,
        [&](std::string_view line) {
          ++n.read;
          bool keep = !pre || pre(line);
          n.decoded += keep;
          if (keep) n.decodedBytes += int64_t(line.size());
          return keep;
        },
        c.Handle);
    (void)st;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const bool figures = argc > 1 && std::string_view(argv[1]) == "--figures";
  if (figures) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--figures] HOME [AGENT...]\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  std::printf("%-12s %6s %8s %11s %12s %11s %14s %12s %8s %9s\n", "agent", "files", "MiB", "MiB/s(cpu)",
              "MiB/s(wall)", "lines read", "lines decoded", "MiB decoded", "events", "peak MiB");
  std::vector<std::string> agents(argv + 2, argv + argc);
  if (agents.empty()) agents = {"claude-code", "codex"};
  for (const auto& agent : agents) {
    auto files = sync::discoverTranscriptFileInfosWithOverrides(home, agent, Time{}, nullptr);
    int64_t bytes = 0;
    for (const auto& f : files) bytes += f.Size;
    if (files.empty()) continue;
    Warm(files);
    auto ctx = sync::newScanParseContext(home);
    const auto counts = CountLines(agent, files, ctx.get());
    double best = 1e300, bestWall = 1e300;
    size_t events = 0;
    for (int run = 0; run < 3; ++run) {
      auto runCtx = sync::newScanParseContext(home);
      size_t n = 0;
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ThreadCPUSeconds();
      if (figures) sync::resetCachesForTest();
      sync::cachedParseOptions opts;
      opts.Ctx = runCtx.get();
      for (const auto& f : files) {
        if (figures) {
          auto r = sync::scanTranscriptCached(agent, f.Path, f.Size, f.ModTime, nullptr, opts);
          if (r) n += size_t((*r)->Fold.RawCount);
          continue;
        }
        auto r = sync::parseTranscriptFileWithContext(agent, f.Path, Time{}, f.ModTime, {}, config::Config{},
                                                      runCtx.get());
        if (r) n += r->Session.events().size();
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::min(best, ThreadCPUSeconds() - cpuStart);
      bestWall = std::min(bestWall, wall);
      events = n;
    }
    const double mib = double(bytes) / double(1 << 20);
    std::printf("%-12s %6zu %8.1f %11.1f %12.1f %11lld %14lld %12.1f %8zu %9.1f\n", agent.c_str(), files.size(),
                mib, mib / best, mib / bestWall, static_cast<long long>(counts.read),
                static_cast<long long>(counts.decoded), double(counts.decodedBytes) / double(1 << 20), events,
                PeakRSSMiB());
  }
  return 0;
}
