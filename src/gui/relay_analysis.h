// The engine-assisted choice of a relay's files and the job that attaches them unattended: the
// records the analysis gives, and the pieces of its pipeline the two jobs share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assistant/engines.h"
#include "assistant/mcp.h"
#include "assistant/store.h"
#include "assistant/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "gui/assistant_manager.h"
#include "relay/analysis_plan.h"
#include "relay/candidate.h"

namespace tl::gui {

inline constexpr size_t kMaxRecommendedArtifacts = 10;
inline constexpr auto kRelayAnalysisDeadline = std::chrono::seconds(180);

// One recommended file; the first nine keys are those of a candidate, so the page merges it
// into its list by path.
struct relayAnalyzedArtifact {
  std::string Path;
  std::string Name;
  std::string RelPath;
  int64_t Size = 0;
  std::string MimeType;
  std::string Source;
  std::string SourceLabel;
  std::string ModTime;
  bool TooLarge = false;
  std::string Note;
  bool AIRecommended = true;
};
json::Value ToJSON(const relayAnalyzedArtifact& a);

struct relayAutoSkippedArtifact {
  std::string Path;
  std::string Reason;
};
json::Value ToJSON(const relayAutoSkippedArtifact& s);

// Exactly one outcome holds: aborted; sign-in required (Auth.Required, Err its reason); failed
// (Err); done (the lists, possibly empty).
struct relayArtifactAnalysisResult {
  relay::relayArtifactPlan Plan;
  std::vector<relayAnalyzedArtifact> Recommended;
  std::vector<relayAutoSkippedArtifact> Skipped;
  assistant::AuthRequirement Auth;
  bool Aborted = false;
  std::optional<Error> Err;
  // The candidates the plan was checked against (the merged list); the unattended upload takes
  // only files among them.
  std::vector<relay::LocalArtifactCandidate> Candidates;
  // The real local folders an accepted file must lie in (discovery's LocalRoots).
  std::vector<std::string> LocalRoots;
};

struct relayAutoUploadedArtifact {
  std::string ArtifactID;  // left out when empty
  std::string Name;
  std::string Path;
  std::string RelPath;  // left out when empty
  std::string Note;     // left out when empty
  int64_t Size = 0;
};
json::Value ToJSON(const relayAutoUploadedArtifact& u);

// The body of the analysis route.
struct relayAnalyzeArtifactsRequest {
  std::string SessionID;
  std::vector<std::string> SessionIDs;
  std::string WorkspacePath;
  std::vector<std::string> FilesTouched;
  std::string Stage, Title, HandoffNote, Mode, Engine;
};

// Reports one phase of an analysis: the phase, its message in the current language and extra
// values merged into the event after its fixed keys (an object, or null for none).
using relayAnalysisProgressFunc =
    std::function<void(const std::string& phase, const std::string& message, const json::Value& extra)>;

// What both relay routes start a job with.
struct relayAnalyzeEngineChoice {
  config::Config Config;
  assistant::MCPConfig MCP;
  assistant::AssistantSettings Settings;
  assistant::EngineInfo Engine;
  std::optional<engineNotInstalledError> Err;
};

struct relayAnalysisRun {
  std::string ID;
  Context Ctx = Context::Background();
  Context::CancelFunc Cancel;
};

// The engine of an analysis: the requested one (never replaced by another), else the configured
// relay engine or default engine when available, else the first available engine with its hook
// installed, else the first available one.
relayAnalyzeEngineChoice chooseRelayAnalyzeEngine(const std::vector<assistant::EngineInfo>& engines,
                                                  const assistant::AssistantSettings& settings,
                                                  std::string_view requested);

// Accepts the plan's items in order: the path check, the already-attached and duplicate tests,
// the limit of 10, the note; candidates keep their facts and source. A file whose real path lies
// outside the result's LocalRoots is refused. With `candidatesOnly` a file that is not among the
// candidates is refused.
void acceptRelayArtifactPlanItems(relayArtifactAnalysisResult& result, const relay::relayAutoArtifactsRequest& req,
                                  const std::string& workspace, const std::string& dataHome,
                                  const std::string& engineName, bool candidatesOnly);

// "不在本轮候选文件中，请手动选择" / "Not among the discovered candidates; attach it by hand".
std::string notAmongCandidatesMessage();
// "不在本地工作区内，请手动选择" / "Outside every local workspace; attach it by hand".
std::string outsideLocalWorkspaceMessage();

}  // namespace tl::gui
