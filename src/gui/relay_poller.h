// The received-relay poller: while the desktop runs, one task lists the relays colleagues sent
// to the signed-in user and raises one notification and one "relay_received" event per pass
// for those seen for the first time that still wait for an answer. The relays already there
// when the poller first reaches a server (or an account) are only remembered.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tl::gui {

using relayNotifyFunc = std::function<void(const std::string& title, const std::string& subtitle,
                                           const std::string& body, const std::string& tab,
                                           const std::map<std::string, std::string>& extras)>;

// Owned by the poller's one task; never shared, so no lock.
struct relayPollState {
  bool initialized = false;   // a listing of the current scope has seeded `seen`
  std::string scopeKey;       // server address (no trailing "/") "|" API key, both trimmed
  std::set<std::string> seen;  // trimmed ids of every received relay known in this scope
  relayNotifyFunc notifyFn;
};

// The scope of the known ids: another server or another key starts over.
std::string relayPollScopeKey(std::string_view serverURL, std::string_view apiKey);

// The pacing of the poller: the first pass after FirstPassDelay (at once on the desktop), then
// one per Interval; each listing bounded by ListTimeout. Tests shorten them, and the servers of
// the package's test fixture put the first pass out of reach, so that no stray listing reaches
// the fake reporting servers of unrelated tests.
struct relayPollerTiming {
  std::chrono::milliseconds Interval{20000};
  std::chrono::milliseconds ListTimeout{8000};
  std::chrono::milliseconds FirstPassDelay{0};
};

inline constexpr int kRelayNotifyBodyLimit = 80;
inline constexpr int kRelayPollListLimit = 50;

}  // namespace tl::gui
