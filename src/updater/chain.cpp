// Delta patch chains: the cheapest short chain of patches from the running build to the new
// one, and its application hop by hop with every intermediate build verified.
#include <algorithm>
#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "base/strings.h"
#include "delta/delta.h"
#include "platform/fs.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

// Hashes are compared as text throughout, so both sides must go through this first; otherwise a
// capital letter or a stray space in a manifest would count as a mismatch.
std::string norm(std::string_view h) { return str::ToLowerASCII(str::TrimSpace(h)); }

// An entry needs two different hashes, a known or empty format, some way to fetch it and a size
// that is not negative. A negative size would make a chain look cheaper than it is, and equal
// hashes would form a loop.
bool usable(const ManifestPatchEntry& p) {
  std::string from = norm(p.FromSHA256), to = norm(p.ToSHA256);
  std::string format = str::ToLowerASCII(str::TrimSpace(p.Format));
  return !from.empty() && !to.empty() && from != to && (format.empty() || format == "tld1") &&
         (!str::TrimSpace(p.URL).empty() || !str::TrimSpace(p.Filename).empty()) && p.Size >= 0;
}

ManifestPatchEntry normalised(ManifestPatchEntry p) {
  p.FromSHA256 = norm(p.FromSHA256);
  p.ToSHA256 = norm(p.ToSHA256);
  p.SHA256 = norm(p.SHA256);
  return p;
}

}  // namespace

// Held in a variable so that it can be swapped at run time. It is shared by the whole program, so
// whoever replaces it has to put the old one back.
std::function<Result<std::string>(std::string_view, std::string_view)> applyDeltaPatch =
    [](std::string_view oldFile, std::string_view patch) { return delta::Apply(oldFile, patch); };

