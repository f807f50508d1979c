// The backfill consumers' parse throughput on one task, per agent, over a synthetic agent home
// (the shared generator writes one: gen_tree.py HOME --claude-mb 200 --codex-mb 50 --days 30
// --end-date 2026-12-18). The page cache is warmed first; then every discovered transcript of
// the agent is parsed in turn on this thread, three times, and the best run is reported: MiB/s
// of thread CPU time and of wall time, lines (and MiB) decoded against lines read, events and
// the peak resident memory so far. A second table splits the time per MiB among the stages (best
// of three passes each): reading and splitting the lines (a pass that drops every line), the
// consumer's prefilter, handler and finish (their calls timed one by one) and the decode (what
// the pass spends beyond those four).
//
//   backfill_parse_timing [--figures] HOME [--max-mib N] [AGENT...]   (default: claude-code codex)
//
// --max-mib takes the agent's transcripts in discovery order up to about N MiB. With --figures
// each file goes through the scan's cached path instead (scanTranscriptCached, the caches emptied
// before every run): the compact figures the Sessions tab's answer keeps; "events" then counts
// the window's turns they fold.
//
// It reports; it never fails a build.
#include <algorithm>
#include <chrono>
#include <cstdlib>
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

sync::historyConsumer ConsumerOf(const std::string& agent, const sync::discoveredFile& f,
                                 sync::scanParseContext* ctx, const config::Config& cfg) {
  if (agent == "claude-code") return sync::newClaudeHistoryConsumer(f.Path, Time{}, f.ModTime, ctx, cfg);
  if (agent == "codex") return sync::newCodexHistoryConsumer(f.Path, Time{}, f.ModTime, nullptr, cfg, ctx);
  return {};
}

// One pass of every file through its consumer: the pass's thread CPU seconds, and the seconds
// spent in the prefilter's, the handler's and the finish's calls (each call timed by the steady
// clock, a few dozen nanoseconds a call). With `linesOnly` every line is dropped before the
// prefilter and nothing is finished: the lines alone.
struct stagePass {
  double whole = 0, prefilter = 0, handling = 0, finish = 0;
};

stagePass StagePass(const std::string& agent, const std::vector<sync::discoveredFile>& files,
                    sync::scanParseContext* ctx, bool linesOnly) {
  using Clk = std::chrono::steady_clock;
  config::Config cfg;
  stagePass out;
  Clk::duration pre{}, handling{}, finish{};
  const double cpuStart = ThreadCPUSeconds();
  for (const auto& f : files) {
    auto c = ConsumerOf(agent, f, ctx, cfg);
    auto src = parser::openFileSource(f.Path);
    if (!src) continue;
    const sync::linePrefilter filter = [&](std::string_view line) {
      if (linesOnly) return false;
      if (!c.Prefilter) return true;
      const auto t = Clk::now();
      const bool keep = c.Prefilter(line);
      pre += Clk::now() - t;
      return keep;
    };
    const sync::recordHandler handle = [&](const parser::JSONObject& rec) {
      const auto t = Clk::now();
      c.Handle(rec);
      handling += Clk::now() - t;
    };
    (void)sync::streamJSONLLinesFrom(*src, filter, handle, 0, c.Position.get());
    if (linesOnly) continue;
    const auto t = Clk::now();
    (void)c.Finish();
    finish += Clk::now() - t;
  }
  out.whole = ThreadCPUSeconds() - cpuStart;
  out.finish = std::chrono::duration<double>(finish).count();
  out.prefilter = std::chrono::duration<double>(pre).count();
  out.handling = std::chrono::duration<double>(handling).count();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool figures = argc > 1 && std::string_view(argv[1]) == "--figures";
  if (figures) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--figures] HOME [--max-mib N] [AGENT...]\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  std::printf("%-12s %6s %8s %11s %12s %11s %14s %12s %8s %9s\n", "agent", "files", "MiB", "MiB/s(cpu)",
              "MiB/s(wall)", "lines read", "lines decoded", "MiB decoded", "events", "peak MiB");
  std::vector<std::string> agents;
  int64_t maxBytes = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--max-mib" && i + 1 < argc) {
      maxBytes = std::atoll(argv[++i]) << 20;
    } else {
      agents.push_back(argv[i]);
    }
  }
  if (agents.empty()) agents = {"claude-code", "codex"};
  std::vector<std::string> stageRows;
  for (const auto& agent : agents) {
    auto files = sync::discoverTranscriptFileInfosWithOverrides(home, agent, Time{}, nullptr);
    int64_t bytes = 0;
    size_t kept = 0;
    for (; kept < files.size() && (maxBytes == 0 || bytes < maxBytes); ++kept) bytes += files[kept].Size;
    files.resize(kept);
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
    // The best of three passes of each kind.
    double lines = 1e300;
    stagePass pass{1e300, 0, 0, 0};
    for (int run = 0; run < 3; ++run) {
      lines = std::min(lines, StagePass(agent, files, ctx.get(), true).whole);
      const auto p = StagePass(agent, files, ctx.get(), false);
      if (p.whole < pass.whole) pass = p;
    }
    const double decode = pass.whole - lines - pass.prefilter - pass.handling - pass.finish;
    char row[256];
    std::snprintf(row, sizeof row, "%-12s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", agent.c_str(),
                  1000 * lines / mib, 1000 * pass.prefilter / mib, 1000 * decode / mib, 1000 * pass.handling / mib,
                  1000 * pass.finish / mib, 1000 * pass.whole / mib);
    stageRows.push_back(row);
  }
  std::printf("\nthread CPU ms per MiB, by stage\n%-12s %10s %10s %10s %10s %10s %10s\n", "agent", "lines",
              "prefilter", "decode", "handling", "finish", "whole");
  for (const auto& r : stageRows) std::printf("%s", r.c_str());
  return 0;
}
