/*
 * Gathers prompt and summary excerpts for a list of session ids along two routes: one asks the
 * remote client for a session's events, the other runs a local scan and previews the sessions that
 * match. Both keep the tail of a session's turns, append through cutTurn and stop at
 * kMaxTurnSnippets. A failed request, scan or preview gives fewer snippets, not an error.
 */
#include "relay/snippets.h"

#include <set>

#include "base/strings.h"

namespace tl::relay {
namespace {

constexpr size_t kSnippetSessions = 3;
constexpr size_t kSnippetTurns = 12;
constexpr auto kDetailTimeout = std::chrono::seconds(4);
constexpr int kLocalScanDays = 3650;

// One turn's snippet by the shared cutting rule; false when the turn has neither text.
bool cutTurn(const std::string& sessionID, std::string_view prompt, std::string_view workSummary,
             std::string_view responseSummary, std::vector<relayTurnSnippet>& out) {
  relayTurnSnippet s;
  s.SessionID = sessionID;
  s.Prompt = truncateRunes(str::TrimSpace(prompt), kSnippetPromptRunes);
  std::string_view summary = str::TrimSpace(workSummary);
  if (summary.empty()) summary = str::TrimSpace(responseSummary);
  s.Summary = truncateRunes(summary, kSnippetSummaryRunes);
  // Tested after trimming, so a turn of blanks adds nothing and takes no place under the cap.
  if (s.Prompt.empty() && s.Summary.empty()) return false;
  out.push_back(std::move(s));
  return true;
}

}  // namespace

std::vector<std::string> collectUniqueSessionIDs(std::string_view sessionID, const std::vector<std::string>& sessionIDs) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view id) {
    id = str::TrimSpace(id);
    if (id.empty() || seen.contains(id)) return;
    seen.emplace(id);
    out.emplace_back(id);
  };
  add(sessionID);
  for (const auto& id : sessionIDs) add(id);
  return out;
}

// Length is counted in code points, so a cut never splits a multi-byte character; the mark comes
// on top, making a cut text maxRunes + 1 code points long.
std::string truncateRunes(std::string_view text, size_t maxRunes) {
  if (str::RuneCount(text) <= maxRunes) return std::string(text);
  return std::string(str::FirstRunes(text, maxRunes)) + "…";
}

std::vector<relayTurnSnippet> fetchSessionTurnSnippets(const Context& ctx, const remote::Client* client,
                                                       const std::vector<std::string>& sessionIDs) {
  std::vector<relayTurnSnippet> out;
  if (!client || sessionIDs.empty()) return out;
  // The position in the list is what counts: an id whose request fails still uses up one of the
  // three places.
  for (size_t i = 0; i < sessionIDs.size() && i < kSnippetSessions; ++i) {
    if (ctx.Done() || out.size() >= kMaxTurnSnippets) break;
    // Each session gets a deadline of its own under the caller's context, so a slow one does not
    // eat the time of the next.
    auto [dctx, cancel] = Context::WithTimeout(ctx, kDetailTimeout);
    auto detail = client->GetSessionDetail(dctx, sessionIDs[i], int64_t(kSnippetTurns));
    cancel();
    if (!detail) continue;
    const auto& events = detail->Events;
    // Keeps the tail even if the reply holds more than was asked for: with 31 events, from is 19
    // and the first 19 are passed over.
    size_t from = events.size() > kSnippetTurns ? events.size() - kSnippetTurns : 0;
    for (size_t k = from; k < events.size() && out.size() < kMaxTurnSnippets; ++k) {
      const auto& ev = events[k];
      cutTurn(sessionIDs[i], ev.Prompt, ev.WorkSummary, ev.ResponseSummary, out);
    }
  }
  return out;
}

std::vector<relayTurnSnippet> collectLocalSessionTurnSnippets(
    const Context& ctx, const std::string& dataHome, const std::string& userHome, const Clock& now,
    const config::Config& cfg, const std::vector<std::string>& sessionIDs,
    const std::function<Result<sync::ScanResult>(const sync::ScanOptions&)>& scanFn) {
  std::vector<relayTurnSnippet> out;
  if (sessionIDs.empty() || ctx.Done()) return out;
  std::set<std::string, std::less<>> wanted;
  for (const auto& id : sessionIDs) {
    if (auto t = str::TrimSpace(id); !t.empty()) wanted.emplace(t);
  }
  // Only blank ids were given, so the scan is not run at all.
  if (wanted.empty()) return out;

  sync::ScanOptions opts;
  opts.HomeDir = dataHome;
  opts.UserHome = userHome;
  opts.Config = cfg;
  opts.Days = kLocalScanDays;
  opts.Now = now;
  auto scan = scanFn ? scanFn(opts) : sync::ScanLocalSessions(opts);
  if (!scan) return out;

  size_t matched = 0;
  for (const auto& session : scan->Sessions) {
    if (ctx.Done()) break;
    if (!wanted.contains(session.SessionID)) continue;
    // Sessions are taken in the order of the scan, not of the ids; the fourth match ends the loop.
    if (++matched > kSnippetSessions || out.size() >= kMaxTurnSnippets) break;
    size_t before = out.size();
    if (auto preview = sync::PreviewLocalSession(session.SessionKey, std::nullopt, opts)) {
      const auto& turns = preview->Turns;
      size_t from = turns.size() > kSnippetTurns ? turns.size() - kSnippetTurns : 0;
      for (size_t k = from; k < turns.size() && out.size() < kMaxTurnSnippets; ++k) {
        cutTurn(session.SessionID, turns[k].Prompt, turns[k].WorkSummary, turns[k].ResponseSummary, out);
      }
    }
    // Reached when the preview failed or all its turns were blank; the size comparison covers both
    // cases.
    if (out.size() == before) cutTurn(session.SessionID, session.FirstPrompt, session.LatestSummary, "", out);
  }
  return out;
}

}  // namespace tl::relay