std::string sha256HexBytes(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

std::string shortHexPrefix(std::string_view hash) {
  std::string_view t = str::TrimSpace(hash);
  return std::string(t.substr(0, std::min<size_t>(t.size(), 12)));
}

// Searches level by level, one hop further each time, so the fewest hops win and bytes decide only
// between chains of equal length. Finding no chain is no error: found stays false and reason says
// why.
chainSearch ResolvePatchChain(const std::vector<ManifestPatchEntry>& patches, std::string_view currentSHA,
                              std::string_view targetSHA, int64_t fullSize, int maxHops, double ratio) {
  chainSearch out;
  // Zero or less means "use the default" for both limits.
  if (maxHops < 1) maxHops = 8;
  if (ratio <= 0) ratio = 0.75;
  const std::string cur = norm(currentSHA), target = norm(targetSHA);
  if (cur.empty() || target.empty()) return {{}, false, "missing current or target sha256"};
  if (cur == target) return {{}, false, "current sha256 already matches target"};
  if (patches.empty()) return {{}, false, "no delta patches available"};

  // Maps each build's hash to the patches that start from it, keeping the order of the list, which
  // settles ties later.
  std::map<std::string, std::vector<ManifestPatchEntry>> graph;
  for (const auto& p : patches) {
    if (usable(p)) graph[norm(p.FromSHA256)].push_back(normalised(p));
  }
  if (!graph.contains(cur)) return {{}, false, "no matching patch chain from current sha256"};

  struct Reached {
    int64_t cost = 0;
    std::string from;
    ManifestPatchEntry via;
  };
  std::map<std::string, Reached> visited{{cur, {}}};
  std::vector<std::string> level{cur};
  bool found = false;
  while (!found) {
    std::vector<std::string> next;
    std::map<std::string, Reached> nextReached;
    for (const std::string& build : level) {
      auto it = graph.find(build);
      if (it == graph.end()) continue;
      const int64_t base = visited[build].cost;
      for (const auto& p : it->second) {
        // A build met on an earlier level was reached in fewer hops, so it is never replaced. This
        // also stops cycles from going round for ever.
        if (visited.contains(p.ToSHA256)) continue;
        int64_t cost = base + p.Size;
        auto seen = nextReached.find(p.ToSHA256);
        if (seen != nextReached.end()) {
          // Only a strictly lower cost replaces an earlier find, so the first listed wins a tie.
          // With a-b 150, b-z 150, a-c 100 and c-z 100, z is first reached through b at 300 and
          // then taken over through c at 200.
          if (cost < seen->second.cost) seen->second = {cost, build, p};
          continue;
        }
        nextReached[p.ToSHA256] = {cost, build, p};
        next.push_back(p.ToSHA256);
      }
    }
    // Recorded only once the whole level is done. Marking builds as visited inside the loop would
    // shut out a cheaper route from the same level.
    for (const auto& b : next) visited[b] = nextReached[b];
    if (nextReached.contains(target)) found = true;
    else if (next.empty()) return {{}, false, "no matching patch chain to target sha256"};
    level = std::move(next);
  }

  std::vector<ManifestPatchEntry> hops;
  // Each build remembers the one it was reached from, so the walk runs from the target back to the
  // start and the hops have to be reversed.
  for (std::string at = target; at != cur;) {
    const Reached& r = visited[at];
    hops.push_back(r.via);
    at = r.from;
  }
  std::reverse(hops.begin(), hops.end());
  // The chain found has the fewest hops possible, so if it is over the limit no other chain can
  // fit.
  if (static_cast<int>(hops.size()) > maxHops) {
    return {{}, false, fmt::format("patch chain requires {} hops (limit {})", hops.size(), maxHops)};
  }
  int64_t sum = 0;
  for (const auto& h : hops) sum += h.Size;
  // Reaching the limit is already too much: with a full size of 1000 and a ratio of 0.75, a sum of
  // 750 is refused and 749 passes. A full size below 1 counts as unknown and skips the test.
  if (fullSize >= 1 && sum >= static_cast<int64_t>(static_cast<double>(fullSize) * ratio)) {
    return {{}, false, fmt::format("patch chain size {} exceeds ratio limit against full size {}", sum, fullSize)};
  }
  out.found = true;
  out.plan = PatchChainPlan{std::move(hops), sum, target};
  return out;
}

// Holds each build in memory and uses the result of one hop as the base of the next. Nothing is
// written to destPath until every hash has matched. The result describes the rebuilt binary, not
// the bytes downloaded.
Result<downloadResult> ApplyPatchChain(const Context& ctx, HttpClientPtr client, std::string_view serverURL,
                                       const std::string& basePath, const std::string& destPath,
                                       const PatchChainPlan& plan, const ProgressFunc& progress) {
  if (plan.Hops.empty()) return Fail(Error("patch chain plan has no hops"));
  if (str::TrimSpace(basePath).empty()) return Fail(Error("base binary path is required"));
  if (str::TrimSpace(destPath).empty()) return Fail(Error("destination binary path is required"));
  if (!client) {
    platform::HttpClientOptions o;
    o.Timeout = std::chrono::minutes(5);
    client = std::make_shared<platform::HttpClient>(o);
  }
  auto base = platform::ReadFile(std::string(str::TrimSpace(basePath)));
  if (!base) return Fail(Wrap(base.error(), "read base binary {}", basePath));
  std::string current = std::move(*base);
  std::string curHash = sha256HexBytes(current);
  // Checked before anything is fetched, so a wrong base costs no download. Here and below an empty
  // expected hash skips the comparison.
  if (const std::string want = norm(plan.Hops.front().FromSHA256); !want.empty() && want != curHash) {
    return Fail(Errorf("base binary sha256 mismatch: got {}, want {}", shortHexPrefix(curHash), shortHexPrefix(want)));
  }
  int64_t total = plan.TotalSize;
  if (total < 1) {
    total = 0;
    for (const auto& h : plan.Hops) total += std::max<int64_t>(h.Size, 0);
  }
  const std::string destDir = platform::DirName(destPath);
  {
    std::error_code ec;
    std::filesystem::create_directories(destDir, ec);
    if (ec) return Fail(Errorf("create destination directory {}: {}", destDir, ec.message()));
  }
  auto tmpDir = createTempDir(destDir, ".tl-patches-");
  if (!tmpDir) return Fail(Wrap(tmpDir.error(), "create temporary patch directory"));
  // Removes the patch directory on every way out, including the early returns in the loop.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)platform::RemoveAll(dir); }
  } cleanup{*tmpDir};

  const std::string base_ = std::string(serverBase(serverURL));
  int64_t done = 0;
  const size_t n = plan.Hops.size();
  for (size_t i = 0; i < n; ++i) {
    const ManifestPatchEntry& hop = plan.Hops[i];
    if (auto e = ctx.Err()) return Fail(*e);
    if (const std::string want = norm(hop.FromSHA256); !want.empty() && want != curHash) {
      return Fail(Errorf("hop {} base sha256 mismatch: got {}, want {}", i, shortHexPrefix(curHash), shortHexPrefix(want)));
    }
    std::string ref(str::TrimSpace(hop.URL));
    // Leading slashes are dropped so that "/one.tlpatch" and "one.tlpatch" give the same address.
    if (ref.empty() && !str::TrimSpace(hop.Filename).empty()) {
      ref = "/downloads/patches/" + std::string(str::TrimLeft(str::TrimSpace(hop.Filename), "/"));
    }
    const std::string url = resolveManifestURL(base_, ref);
    if (url.empty()) return Fail(Errorf("patch hop {} missing download URL", i));
    const std::string hopFile = platform::JoinPath(*tmpDir, fmt::format("hop-{}.tlpatch", i));
    ProgressFunc hopProgress;
    if (progress) {
      // The hop's own percentage is ignored because the bar covers the whole chain.
      hopProgress = [&, i](int64_t got, int64_t hopTotal, int) {
        int64_t t = total;
        // When the plan has no sizes, the remaining hops are assumed to be as large as this one.
        // In hop 1 of 3, with 100 bytes done and a hop of 200, the total is 100 + 200 * 2 = 500,
        // so 50 bytes in gives 150 * 88 / 500 = 26.
        if (t < 1 && hopTotal > 0) t = done + hopTotal * static_cast<int64_t>(n - i);
        int pct = t > 0 ? static_cast<int>(std::min<int64_t>((done + got) * 88 / t, 88))
                        : static_cast<int>(static_cast<int64_t>(i) * 88 / static_cast<int64_t>(n));
        progress(done + got, t, pct);
      };
    }
    auto dl = downloadWithProgress(ctx, *client, url, hopFile, hop.Size, hopProgress);
    if (!dl) return Fail(Wrap(dl.error(), "download patch hop {}", i));
    if (dl->bytes == 0) return Fail(Errorf("downloaded patch hop {} is empty", i));
    if (const std::string want = norm(hop.SHA256); !want.empty() && want != dl->sha256) {
      return Fail(Errorf("patch hop {} sha256 mismatch: got {}, want {}", i, shortHexPrefix(dl->sha256), shortHexPrefix(want)));
    }
    // Counts the bytes that really arrived, so the next hop goes on from where this one ended even
    // if the listed size was off.
    done += dl->bytes;
    auto patch = platform::ReadFile(hopFile);
    (void)platform::RemoveFile(hopFile);
    if (!patch) return Fail(Wrap(patch.error(), "read downloaded patch hop {}", i));
    auto rebuilt = applyDeltaPatch(current, *patch);
    if (!rebuilt) return Fail(Wrap(rebuilt.error(), "apply patch hop {} ({}->{})", i, hop.FromVersion, hop.ToVersion));
    current = std::move(*rebuilt);
    curHash = sha256HexBytes(current);
    if (const std::string want = norm(hop.ToSHA256); !want.empty() && want != curHash) {
      return Fail(Errorf("reconstructed binary sha256 mismatch at hop {}: got {}, want {}", i, shortHexPrefix(curHash),
                         shortHexPrefix(want)));
    }
  }
  // Catches a plan whose hops are each consistent but end at another build than the one asked for.
  if (const std::string want = norm(plan.TargetSHA256); !want.empty() && want != curHash) {
    return Fail(Errorf("final reconstructed binary sha256 mismatch: got {}, want {}", shortHexPrefix(curHash),
                       shortHexPrefix(want)));
  }
  // The total is raised to the bytes received if the plan listed less, so the final report never
  // shows more done than there is.
  if (progress) progress(done, std::max(total, done), 88);

  auto tmp = createTempFile(destDir, ".tl-reconstructed-", 0600);
  if (!tmp) return Fail(Wrap(tmp.error(), "create reconstructed temp file in {}", destDir));
  // This file lies outside the patch directory, so Cleanup does not cover it and each failure from
  // here on has to remove it.
  auto fail = [&](const Error& e) {
    (void)platform::RemoveFile(*tmp);
    return Fail(e);
  };
  if (auto st = platform::WriteFile(*tmp, current, 0600); !st) return fail(Wrap(st.error(), "write reconstructed binary"));
  // The file becomes executable only after its whole content has been written.
  if (auto st = platform::Chmod(*tmp, 0755); !st) return fail(Wrap(st.error(), "chmod reconstructed binary"));
  if (auto st = replaceBinary(*tmp, destPath, "windows"); !st) {
    return fail(Wrap(st.error(), "install reconstructed binary {}", destPath));
  }
  return downloadResult{static_cast<int64_t>(current.size()), curHash};
}

}  // namespace tl::updater
