// The prompt that asks an engine which local files are the deliverables of a relay: the relay's
// stage, title and note, the sessions' latest turns, the candidate files, and the rules and the
// JSON shape of the answer, all in the current language.
#pragma once

#include <string>
#include <vector>

#include "relay/analysis_plan.h"
#include "relay/candidate.h"
#include "relay/snippets.h"

namespace tl::relay {

// The fixed closing block of the prompt: the selection rules and the answer's format.
std::string relayArtifactRulesBlock();

// `workspace` is the folder the analysis settled on, already cleaned; the candidates are the
// merged list, in its order.
std::string buildRelayArtifactAnalysisPrompt(const std::string& workspace, const std::vector<relayTurnSnippet>& snippets,
                                             const std::vector<LocalArtifactCandidate>& candidates,
                                             const relayAutoArtifactsRequest& req);

}  // namespace tl::relay
