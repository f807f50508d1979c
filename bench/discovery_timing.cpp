// The transcript discovery of an unchanged home, in one process:
//
//   discovery_timing HOME [ROUNDS] [GAP_MS] [watch]
//
// Lists Claude Code's and Codex's transcripts of HOME side by side, as a scan does (a cut-off of
// 60 days before now), once with nothing kept and then ROUNDS more times (default 40) with the
// folder listings the first walk kept, waiting GAP_MS (default 0) before each walkRound. Reported:
// the first walk, and the median and smallest of the kept rounds, per agent and together.
// "watch": the walks watch the folders they keep, as the desktop's do.
// It reports; it never fails a build. CI does not run it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "sync/scan.h"
#include "sync/sync.h"

namespace {

using Clk = std::chrono::steady_clock;

double Ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct walkRound {
  double claude = 0, codex = 0, both = 0;
  size_t files = 0;
};

walkRound Once(const std::string& home, tl::Time cutoff) {
  walkRound r;
  const auto t0 = Clk::now();
  auto codex = std::async(std::launch::async, [&] {
    auto files = tl::sync::discoverTranscriptFileInfosWithOverrides(home, "codex", cutoff, nullptr);
    return std::make_pair(files.size(), Ms(Clk::now() - t0));
  });
  auto claude = tl::sync::discoverTranscriptFileInfosWithOverrides(home, "claude-code", cutoff, nullptr);
  r.claude = Ms(Clk::now() - t0);
  auto [n, ms] = codex.get();
  r.codex = ms;
  r.both = Ms(Clk::now() - t0);
  r.files = claude.size() + n;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOME [ROUNDS] [GAP_MS]\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  const int gapMs = argc > 3 ? std::atoi(argv[3]) : 0;
  const bool watch = argc > 4 && std::string(argv[4]) == "watch";
  tl::sync::WatchFolderChanges(watch);
  const tl::Time cutoff = tl::Now() - std::chrono::hours(24 * 60);
  const walkRound first = Once(home, cutoff);
  std::printf("first walk: %zu files, claude-code %.2f ms, codex %.2f ms, both %.2f ms\n", first.files,
              first.claude, first.codex, first.both);
  std::vector<double> claude, codex, both;
  for (int i = 0; i < rounds; ++i) {
    if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    const walkRound r = Once(home, cutoff);
    claude.push_back(r.claude);
    codex.push_back(r.codex);
    both.push_back(r.both);
  }
  auto lo = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); };
  std::printf("kept%s, %d rounds (gap %d ms): claude-code median %.2f ms (min %.2f), codex %.2f (%.2f), both %.2f (%.2f)\n",
              watch ? " and watched" : "", rounds, gapMs, Median(claude), lo(claude), Median(codex), lo(codex), Median(both), lo(both));
  return 0;
}
