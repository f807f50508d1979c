// Helpers shared by the held-session sources (and their tests); not part of the interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/event.h"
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

}  // namespace tl::policy::detail
