// What an engine is asked and answers when it picks the files that travel with a relay: the
// relay context of one analysis, the plan the engine writes into its free-form answer, and the
// reader that finds that plan again (fenced JSON blocks first, then the last balanced object or
// array). The reader is lenient about where the plan sits and strict about its shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tl::relay {

// The relay context of one analysis (the body of the automatic upload route as it stands).
struct relayAutoArtifactsRequest {
  std::string ShareID;                // "share_id": only the automatic upload uses it
  std::string SessionID;              // "session_id"
  std::vector<std::string> SessionIDs;  // "session_ids"
  std::string WorkspacePath;          // "workspace_path"
  std::vector<std::string> FilesTouched;  // "files_touched"
  std::string Stage;                  // "stage"
  std::string Title;                  // "title"
  std::string HandoffNote;            // "handoff_note"
  std::string ParentShareID;          // "parent_share_id": accepted, not used
  std::string Mode;                   // "mode": accepted, not used
  std::string Engine;                 // "engine"
  std::vector<std::string> AlreadyUploadedPaths;  // "already_uploaded_paths"
};
// Decodes a request body: absent or null members stay empty, a member of another kind fails.
Result<relayAutoArtifactsRequest> relayAutoArtifactsRequestFromJSON(const json::Value& v);

struct relayArtifactPlanItem {
  std::string Path;    // "path": absolute, or relative to the workspace or a candidate
  std::string Note;    // "note"
  std::string Reason;  // "reason", left out when empty; a second source of the note
};
struct relayArtifactPlan {
  std::string Summary;                          // "summary"
  std::vector<relayArtifactPlanItem> Artifacts;  // "artifacts"
};
json::Value ToJSON(const relayArtifactPlanItem& item);
json::Value ToJSON(const relayArtifactPlan& plan);

// The description of a relay stage key (trimmed, compared with its letter case) in the current
// language; an unknown key is given back trimmed.
std::string resolveRelayStageDescription(std::string_view stage);

// The plan found in an engine's answer, as the engine wrote it (no limits applied). Errors:
// "empty agent output", the JSON reader's error of the last candidate that failed, or "no valid
// JSON artifact plan found in agent output".
Result<relayArtifactPlan> parseRelayArtifactPlan(std::string_view output);
// The trimmed bodies of the ``` blocks whose info text is empty, "json" or "jsonc", in order.
std::vector<std::string> extractFencedJSONBlocks(std::string_view text);
// The last balanced block of the pair (open, close), double-quoted strings respected; empty
// when there is none. One pass over the text.
std::string extractLastBalancedJSON(std::string_view text, char open, char close);

}  // namespace tl::relay
