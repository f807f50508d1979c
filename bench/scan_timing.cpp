// The local session scan in one process, over a large synthetic home that bench/gen_agent_home.py
// writes outside the repository (not timed):
//
//   python3 bench/gen_agent_home.py /var/tmp/tl-bench-tree --size-mib 2500 --days 30 \
//       --end-date 2026-12-18 --summary-json /var/tmp/tl-bench-tree.summary.json
//   scan_timing /var/tmp/tl-bench-tree /var/tmp/tl-bench-tree.summary.json [RUNS]
//
// Five fresh processes (default) each run ScanLocalSessions for all five agents with a clock
// fixed at noon (UTC) of the summary's last day and the summary's number of days: a full scan
// with empty caches, then an unchanged re-scan in the same process. Reported per scan: wall and
// CPU time (user + system), peak resident memory, throughput over the bytes the scan reads and
// over the whole tree; for the re-scan the parsed-cache hits and misses, transcripts opened and
// sqlite3 runs. Sessions, turns and token totals are checked against the generator's per-file
// figures when its summary lists its files (a summary of totals alone leaves the check out).
// The floors, measured live: cat of the same files in one process and spread over the cores.
// bench/scan_compare.sh times the same scan through the desktop, beside the peer.
//
// It reports; it never fails a build. CI does not run it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "platform/fs.h"
#include "sync/scan.h"

