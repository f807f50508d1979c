// The backfill consumers' prefilters alone, over the lines of a synthetic agent home held in
// memory (no file reads): each consumer first handles a file's opening lines, as a scan does,
// so that it knows the session's id and folder; then its prefilter is timed over every line of
// the file, file by file, each file's lines once untimed first: in a scan the prefilter reads a
// line right after it was copied into the read buffer, from the processor's cache. Reported per
// agent: the best of RUNS passes (thread CPU time) per MiB of lines and the share of lines kept.
//
//   prefilter_timing HOME [--max-mib N] [--runs N] [AGENT...]   (default: claude-code codex)
//
// Best-of-many CPU times hold up on a machine shared with other work, where a whole scan's
// figures move by a tenth. It reports; it never fails a build.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "parser/lines.h"
#include "sync/sync.h"

namespace {

using namespace tl;

double ThreadCPUSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct fileLines {
  std::string path;
  Time modTime;
  std::vector<std::string> lines;
};

sync::historyConsumer ConsumerOf(const std::string& agent, const fileLines& f, const config::Config& cfg) {
  if (agent == "claude-code") return sync::newClaudeHistoryConsumer(f.path, Time{}, f.modTime, nullptr, cfg);
  return sync::newCodexHistoryConsumer(f.path, Time{}, f.modTime, nullptr, cfg, nullptr);
}

// A consumer that has handled the file's first lines.
sync::historyConsumer Primed(const std::string& agent, const fileLines& f, const config::Config& cfg) {
  auto c = ConsumerOf(agent, f, cfg);
  std::string head;
  for (size_t i = 0; i < f.lines.size() && i < 3; ++i) head += f.lines[i] + "\n";
  size_t at = 0;
  parser::ByteSource src = [&](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min(cap, head.size() - at);
    std::copy_n(head.data() + at, n, buf);
    at += n;
    return n;
  };
  (void)sync::streamJSONLLinesFrom(src, c.Prefilter, c.Handle, 0, c.Position.get());
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOME [--max-mib N] [--runs N] [AGENT...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> agents;
  int64_t maxBytes = 200 << 20;
  int runs = 30;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-mib" && i + 1 < argc) {
      maxBytes = std::atoll(argv[++i]) << 20;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      agents.push_back(a);
    }
  }
  if (agents.empty()) agents = {"claude-code", "codex"};
  std::printf("%-12s %6s %9s %10s %12s %10s\n", "agent", "files", "MiB", "lines", "ms per MiB", "kept");
  for (const auto& agent : agents) {
    std::vector<fileLines> files;
    int64_t bytes = 0;
    for (const auto& d : sync::discoverTranscriptFileInfosWithOverrides(argv[1], agent, Time{}, nullptr)) {
      if (maxBytes > 0 && bytes >= maxBytes) break;
      auto src = parser::openFileSource(d.Path);
      if (!src) continue;
      fileLines f{d.Path, d.ModTime, {}};
      (void)parser::forEachLine(*src, 128 << 10, 64 << 20, [&](const parser::LineView& v) {
        if (v.Overlong || v.Text.empty()) return;
        f.lines.emplace_back(v.Text);
        bytes += int64_t(v.Text.size());
      });
      files.push_back(std::move(f));
    }
    if (files.empty()) continue;
    const config::Config cfg;
    std::vector<sync::historyConsumer> consumers;
    size_t lines = 0;
    for (const auto& f : files) {
      consumers.push_back(Primed(agent, f, cfg));
      lines += f.lines.size();
    }
    double best = 1e300;
    size_t kept = 0;
    for (int r = 0; r < runs; ++r) {
      kept = 0;
      double spent = 0;
      for (size_t i = 0; i < files.size(); ++i) {
        const auto& pre = consumers[i].Prefilter;
        if (!pre) continue;
        for (const auto& l : files[i].lines) (void)pre(l);
        const double start = ThreadCPUSeconds();
        for (const auto& l : files[i].lines) kept += pre(l) ? 1 : 0;
        spent += ThreadCPUSeconds() - start;
      }
      best = std::min(best, spent);
    }
    const double mib = double(bytes) / double(1 << 20);
    std::printf("%-12s %6zu %9.1f %10zu %12.3f %9.1f%%\n", agent.c_str(), files.size(), mib, lines, 1000 * best / mib,
                100.0 * double(kept) / double(std::max<size_t>(lines, 1)));
  }
  return 0;
}
