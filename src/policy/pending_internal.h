// Helpers shared by the held-session sources (and their tests); not part of the interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/event.h"
#include "platform/file_lock.h"
#include "policy/pending.h"

namespace tl::policy::detail {

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kEventsFile = "events.jsonl";

// The folder of one held session: "pending" in the (resolved) data home, then the lower-case
// hex SHA-256 of the trimmed session key.
std::string pendingSessionDir(const std::string& pending_dir, std::string_view session_key);
// meta.json of a session folder: read and decode errors returned as they are.
Result<PendingSession> readPendingMeta(const std::string& dir);

// Held events read from events.jsonl starting at a byte offset; `end` is where the next read
// starts. A missing file holds no events.
struct HeldEvents {
  std::vector<model::Event> events;
  size_t end = 0;
};
Result<HeldEvents> readPendingEvents(const std::string& dir, size_t offset = 0);

std::string derivePendingTitle(const model::Event& ev);

// Readable held events in events.jsonl text (what event_count counts).
int countHeldEvents(std::string_view data);

// Staging, marking and the claim of a resolution exclude each other per session through a lock
// file beside the session's folder (".<folder>.lock" in "pending"); each holds it for a few file
// operations. Waits a bounded time; a lock not had then is an error.
Result<platform::FileLock> lockSession(const std::string& dir);

// A resolution claims a session's folder by renaming it to ".<folder>.<unix ns>-<hex>.resolving"
// beside it, under the session lock. A claim older than kClaimAbandonAge (or of a name without
// a time) was left by a resolution that died: the next staging, listing or resolution of the
// session puts its events back.
inline constexpr auto kClaimAbandonAge = std::chrono::minutes(10);
std::string claimPath(const std::string& dir, Time now);
// Abandoned claims of the session `dir` are put back; the caller holds the session lock.
void recoverAbandonedClaims(const std::string& dir, Time now);
// Abandoned claims of every session in the pending folder, each under its session's lock.
void recoverAllAbandonedClaims(const std::string& pending_dir, Time now);
// Puts a claimed folder back as the session's held folder, under the session lock (the caller
// holds it). When staging has made a fresh folder meanwhile, the claimed events go before the
// fresh ones and the two records are merged (first creation, last question, true count). On
// failure the claim stays, to be recovered later.
Status restoreClaim(const std::string& claimed, const std::string& dir);

}  // namespace tl::policy::detail
