// The recent deliverables of a workspace (documents, images, diagrams, data files, archives
// changed in the last 14 days near the top of the folder) merged with the discovered candidates
// into the one ordered list an engine is shown.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "relay/candidate.h"

namespace tl::relay {

inline constexpr std::string_view kSourceWorkspaceRecent = "workspace_recent";
inline constexpr size_t kMaxMergedCandidates = 60;
inline constexpr size_t kMaxWorkspaceDeliverables = 40;
inline constexpr int kDeliverableMaxDepth = 4;

// "工作区近期文档/产物" / "Recent Workspace Doc/Artifact".
std::string workspaceRecentLabel();

// Whether a workspace file name is offered as a deliverable (its extension, not a lock file, not
// hidden), and whether a folder name is never entered; both compare in lower case.
bool isDeliverableFileName(std::string_view name);
bool isDeliverableNoiseDir(std::string_view name);

// The given candidates (those the sensitive check refuses left out) and the workspace's
// deliverables modified since now minus 14 days, without the too large ones, ordered by source
// (session artifacts, touched files, the rest), newest first, then by path; at most 60.
// `dataHome` is the resolved data home, protected under whatever name it has.
std::vector<LocalArtifactCandidate> mergeRecentWorkspaceDeliverables(const Context& ctx,
                                                                     const std::vector<LocalArtifactCandidate>& given,
                                                                     const std::string& workspace, Time now,
                                                                     const std::string& dataHome);

}  // namespace tl::relay
