// Short excerpts of the relayed sessions' latest turns (what was asked, what was done), which
// tell the engine choosing a relay's files what the work was about: from the reporting server
// when it has the sessions, else from the local session scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "config/config.h"
#include "remote/remote.h"
#include "sync/scan.h"

namespace tl::relay {

inline constexpr size_t kMaxTurnSnippets = 18;
inline constexpr size_t kSnippetPromptRunes = 240;
inline constexpr size_t kSnippetSummaryRunes = 320;

struct relayTurnSnippet {
  std::string SessionID;
  std::string Prompt;   // at most 240 code points plus "…"
  std::string Summary;  // at most 320 code points plus "…"
};

// The trimmed single id first (when not blank), then the trimmed, non-blank ids of the list,
// each once, in order of first appearance.
std::vector<std::string> collectUniqueSessionIDs(std::string_view sessionID, const std::vector<std::string>& sessionIDs);

// The text cut to its first `maxRunes` code points, "…" appended when cut.
std::string truncateRunes(std::string_view text, size_t maxRunes);

// The last 12 events of each of the first 3 sessions the server knows (4 s per session); none
// without a client. At most 18.
std::vector<relayTurnSnippet> fetchSessionTurnSnippets(const Context& ctx, const remote::Client* client,
                                                       const std::vector<std::string>& sessionIDs);
// The last 12 turns of up to 3 matching local sessions (their preview, else the session's first
// prompt and latest summary). At most 18. `scan` runs the local scan (null: ScanLocalSessions),
// so the server's shared scan and its caches serve it.
std::vector<relayTurnSnippet> collectLocalSessionTurnSnippets(
    const Context& ctx, const std::string& dataHome, const std::string& userHome, const Clock& now,
    const config::Config& cfg, const std::vector<std::string>& sessionIDs,
    const std::function<Result<sync::ScanResult>(const sync::ScanOptions&)>& scan = nullptr);

}  // namespace tl::relay
