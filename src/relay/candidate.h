#pragma once
// One local file offered as an attachment of a relay, whichever way it was found (a session's
// artifact folder, a touched file, a recent workspace deliverable, or named by an engine).

#include <cstdint>
#include <string>

#include "base/json.h"

namespace tl::relay {

// Files above this size are offered but cannot be uploaded.
inline constexpr int64_t kMaxArtifactBytes = 52428800;  // 50 MiB

struct LocalArtifactCandidate {
  std::string Path;      // absolute, cleaned; the identity of a candidate
  std::string Name;      // base name
  std::string RelPath;   // relative to the folder it was found under, "/" separators
  int64_t Size = 0;
  std::string MimeType;
  std::string Source;       // "session_artifact", "touched_file", "workspace_recent", "agent_discovered"
  std::string SourceLabel;  // the source's label in the current language
  std::string ModTime;      // UTC, RFC 3339 with seconds and "Z"
  bool TooLarge = false;
  int64_t ModTimeNanos = 0;  // for ordering; never serialised
};

inline json::Value ToJSON(const LocalArtifactCandidate& c) {
  json::Value v = json::Value::object();
  v["path"] = c.Path;
  v["name"] = c.Name;
  v["rel_path"] = c.RelPath;
  v["size"] = c.Size;
  v["mime_type"] = c.MimeType;
  v["source"] = c.Source;
  v["source_label"] = c.SourceLabel;
  v["mod_time"] = c.ModTime;
  v["too_large"] = c.TooLarge;
  return v;
}

}  // namespace tl::relay