namespace {

using namespace tl;
using Clk = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

double Seconds(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// The files the scan reads: discovery of the two agents the tree holds.
std::vector<sync::discoveredFile> ListedFiles(const std::string& tree, Time cutoff) {
  std::vector<sync::discoveredFile> out;
  for (const char* agent : {"claude-code", "codex"}) {
    for (auto& f : sync::discoverTranscriptFileInfosWithOverrides(tree, agent, cutoff, nullptr)) out.push_back(f);
  }
  return out;
}

int64_t Bytes(const std::vector<sync::discoveredFile>& files) {
  int64_t n = 0;
  for (const auto& f : files) n += f.Size;
  return n;
}

void Warm(const std::vector<sync::discoveredFile>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::FILE* fp = std::fopen(f.Path.c_str(), "rb");
    if (!fp) continue;
    while (std::fread(buf.data(), 1, buf.size(), fp) > 0) {
    }
    std::fclose(fp);
  }
}

// `ways` cat processes over the files, started together; (wall, CPU of the children).
std::pair<double, double> CatFloor(const std::vector<sync::discoveredFile>& files, size_t ways) {
  std::vector<std::vector<std::string>> parts(ways);
  for (size_t i = 0; i < files.size(); ++i) parts[i % ways].push_back(files[i].Path);
  const double cpu0 = CPUSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clk::now();
  std::vector<pid_t> pids;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>("cat")};
      for (const auto& p : part) argv.push_back(const_cast<char*>(p.c_str()));
      argv.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      execvp("cat", argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  return {Seconds(Clk::now() - t0), CPUSeconds(RUSAGE_CHILDREN) - cpu0};
}

int CountLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// One fresh process: full scan, then the unchanged re-scan. Prints one JSON line.
int Child(const std::string& tree, const std::string& counter, Time now, int days) {
  setenv("TZ", "UTC", 1);
  tzset();
  char dataTemplate[] = "/tmp/tl-scan-bench-XXXXXX";
  const std::string dataHome = mkdtemp(dataTemplate);
  sync::ScanOptions o;
  o.HomeDir = dataHome;
  o.UserHome = tree;
  o.Days = days;
  o.Now = [now] { return now; };

  json::Value out = json::Value::object();
  for (const char* phase : {"full", "rescan"}) {
    const int64_t opens0 = sync::transcriptOpenCount();
    const int sqlite0 = CountLines(counter);
    const double cpu0 = CPUSeconds(RUSAGE_SELF);
    const auto t0 = Clk::now();
    auto r = sync::ScanLocalSessions(o);
    const double wall = Seconds(Clk::now() - t0);
    const double cpu = CPUSeconds(RUSAGE_SELF) - cpu0;
    json::Value p = json::Value::object();
    p["wall"] = wall;
    p["cpu"] = cpu;
    p["rss"] = PeakRSSMiB();
    p["opens"] = sync::transcriptOpenCount() - opens0;
    p["sqlite"] = CountLines(counter) - sqlite0;
    if (r) {
      int64_t turns = 0, in = 0, outTok = 0, cr = 0, cc = 0, total = 0;
      std::map<std::string, int64_t> byAgentTurns, byAgentTotal;
      for (const auto& s : r->Sessions) {
        turns += s.TurnCount;
        in += s.Tokens.InputTokens;
        outTok += s.Tokens.OutputTokens;
        cr += s.Tokens.CacheReadTokens;
        cc += s.Tokens.CacheCreationTokens;
        total += s.Tokens.TotalTokens;
        byAgentTurns[s.AgentType] += s.TurnCount;
      }
      p["sessions"] = r->Total;
      p["by_agent"] = json::Value::object();
      for (const auto& [a, n] : r->ByAgent) p["by_agent"][a] = n;
      p["turns"] = turns;
      p["turns_by_agent"] = json::Value::object();
      for (const auto& [a, n] : byAgentTurns) p["turns_by_agent"][a] = n;
      p["tokens"] = {{"input", in}, {"output", outTok}, {"cache_read", cr}, {"cache_creation", cc}, {"total", total}};
      // Per-agent token sums for the check.
      json::Value per = json::Value::object();
      for (const auto& s : r->Sessions) {
        auto& a = per[s.AgentType];
        if (a.is_null()) a = {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_creation", 0}, {"total", 0}};
        a["input"] = a["input"].get<int64_t>() + s.Tokens.InputTokens;
        a["output"] = a["output"].get<int64_t>() + s.Tokens.OutputTokens;
        a["cache_read"] = a["cache_read"].get<int64_t>() + s.Tokens.CacheReadTokens;
        a["cache_creation"] = a["cache_creation"].get<int64_t>() + s.Tokens.CacheCreationTokens;
        a["total"] = a["total"].get<int64_t>() + s.Tokens.TotalTokens;
      }
      p["tokens_by_agent"] = per;
    } else {
      p["error"] = r.error().message();
    }
    out[phase] = p;
  }
  platform::RemoveAll(dataHome);
  std::printf("%s\n", json::Marshal(out).c_str());
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--child") {
    auto now = ParseRFC3339(argv[4]);
    return now ? Child(argv[2], argv[3], *now, std::atoi(argv[5])) : 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_timing TREE SUMMARY_JSON [RUNS]\n");
    return 2;
  }
  const std::string tree = platform::CleanPath(argv[1]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  auto summaryText = platform::ReadFile(argv[2]);
  auto summary = summaryText ? json::Parse(*summaryText) : Result<json::Value>(Fail(Error("unreadable summary")));
  if (!summary) {
    std::fprintf(stderr, "summary: %s\n", summary.error().message().c_str());
    return 2;
  }

  // The window the generator wrote: its days up to noon (UTC) of its last day.
  const std::string endDate = summary->value("end_date", std::string("2026-12-18"));
  const int days = summary->value("days", 30);
  const std::string nowText = endDate + "T12:00:00Z";
  const auto now = ParseRFC3339(nowText);
  if (!now || days <= 0) {
    std::fprintf(stderr, "summary: no usable end_date and days\n");
    return 2;
  }
  const Time cutoff = *ParseRFC3339(FormatRFC3339(*now - std::chrono::hours(24) * (days - 1)).substr(0, 10) +
                                    "T00:00:00Z");
  const auto listed = ListedFiles(tree, cutoff);
  const int64_t listedBytes = Bytes(listed);
  // Totals per agent ({"claude": n, "codex": n}) or, in an older summary, under "total".
  auto treeTotal = [&](const char* key) -> int64_t {
    if (summary->contains("total")) return (*summary)["total"].value(key, int64_t{0});
    int64_t n = 0;
    if (summary->contains(key) && (*summary)[key].is_object()) {
      for (const auto& [agent, v] : (*summary)[key].items()) n += v.get<int64_t>();
    }
    return n;
  };
  const int64_t treeBytes = treeTotal("bytes");
  const int64_t treeFiles = treeTotal("files");

  // The generator's figures for exactly the listed files.
  std::map<std::string, const json::Value*> byPath;
  // Per-file figures are there only when the summary lists its files; the shared generator's
  // summary has totals alone, and then the per-agent check below is left out.
  const bool perFile = summary->contains("files") && (*summary)["files"].is_array();
  if (perFile) {
    for (const auto& f : (*summary)["files"]) byPath[f["path"].get<std::string>()] = &f;
  }
  std::map<std::string, int64_t> want;
  int64_t missing = 0;
  for (const auto& f : listed) {
    if (!perFile) break;
    auto it = byPath.find(f.Path);
    if (it == byPath.end()) {
      ++missing;
      continue;
    }
    const auto& e = *it->second;
    const std::string kind = e["kind"];
    const std::string agent = kind == "codex" ? "codex" : "claude-code";
    want[agent + ".sessions"] += 1;
    want[agent + ".turns"] += e["turns"].get<int64_t>();
    for (const auto& [k, v] : e["tokens"].items()) want[agent + "." + k] += v.get<int64_t>();
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("scan_timing: %u cores; tree %lld files, %.1f MiB; discovery lists %zu files, %.1f MiB (skips %.1f MiB"
              " in %lld files: sub-agent files and files above 50 MiB)%s\n",
              cores, (long long)treeFiles, treeBytes / kMiB, listed.size(), listedBytes / kMiB,
              (treeBytes - listedBytes) / kMiB, (long long)(treeFiles - (int64_t)listed.size()),
              missing ? " (some listed files unknown to the summary!)" : "");

  std::fflush(stdout);  // the forks below must not repeat what is buffered
  Warm(listed);
  auto [cat1, cat1cpu] = CatFloor(listed, 1);
  auto [catN, catNcpu] = CatFloor(listed, cores);
  std::printf("floor: cat in one process %.3f s (%.0f MiB/s, %.2f CPU-s); %u-way cat %.3f s (%.0f MiB/s, %.2f CPU-s)\n",
              cat1, listedBytes / kMiB / cat1, cat1cpu, cores, catN, listedBytes / kMiB / catN, catNcpu);

  // A sqlite3 on PATH that counts its runs and hands over to the real one, if any.
  char binTemplate[] = "/tmp/tl-scan-bench-bin-XXXXXX";
  const std::string bin = mkdtemp(binTemplate);
  const std::string counter = bin + "/runs";
  {
    std::string real;
    if (std::FILE* p = popen("command -v sqlite3", "r")) {
      char buf[4096];
      if (std::fgets(buf, sizeof buf, p)) real = std::string(buf, strcspn(buf, "\n"));
      pclose(p);
    }
    std::ofstream s(bin + "/sqlite3");
    s << "#!/bin/sh\necho run >> '" << counter << "'\n"
      << (real.empty() ? "exit 1\n" : "exec '" + real + "' \"$@\"\n");
  }
  chmod((bin + "/sqlite3").c_str(), 0755);
  std::ofstream(counter).close();
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);

  std::vector<json::Value> results;
  for (int i = 0; i < runs; ++i) {
    std::fflush(stdout);
    const std::string cmd = std::string("'") + argv[0] + "' --child '" + tree + "' '" + counter + "' " + nowText + " " +
                            std::to_string(days);
    std::FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[65536];
    while (p && std::fgets(buf, sizeof buf, p)) text += buf;
    if (p) pclose(p);
    auto v = json::Parse(text);
    if (!v) {
      std::fprintf(stderr, "run %d: no result: %s\n", i, text.c_str());
      continue;
    }
    results.push_back(*v);
  }
  platform::RemoveAll(bin);
  if (results.empty()) return 1;

  for (const char* phase : {"full", "rescan"}) {
    std::vector<double> wall, cpu, rss, opens, sqlite;
    for (const auto& r : results) {
      wall.push_back(r[phase]["wall"].get<double>());
      cpu.push_back(r[phase]["cpu"].get<double>());
      rss.push_back(r[phase]["rss"].get<double>());
      opens.push_back(r[phase]["opens"].get<double>());
      sqlite.push_back(r[phase]["sqlite"].get<double>());
    }
    const double w = Median(wall);
    std::printf("%s scan (%zu processes): wall median %.3f s [%.3f..%.3f], CPU %.2f s [%.2f..%.2f], peak RSS %.0f MiB"
                " [%.0f..%.0f]; %.2f GiB/s of the files read, %.2f GiB/s of the tree; %.0f transcripts opened, %.0f "
                "sqlite3 runs\n",
                phase, results.size(), w, *std::min_element(wall.begin(), wall.end()),
                *std::max_element(wall.begin(), wall.end()), Median(cpu), *std::min_element(cpu.begin(), cpu.end()),
                *std::max_element(cpu.begin(), cpu.end()), Median(rss), *std::min_element(rss.begin(), rss.end()),
                *std::max_element(rss.begin(), rss.end()), listedBytes / kGiB / w, treeBytes / kGiB / w,
                Median(opens), Median(sqlite));
    if (std::string(phase) == "full") {
      std::printf("  ratio to the floors: %.2fx one-process cat, %.2fx %u-way cat\n", w / cat1, w / catN, cores);
    } else {
      const double misses = Median(opens);
      std::printf("  scanned-transcript cache: %.0f hits, %.0f misses of %zu listed files (its budget: %zu MiB)\n",
                  double(listed.size()) - misses, misses, listed.size(), sync::kScanCacheBudgetBytes >> 20);
    }
  }

  // The check: a fast wrong scan counts for nothing.
  const auto& full = results.front()["full"];
  if (full.contains("error")) {
    std::printf("check: scan failed: %s\n", full["error"].get<std::string>().c_str());
    return 0;
  }
  auto agentGot = [&](const std::string& agent, const std::string& what) -> int64_t {
    if (what == "sessions") return full["by_agent"].value(agent, int64_t{0});
    if (what == "turns") return full["turns_by_agent"].value(agent, int64_t{0});
    if (!full["tokens_by_agent"].contains(agent)) return 0;
    return full["tokens_by_agent"][agent].value(what, int64_t{0});
  };
  struct check {
    std::string label, agent, got, want;
  };
  const std::vector<check> checks = {
      {"claude-code sessions", "claude-code", "sessions", "claude-code.sessions"},
      {"claude-code turns", "claude-code", "turns", "claude-code.turns"},
      {"claude-code input tokens", "claude-code", "input", "claude-code.input_tokens"},
      {"claude-code output tokens", "claude-code", "output", "claude-code.output_tokens"},
      {"claude-code cache read tokens", "claude-code", "cache_read", "claude-code.cache_read_input_tokens"},
      {"claude-code cache creation tokens", "claude-code", "cache_creation", "claude-code.cache_creation_input_tokens"},
      {"codex sessions", "codex", "sessions", "codex.sessions"},
      {"codex turns", "codex", "turns", "codex.turns"},
      {"codex output tokens", "codex", "output", "codex.output_tokens"},
      {"codex total tokens", "codex", "total", "codex.total_tokens"},
  };
  int bad = 0;
  if (!perFile) std::printf("check: the summary lists no files; the per-agent figures are not checked\n");
  for (const auto& c : checks) {
    if (!perFile) break;
    const int64_t got = agentGot(c.agent, c.got);
    const int64_t exp = want[c.want];
    if (got != exp) ++bad;
    std::printf("check %-36s got %14lld want %14lld %s\n", c.label.c_str(), (long long)got, (long long)exp,
                got == exp ? "ok" : "MISMATCH");
  }
  if (perFile) std::printf("check: %s\n", bad ? "MISMATCHES above" : "all figures match the generator");
  std::printf("goals, and the peer beside the same scan: bench/scan_compare.sh\n");
  return 0;
}
