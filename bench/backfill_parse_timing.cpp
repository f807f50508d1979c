// The backfill consumers' parse throughput on one task, per agent, over a synthetic agent home
// (the shared generator writes one: gen_tree.py HOME --claude-mb 200 --codex-mb 50 --days 30
// --end-date 2026-12-18). The page cache is warmed first; then every discovered transcript of
// the agent is parsed in turn on this thread, three times, and the best run is reported: MiB/s
// of thread CPU time and of wall time, lines (and MiB) decoded against lines read, events and
// the peak resident memory so far. A second table splits the thread CPU time per MiB among the
// stages of the byte work (best of three runs each): reading and splitting the lines (timed
// alone), the consumer's prefilter and the decode of the lines it keeps (each timed as the cost
// of doing it a second time, so with the bytes already in the processor's cache: a floor), and
// the rest of the whole parse (the consumer's handling, the finish).
//
//   backfill_parse_timing HOME [--max-mib N] [AGENT...]   (default: claude-code codex)
//
// --max-mib takes the agent's transcripts in discovery order up to about N MiB.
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

// Thread CPU seconds, best of three, of streaming every file through its consumer (no finish):
// with `mode` 0 every line is dropped before the prefilter (the lines alone), 1 as the scan
// does, 2 with the prefilter run twice per line, 3 with each kept line decoded twice. A
// stage's cost is the difference its second run makes.
double StageSeconds(const std::string& agent, const std::vector<sync::discoveredFile>& files,
                    sync::scanParseContext* ctx, int mode) {
  config::Config cfg;
  parser::JSONDoc again;
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const double cpuStart = ThreadCPUSeconds();
    for (const auto& f : files) {
      auto c = ConsumerOf(agent, f, ctx, cfg);
      auto src = parser::openFileSource(f.Path);
      if (!src) continue;
      const auto pre = c.Prefilter;
      const sync::linePrefilter filter = [&](std::string_view line) {
        if (mode == 0) return false;
        if (!pre) return true;
        if (mode == 2) (void)pre(line);
        return pre(line);
      };
      const auto* at = c.Position.get();
      const sync::recordHandler handle = [&](const parser::JSONObject& rec) {
        if (mode == 3 && at) (void)again.ParseObject(at->Text, true);
        c.Handle(rec);
      };
      (void)sync::streamJSONLLinesFrom(*src, filter, handle, 0, c.Position.get());
    }
    best = std::min(best, ThreadCPUSeconds() - cpuStart);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOME [AGENT...]\n", argv[0]);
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
      for (const auto& f : files) {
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
    double t[4];
    for (int mode = 0; mode < 4; ++mode) t[mode] = StageSeconds(agent, files, ctx.get(), mode);
    const double lines = t[0], prefilter = t[2] - t[1], decode = t[3] - t[1];
    char row[256];
    std::snprintf(row, sizeof row, "%-12s %10.2f %10.2f %10.2f %10.2f %10.2f\n", agent.c_str(), 1000 * lines / mib,
                  1000 * prefilter / mib, 1000 * decode / mib, 1000 * (best - lines - prefilter - decode) / mib,
                  1000 * best / mib);
    stageRows.push_back(row);
  }
  std::printf("\nthread CPU ms per MiB, by stage\n%-12s %10s %10s %10s %10s %10s\n", "agent", "lines", "prefilter",
              "decode", "the rest", "whole");
  for (const auto& r : stageRows) std::printf("%s", r.c_str());
  return 0;
}
