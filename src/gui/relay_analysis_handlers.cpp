// The engine-assisted choice of a relay's files (POST /api/local/relay/analyze-artifacts) and the
// job that attaches them to an existing relay unattended (POST
// /api/local/remote/shares/auto-artifacts). Both answer 202 at once; the job gathers the
// candidates and the sessions' latest turns, asks a local engine read-only, checks every path
// the engine names, and reports on the event stream. Both run as unattended runs: the prompt
// carries colleagues' notes and server text, so the engine gets the restrictions of a report run
// (no web tools, only our MCP server), and the upload takes only files that discovery offered.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "gui/assistant_manager.h"
#include "gui/relay_analysis.h"
#include "gui/remote_errors.h"
#include "gui/server.h"
#include "i18n/i18n.h"
#include "platform/fs.h"
#include "relay/analysis_prompt.h"
#include "relay/deliverables.h"
#include "relay/discovery.h"
#include "relay/mime.h"
#include "relay/paths.h"
#include "relay/mcp_prompt.h"
#include "relay/snippets.h"

namespace tl::gui {
namespace {

// The limit counts characters, not bytes, so a Chinese note is not cut inside a character. A
// longer note keeps its first 200 and gains an ellipsis: 250 letters become 200 letters and "…".
constexpr size_t kMaxNoteRunes = 200;

// Serves as the abort's error text and as the jobs' fallback when an aborted result carries no
// error, so both read the same.
std::string canceledMessage() { return i18n::Pick("已取消本地 Agent 产物分析", "Local agent artifact analysis canceled"); }

std::string defaultAgentLabel() { return i18n::Pick("AI 发现产物", "AI Discovered"); }

// The keys of `extra` win over those of `base`. A null `extra`, as the "collecting" step passes,
// leaves `base` as it was, so callers need no special case.
json::Value withExtra(json::Value base, const json::Value& extra) {
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  }
  return base;
}

// An empty list becomes null, not [], and readers of the done events must expect that. The
// "recommended" and "uploaded" lists differ: they stay [] when empty.
json::Value skippedJSON(const std::vector<relayAutoSkippedArtifact>& skipped) {
  if (skipped.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& s : skipped) list.push_back(ToJSON(s));
  return list;
}

// One item's key and candidate-index lookups compare paths as the system does.
struct candidateIndex {
  // The pointers lead into the vector given to the constructor. It must outlive the index and must
  // not grow, shrink or be reassigned while the index is in use.
  std::map<std::string, const relay::LocalArtifactCandidate*> byKey;
  explicit candidateIndex(const std::vector<relay::LocalArtifactCandidate>& candidates) {
    for (const auto& c : candidates) {
      std::string key = relay::cleanAbsKey(c.Path);
      // A path that yields no key is left out, so a lookup with an empty key finds nothing. If two
      // candidates share a key, the later one stays.
      if (!key.empty()) byKey[key] = &c;
    }
  }
  const relay::LocalArtifactCandidate* find(const std::string& key) const {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : it->second;
  }
};

// The type of the file a path names: its real file's, so a link "pic.png" to a page is a page.
std::string realFileMimeType(const std::string& path) {
  // When the real path cannot be determined, the type is taken from the path as given instead of
  // failing.
  auto real = platform::RealPath(path);
  return relay::detectArtifactMimeType(real ? *real : path);
}

// Ends a job's run however the job returns: off the assistant's list of runs, its context
// canceled.
struct relayAnalysisRunEnd {
  // Both members are references: the guard must be declared in the job's function, where `run` is
  // a parameter that outlives it.
  assistantManager& assistant;
  const relayAnalysisRun& run;
  ~relayAnalysisRunEnd() {
    // Once the run is unregistered, an abort request with this job's id answers `aborted: false`.
    // The cancel that follows ends whatever still waits on the context.
    assistant.unregisterRun(run.ID);
    if (run.Cancel) run.Cancel();
  }
};

}  // namespace

// All eleven keys are written, whatever their values, so a reader need not test for a missing one.
// The names are what the receivers of the "recommended" list see.
json::Value ToJSON(const relayAnalyzedArtifact& a) {
  json::Value v = json::Value::object();
  v["path"] = a.Path;
  v["name"] = a.Name;
  v["rel_path"] = a.RelPath;
  v["size"] = a.Size;
  v["mime_type"] = a.MimeType;
  v["source"] = a.Source;
  v["source_label"] = a.SourceLabel;
  v["mod_time"] = a.ModTime;
  v["too_large"] = a.TooLarge;
  v["note"] = a.Note;
  v["ai_recommended"] = a.AIRecommended;
  return v;
}

// `Path` is the engine's own wording if the item was refused before its path was resolved, and the
// absolute path if it was refused later.
json::Value ToJSON(const relayAutoSkippedArtifact& s) {
  json::Value v = json::Value::object();
  v["path"] = s.Path;
  v["reason"] = s.Reason;
  return v;
}

// The id, the relative path and the note are left out when empty, so a reader must test for them.
// Name, path and size are present even when empty or zero.
json::Value ToJSON(const relayAutoUploadedArtifact& u) {
  json::Value v = json::Value::object();
  if (!u.ArtifactID.empty()) v["artifact_id"] = u.ArtifactID;
  v["name"] = u.Name;
  v["path"] = u.Path;
  if (!u.RelPath.empty()) v["rel_path"] = u.RelPath;
  if (!u.Note.empty()) v["note"] = u.Note;
  v["size"] = u.Size;
  return v;
}

// Used only with `candidatesOnly`, that is, for the unattended upload. The analysis job accepts
// such a file, since it only recommends.
std::string notAmongCandidatesMessage() {
  return i18n::Pick("不在本轮候选文件中，请手动选择", "Not among the discovered candidates; attach it by hand");
}

// Given at two moments: when a plan item is accepted, and again when the file has been opened for
// upload.
std::string outsideLocalWorkspaceMessage() {
  return i18n::Pick("不在本地工作区内，请手动选择", "Outside every local workspace; attach it by hand");
}

// An engine named in the request is taken or refused, never replaced by another. Only without one
// do the settings and then the available engines decide. On failure `Err` is set, and callers must
// test it before they use `Engine`.
relayAnalyzeEngineChoice chooseRelayAnalyzeEngine(const std::vector<assistant::EngineInfo>& engines,
                                                  const assistant::AssistantSettings& settings,
                                                  std::string_view requested) {
  relayAnalyzeEngineChoice out;
  out.Settings = settings;
  // Normalizing lets a request use another spelling: "Claude" becomes "claude-code". If nothing is
  // left, the request counts as naming no engine.
  std::string id = assistant::NormalizeEngineID(requested);
  if (id.empty()) {
    // The setting made for this analysis goes before the general default engine. The result is
    // only a preference: with "codex" configured but not available, PickDefaultEngine can return
    // another engine.
    std::string configured = !settings.RelayAutoAnalyzeEngine.empty() ? settings.RelayAutoAnalyzeEngine
                                                                       : settings.DefaultEngine;
    id = assistant::PickDefaultEngine(engines, configured);
  }
  // The pointer leads into the caller's `engines`, so the entry is copied into the result instead
  // of being kept by address.
  const assistant::EngineInfo* info = id.empty() ? nullptr : assistant::findEngineInfo(engines, id);
  if (info) out.Engine = *info;
  // Two failures meet here: an id that the list does not contain, and a listed engine that is not
  // available. The second argument tells them apart, and only the second failure has details to
  // pass on.
  if (!info || !info->Available) {
    out.Err = newEngineNotInstalledError(id, info != nullptr, info ? *info : assistant::EngineInfo{});
  }
  return out;
}

// Turns the plan into `Recommended` and `Skipped`, keeping the plan's order. Each item ends in
// exactly one of the two lists. `Candidates`, `LocalRoots` and `Plan` must be filled before the
// call; with no matching local root, nothing is accepted.
void acceptRelayArtifactPlanItems(relayArtifactAnalysisResult& result, const relay::relayAutoArtifactsRequest& req,
                                  const std::string& workspace, const std::string& dataHome,
                                  const std::string& engineName, bool candidatesOnly) {
  // `attached` holds what the relay already has, `seen` what this plan has had accepted so far.
  // Both use the key of cleanAbsKey, so different spellings of one path can meet.
  std::set<std::string> attached, seen;
  for (const auto& p : req.AlreadyUploadedPaths) {
    if (auto k = relay::cleanAbsKey(p); !k.empty()) attached.insert(k);
  }
  // Built once the candidates are final. The loop below appends only to `Recommended` and
  // `Skipped`, so the index's pointers stay valid.
  candidateIndex index(result.Candidates);
  for (const auto& item : result.Plan.Artifacts) {
    // Only accepted items count toward the limit, so refused ones use up no place. Going on
    // instead of leaving the loop gives every later item an entry with this reason, even one that
    // is also a duplicate.
    if (result.Recommended.size() >= kMaxRecommendedArtifacts) {
      result.Skipped.push_back({item.Path, i18n::Pickf("超过单轮自动识别数量上限（{} 个）",
                                                       "Exceeded per-round auto-selection limit ({} files)",
                                                       kMaxRecommendedArtifacts)});
      continue;
    }
    // The engine's path may be absolute, relative or just a candidate's name. The item's original
    // text is reported on failure, since there is no resolved path to show.
    auto resolved = relay::resolveAndValidateRelayArtifactPath(item.Path, workspace, result.Candidates, dataHome);
    if (!resolved.Message.empty()) {
      result.Skipped.push_back({item.Path, resolved.Message});
      continue;
    }
    // Resolving alone is not enough: a link inside the workspace can lead to a file outside it.
    // Such an item is refused here although its own path looks local.
    if (!relay::liesUnderLocalRoot(resolved.AbsPath, result.LocalRoots)) {
      result.Skipped.push_back({resolved.AbsPath, outsideLocalWorkspaceMessage()});
      continue;
    }
    std::string key = relay::cleanAbsKey(resolved.AbsPath);
    // With plan items "F1.MD" and then the absolute path of f1.md, the first resolves to the
    // candidate and is accepted; the second has the same key and is skipped.
    if (attached.contains(key) || seen.contains(key)) {
      result.Skipped.push_back({resolved.AbsPath, i18n::Pick("已上传或重复文件", "Already uploaded or duplicate file")});
      continue;
    }
    const relay::LocalArtifactCandidate* cand = index.find(key);
    // In an unattended run nobody looks at the choice before the file leaves, so a valid local
    // path is not enough; discovery must have offered it too.
    if (candidatesOnly && !cand) {
      result.Skipped.push_back({resolved.AbsPath, notAmongCandidatesMessage()});
      continue;
    }
    // The key is recorded only after the last check. A refused file that the plan names twice is
    // thus reported twice with its real reason, not the second time as a duplicate.
    seen.insert(key);
    // The note is the item's note, else its reason, else a standard sentence that names the
    // engine. Text of only blanks counts as missing, so an accepted item has a note to show.
    std::string note(str::TrimSpace(item.Note));
    if (note.empty()) note = std::string(str::TrimSpace(item.Reason));
    if (note.empty()) {
      note = i18n::Pickf("由本地 {} 自动识别为本轮交付产物", "Auto-identified as a deliverable by local {}", engineName);
    }
    relayAnalyzedArtifact a;
    a.Path = resolved.AbsPath;
    a.Name = platform::BaseName(resolved.AbsPath);
    a.RelPath = resolved.RelPath;
    a.TooLarge = false;
    a.Note = relay::truncateRunes(note, kMaxNoteRunes);
    a.AIRecommended = true;
    // A candidate's data is kept as discovery gathered it, without looking at the disk again. Only
    // an empty type, source or label is filled in.
    if (cand) {
      a.Size = cand->Size;
      a.ModTime = cand->ModTime;
      a.MimeType = cand->MimeType.empty() ? realFileMimeType(resolved.AbsPath) : cand->MimeType;
      a.Source = cand->Source.empty() ? "agent_discovered" : cand->Source;
      a.SourceLabel = cand->SourceLabel.empty() ? defaultAgentLabel() : cand->SourceLabel;
    } else {
      // If the file cannot be examined, size and time keep their initial values and the item is
      // still recommended.
      if (auto info = platform::Stat(resolved.AbsPath)) {
        a.Size = info->size;
        a.ModTime = FormatRFC3339(info->mod_time);
      }
      a.MimeType = realFileMimeType(resolved.AbsPath);
      a.Source = "agent_discovered";
      a.SourceLabel = defaultAgentLabel();
    }
    result.Recommended.push_back(std::move(a));
  }
}

// The handlers hold a plain `this`, so the routes may be called only while the server exists.
void Server::registerRelayAnalysisRoutes(Router& mux) {
  mux.Handle("/api/local/relay/analyze-artifacts", [this](const Request& r) { return handleRelayAnalyzeArtifacts(r); });
  mux.Handle("/api/local/relay/analyze-artifacts/abort",
             [this](const Request& r) { return handleRelayAnalyzeArtifactsAbort(r); });
  mux.Handle("/api/local/remote/shares/auto-artifacts",
             [this](const Request& r) { return handleRemoteShareAutoArtifacts(r); });
  mux.Handle("/api/local/remote/shares/auto-artifacts/abort",
             [this](const Request& r) { return handleRemoteShareAutoArtifactsAbort(r); });
}

// Reads `assistant` without a check: both callers must have refused the request already if there
// is none. Engines, config and MCP come from one bundle, so the job works with the state the
// choice was made on.
relayAnalyzeEngineChoice Server::resolveRelayAnalyzeEngine(const Context& ctx, std::string_view requested) {
  auto bundle = assistant->contextBundle(ctx);
  // If there is no store or its settings cannot be loaded, the defaults apply and the request goes
  // on; the failure is not reported.
  assistant::AssistantSettings settings = assistant::DefaultSettings();
  if (auto store = assistant->store()) {
    auto [loaded, err] = store->LoadSettings();
    if (!err) settings = loaded;
  }
  auto choice = chooseRelayAnalyzeEngine(bundle.Engines, settings, requested);
  choice.Config = bundle.Config;
  choice.MCP = bundle.MCP;
  return choice;
}

relayAnalysisRun Server::registerRelayAnalysisRun(std::string_view prefix) {
  relayAnalysisRun run;
  run.ID = assistant::NewID(prefix);
  // The context hangs on the assistant, not on the request, because the request is answered with
  // 202 while the job still has to run. The deadline starts here and covers the whole job, uploads
  // included.
  auto [ctx, cancel] = Context::WithTimeout(assistant->baseContext(), kRelayAnalysisDeadline);
  run.Ctx = ctx;
  run.Cancel = cancel;
  // Registering before the reply goes out means that an abort sent with the returned id finds the
  // run, even if the job's thread has hardly started.
  assistant->registerRun(run.ID, cancel);
  return run;
}

Reply Server::handleRelayAnalyzeArtifacts(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (!assistant) return writeError(500, "assistant unavailable");
  relayAnalyzeArtifactsRequest body;
  // The fields are typed, so a value of the wrong kind, such as {"engine": 5}, is refused here
  // like broken JSON.
  if (!decodeJSONBody(req, {{"session_id", &body.SessionID},
                            {"session_ids", &body.SessionIDs},
                            {"workspace_path", &body.WorkspacePath},
                            {"files_touched", &body.FilesTouched},
                            {"stage", &body.Stage},
                            {"title", &body.Title},
                            {"handoff_note", &body.HandoffNote},
                            {"mode", &body.Mode},
                            {"engine", &body.Engine}})) {
    return writeError(400, "invalid JSON body");
  }
  // The engine is settled before a job exists. A missing one is thus a direct error reply and
  // needs no event.
  auto choice = resolveRelayAnalyzeEngine(req.Ctx, body.Engine);
  if (choice.Err) return writeEngineNotInstalledError(*choice.Err);
  // A reporting server is optional here. Without one the job gets no client and takes the
  // sessions' turns from local files.
  std::optional<remote::Client> client;
  if (auto c = remoteClient()) client = *c;
  auto run = registerRelayAnalysisRun("relay_analyze");
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["job_id"] = run.ID;
  v["engine"] = choice.Engine.ID;
  v["engine_name"] = choice.Engine.Name;
  v["hook_installed"] = choice.Engine.HookInstalled;
  // Counted in bgWG, so Shutdown waits for the job's end (its run is aborted there) before
  // the server and what it reads go away.
  bgWG.Add();
  // The thread gets copies and a shared pointer to the server, since the handler's own variables
  // are gone once it has replied.
  std::thread([self = shared_from_this(), run, client, body, choice] {
    self->runRelayAnalyzeArtifactsJob(run, client, body, choice);
    // Comes after the job has returned, so its guard has already taken the run off the list when
    // Shutdown stops waiting.
    self->bgWG.Done();
  }).detach();
  return writeJSON(202, v);
}

// Run ids are looked up in one list for both kinds of job, so the two abort routes can share their
// code.
Reply Server::handleRelayAnalyzeArtifactsAbort(const Request& req) { return handleRelayAnalysisAbortCommon(req); }
Reply Server::handleRemoteShareAutoArtifactsAbort(const Request& req) { return handleRelayAnalysisAbortCommon(req); }

Reply Server::handleRelayAnalysisAbortCommon(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (!assistant) return writeError(500, "assistant unavailable");
  std::string jobID;
  if (!decodeJSONBody(req, {{"job_id", &jobID}})) return writeError(400, "invalid JSON body");
  jobID = std::string(str::TrimSpace(jobID));
  if (jobID.empty()) return writeError(400, "job_id is required");
  json::Value v = json::Value::object();
  v["ok"] = true;
  // An unknown or finished job is no error: the reply is still 200, with `aborted` false. True
  // says that the run was found; the job's own done event tells how it ended.
  v["aborted"] = assistant->abortRun(jobID);
  return writeJSON(200, v);
}

// Runs the analysis that both jobs share, on the calling thread. An abort and a missing sign-in
// also set `Err`, so callers must test `Aborted` first, then `Auth.Required`, then `Err`. Only
// when none of them is set are the plan and its lists complete.
relayArtifactAnalysisResult Server::executeRelayArtifactAnalysis(
    const Context& ctx, const remote::Client* client,
    const std::function<void(const std::string&, const std::string&, const json::Value&)>& progress,
    const relay::relayAutoArtifactsRequest& req, const relayAnalyzeEngineChoice& choice, bool candidatesOnly) {
  relayArtifactAnalysisResult result;
  const std::string canceled = canceledMessage();
  // Called after each slow step, so that an abort does not have to wait for the steps still to
  // come.
  auto aborted = [&] {
    result.Aborted = true;
    result.Err = Error(canceled);
    return result;
  };
  const std::string dataHome = assistant->dataHome();
  const std::string& engineName = choice.Engine.Name;

  progress("collecting", i18n::Pick("正在收集本轮会话上下文与本地候选文件...", "Collecting session context and local candidate files..."),
           nullptr);
  if (ctx.Done()) return aborted();
  // The single id and the list are merged into one list without duplicates, which serves both
  // discovery and the turn snippets.
  auto ids = relay::collectUniqueSessionIDs(req.SessionID, req.SessionIDs);

  relay::artifactDiscoveryOptions opts;
  opts.HomeDir = dataHome;
  opts.UserHome = UserHome();
  opts.Config = choice.Config;
  opts.Now = [this] { return clockNow(); };
  opts.SessionIDs = ids;
  opts.WorkspacePath = req.WorkspacePath;
  opts.FilesTouched = req.FilesTouched;
  opts.Client = client;
  // Discovery and the reading of local turns below get the same scan function, so both go through
  // runScanSingleflight under this job's context.
  auto sharedScan = [this, &ctx](const sync::ScanOptions& o) { return runScanSingleflight(ctx, o); };
  opts.Scan = sharedScan;
  auto discovered = relay::discoverSessionLocalArtifacts(ctx, opts);
  if (ctx.Done()) return aborted();

  // Discovery names only a locally known workspace; a folder the request or the reporting
  // server names otherwise is neither walked nor the engine's working folder.
  std::string workspace(str::TrimSpace(discovered.WorkspacePath));
  // An empty path is left empty, because the code below reads emptiness as "no workspace".
  if (!workspace.empty()) workspace = platform::CleanPath(workspace);
  result.LocalRoots = discovered.LocalRoots;

  result.Candidates =
      relay::mergeRecentWorkspaceDeliverables(ctx, discovered.Items, workspace, clockNow(), dataHome);
  // A link in the workspace leads nowhere outside it.
  std::erase_if(result.Candidates, [&](const relay::LocalArtifactCandidate& c) {
    // Applied after the merge, so it covers the recent workspace files as well as those discovery
    // found. What is removed here is not offered in the prompt either.
    return !relay::liesUnderLocalRoot(c.Path, result.LocalRoots);
  });
  if (ctx.Done()) return aborted();

  auto snippets = relay::fetchSessionTurnSnippets(ctx, client, ids);
  // The local files are read only if sessions were named and the first attempt gave nothing. That
  // covers a relay without a reporting server as well as sessions the server has no turns for.
  if (snippets.empty() && !ids.empty() && !ctx.Done()) {
    snippets = relay::collectLocalSessionTurnSnippets(ctx, dataHome, UserHome(), [this] { return clockNow(); },
                                                       choice.Config, ids, sharedScan);
  }
  if (ctx.Done()) return aborted();

  json::Value count = json::Value::object();
  count["candidate_count"] = result.Candidates.size();
  progress("analyzing", i18n::Pickf("正在调用本地 {} 分析本轮移交产物...", "Analyzing handoff deliverables with local {}...", engineName),
           count);

  std::string prompt = relay::buildRelayArtifactAnalysisPrompt(workspace, snippets, result.Candidates, req);
  // The engine needs an existing folder to run in. If no local workspace is known, or it is no
  // longer there, the assistant's own folder is used.
  std::string workDir = !workspace.empty() && platform::IsDir(workspace) ? workspace
                                                                         : assistant::AssistantWorkspaceDir(dataHome);

  // Guards `tools`, which the event callback changes, in case events arrive on more than one
  // thread.
  std::mutex toolsMu;
  std::vector<assistant::ToolEvent> tools;
  assistant::RunRequest rr;
  rr.Engine = choice.Engine.ID;
  rr.BinaryPath = choice.Engine.BinaryPath;
  rr.Prompt = prompt;
  // The engine only names files. Accepting and uploading them stays with this program, so the run
  // needs no right to write.
  rr.Permission = assistant::kPermissionReadOnly;
  rr.IsScheduled = true;
  rr.WorkspaceDir = workDir;
  rr.UserHome = UserHome();
  rr.HomeDir = dataHome;
  rr.MCP = choice.MCP;
  rr.AutoSyncMCP = choice.Settings.AutoSyncMCP;
  // The callback refers to local variables of this function, so it may run only until Run returns.
  rr.OnEvent = [&](const assistant::StreamEvent& ev) {
    if (!ev.Tool) return;
    std::vector<assistant::ToolEvent> copy;
    {
      std::lock_guard lock(toolsMu);
      tools = appendOrUpdateTool(std::move(tools), *ev.Tool);
      // The copy lets the JSON be built and the event be sent without holding the lock.
      copy = tools;
    }
    std::string label(str::TrimSpace(ev.Tool->Name));
    // A tool event without a name still gets a readable progress line.
    if (label.empty()) label = i18n::Pick("分析文件", "Inspecting file");
    json::Value list = json::Value::array();
    for (const auto& t : copy) list.push_back(assistant::ToJSON(t));
    json::Value extra = json::Value::object();
    extra["tool_calls"] = list;
    progress("analyzing", i18n::Pickf("本地 {} 正在检查：{}", "Local {} inspecting: {}", engineName, label), extra);
  };
  auto outcome = assistant->runner().Run(ctx, rr);

  // Tested before the outcome, because stopping the engine can leave an error or partial text that
  // would otherwise be reported as a failure. Only a cancellation counts here; an expired deadline
  // gets its own message below.
  if (auto e = ctx.Err(); e && e->Is(ErrCanceled)) return aborted();
  std::string runErr = outcome.Err ? outcome.Err->message() : "";
  // Comes before the general error test: an engine that is not signed in usually also exits with
  // an error, and the user would then see no login command.
  auto auth = assistant::DetectAuthRequired(choice.Engine.ID, runErr, outcome.Result.Text, outcome.Result.Stderr);
  if (auth.Required) {
    result.Auth = auth;
    result.Err = Error(auth.Reason);
    return result;
  }
  if (outcome.Err) {
    // The engine's own error after a timeout says little, so the expired deadline replaces it with
    // advice.
    if (auto e = ctx.Err(); e && e->Is(ErrDeadlineExceeded)) {
      result.Err = Error(i18n::Pick("本地 Agent 产物分析超时，请稍后重试或手动选择文件上传",
                                    "Local agent artifact analysis timed out. Please retry or select files manually."));
    } else {
      result.Err = *outcome.Err;
    }
    return result;
  }
  // Output without a usable plan is an error, while a plan with an empty list is a normal result
  // that recommends nothing.
  auto plan = relay::parseRelayArtifactPlan(outcome.Result.Text);
  if (!plan) {
    result.Err = Error(i18n::Pickf("未能从 {} 返回中解析出产物清单：{}", "failed to parse artifact list from {} output: {}",
                                   engineName, plan.error().message()));
    return result;
  }
  // The plan must be in the result before the next call, which reads its items from there.
  result.Plan = std::move(*plan);
  acceptRelayArtifactPlanItems(result, req, workspace, dataHome, engineName, candidatesOnly);
  return result;
}

// Sends any number of progress events and then one "relay_analyze_done", whichever way the
// analysis ends. The parameters are taken by value, so they last as long as the job.
void Server::runRelayAnalyzeArtifactsJob(relayAnalysisRun run, std::optional<remote::Client> client,
                                         relayAnalyzeArtifactsRequest body, relayAnalyzeEngineChoice choice) {
  // Declared first and so destroyed last: the run stays registered until the done event has been
  // sent.
  relayAnalysisRunEnd finally{*assistant, run};
  const auto started = std::chrono::steady_clock::now();
  // Every event of the job starts with these keys, so a listener can tell the events of parallel
  // jobs apart.
  auto fixed = [&] {
    json::Value v = json::Value::object();
    v["job_id"] = run.ID;
    v["engine"] = choice.Engine.ID;
    v["engine_name"] = choice.Engine.Name;
    return v;
  };
  // The analysis takes the upload job's request type. The already uploaded paths stay empty here,
  // so only repeats within the plan count as duplicates.
  relay::relayAutoArtifactsRequest req;
  req.SessionID = body.SessionID;
  req.SessionIDs = body.SessionIDs;
  req.WorkspacePath = body.WorkspacePath;
  req.FilesTouched = body.FilesTouched;
  req.Stage = body.Stage;
  req.Title = body.Title;
  req.HandoffNote = body.HandoffNote;
  req.Mode = body.Mode;
  req.Engine = body.Engine;
  auto progress = [&](const std::string& phase, const std::string& message, const json::Value& extra) {
    json::Value v = fixed();
    v["phase"] = phase;
    v["message"] = message;
    Broadcast("relay_analyze_progress", withExtra(std::move(v), extra));
  };
  // With `false`, valid local files that discovery did not offer are accepted too, because this
  // job sends nothing.
  auto result = executeRelayArtifactAnalysis(run.Ctx, client ? &*client : nullptr, progress, req, choice, false);

  json::Value done = fixed();
  // The duration is taken when the status is set, so it includes gathering the candidates, not
  // just the engine's run.
  auto status = [&](const char* s) {
    done["status"] = s;
    done["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  if (result.Aborted) {
    status("aborted");
    done["error"] = result.Err ? result.Err->message() : canceledMessage();
  } else if (result.Auth.Required) {
    status("error");
    done["error"] = result.Auth.Reason;
    done["auth_required"] = true;
    done["login_cmd"] = result.Auth.LoginCmd;
    done["login_url"] = result.Auth.LoginURL;
  } else if (result.Err) {
    status("error");
    done["error"] = result.Err->message();
  } else {
    status("done");
    done["summary"] = result.Plan.Summary;
    json::Value list = json::Value::array();
    for (const auto& a : result.Recommended) list.push_back(ToJSON(a));
    done["recommended"] = list;
    done["recommended_count"] = result.Recommended.size();
    done["skipped"] = skippedJSON(result.Skipped);
  }
  Broadcast("relay_analyze_done", done);
}

// Unlike the analysis, this needs a configured reporting server. That is tested before the body is
// read, so a missing server is reported even if the JSON is broken too.
Reply Server::handleRemoteShareAutoArtifacts(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  if (!assistant) return writeError(500, "assistant unavailable");
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  json::Value raw = json::Value::object();
  if (!decodeJSONBody(req, raw)) return writeError(400, "invalid JSON body");
  auto body = relay::relayAutoArtifactsRequestFromJSON(raw);
  if (!body) return writeError(400, "invalid JSON body");
  // The trimmed id is stored back, because the job uses it for the uploads and in its events: "
  // sh1 " becomes "sh1".
  body->ShareID = std::string(str::TrimSpace(body->ShareID));
  if (body->ShareID.empty()) return writeError(400, "share_id is required");
  auto choice = resolveRelayAnalyzeEngine(req.Ctx, body->Engine);
  if (choice.Err) return writeEngineNotInstalledError(*choice.Err);
  auto run = registerRelayAnalysisRun("relay_art");
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["job_id"] = run.ID;
  v["share_id"] = body->ShareID;
  v["engine"] = choice.Engine.ID;
  v["engine_name"] = choice.Engine.Name;
  v["hook_installed"] = choice.Engine.HookInstalled;
  // Counted before the thread starts. If the thread did it, Shutdown could find nothing to wait
  // for and go ahead of the job.
  bgWG.Add();
  std::thread([self = shared_from_this(), run, c = *client, b = *body, choice] {
    self->runRelayAutoArtifactsJob(run, c, b, choice);
    self->bgWG.Done();
  }).detach();
  return writeJSON(202, v);
}

// Analyzes, then uploads the accepted files one after another. Each path through it calls `finish`
// once. A file that cannot be used or sent does not stop the others.
void Server::runRelayAutoArtifactsJob(relayAnalysisRun run, remote::Client client, relay::relayAutoArtifactsRequest body,
                                      relayAnalyzeEngineChoice choice) {
  relayAnalysisRunEnd finally{*assistant, run};
  const auto started = std::chrono::steady_clock::now();
  auto fixed = [&] {
    json::Value v = json::Value::object();
    v["job_id"] = run.ID;
    v["share_id"] = body.ShareID;
    v["engine"] = choice.Engine.ID;
    v["engine_name"] = choice.Engine.Name;
    return v;
  };
  auto progress = [&](const std::string& phase, const std::string& message, const json::Value& extra) {
    json::Value v = fixed();
    v["phase"] = phase;
    v["message"] = message;
    Broadcast("relay_artifacts_progress", withExtra(std::move(v), extra));
  };
  auto finish = [&](const char* status, const json::Value& further) {
    json::Value v = fixed();
    v["status"] = status;
    v["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    Broadcast("relay_artifacts_done", withExtra(std::move(v), further));
  };

  auto result = executeRelayArtifactAnalysis(run.Ctx, &client, progress, body, choice, true);
  if (result.Aborted) {
    finish("aborted", {{"error", result.Err ? result.Err->message() : canceledMessage()}});
    return;
  }
  if (result.Auth.Required) {
    finish("error", {{"error", result.Auth.Reason},
                     {"auth_required", true},
                     {"login_cmd", result.Auth.LoginCmd},
                     {"login_url", result.Auth.LoginURL}});
    return;
  }
  if (result.Err) {
    finish("error", {{"error", result.Err->message()}});
    return;
  }

  std::vector<relayAutoUploadedArtifact> uploaded;
  std::vector<std::string> uploadErrors;
  std::string mcpPrompt;
  // Reads the lists when it is called, so an abort halfway reports exactly the files uploaded by
  // then.
  auto summaryKeys = [&] {
    json::Value v = json::Value::object();
    v["summary"] = result.Plan.Summary;
    json::Value list = json::Value::array();
    for (const auto& u : uploaded) list.push_back(ToJSON(u));
    v["uploaded"] = list;
    v["uploaded_count"] = uploaded.size();
    v["skipped"] = skippedJSON(result.Skipped);
    return v;
  };
  // Nothing to upload counts as success. This event has neither "upload_errors" nor "mcp_prompt",
  // unlike the one sent after the upload loop.
  if (result.Recommended.empty()) {
    finish("done", summaryKeys());
    return;
  }
  std::string stage(str::TrimSpace(body.Stage));
  if (stage.empty()) stage = "general";
  const std::string dataHome = assistant->dataHome();
  auto uploadCanceled = [&] {
    json::Value v = summaryKeys();
    v["error"] = i18n::Pick("上传过程已取消", "Upload canceled");
    finish("aborted", v);
  };
  // The loop adds to `Skipped` but leaves `Recommended` alone, so `n` and the reference `rec` stay
  // valid throughout.
  const size_t n = result.Recommended.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& rec = result.Recommended[i];
    // Stops before the next file is announced or opened.
    if (run.Ctx.Done()) {
      uploadCanceled();
      return;
    }
    json::Value extra = json::Value::object();
    // Counts positions in the selection from 1, not successful uploads: if the first of two files
    // is skipped, the second is still 2 of 2.
    extra["uploaded_index"] = i + 1;
    extra["total_selected"] = n;
    extra["current_file"] = rec.Name;
    progress("uploading", i18n::Pickf("正在上传产物 ({}/{})：{}", "Uploading artifact ({}/{}): {}", i + 1, n, rec.Name), extra);

    // From here on, size, type and content belong to the opened file, not to what the analysis
    // noted earlier.
    auto opened = relay::openValidatedArtifactFile(rec.Path, dataHome);
    // A file deleted or made unusable since the analysis goes to the skipped list, not to the
    // upload errors, so it cannot turn the job into an error.
    if (opened.Status != 0 || !opened.File) {
      result.Skipped.push_back({rec.Path, opened.Message});
      continue;
    }
    // Checked again on the file actually opened: a link changed since the analysis must not
    // lead out of the local workspaces.
    if (!relay::liesUnderLocalRoot(opened.RealPath, result.LocalRoots)) {
      result.Skipped.push_back({rec.Path, outsideLocalWorkspaceMessage()});
      continue;
    }
    remote::ArtifactUpload up;
    platform::OpenedFile* file = opened.File.get();
    // No more than the size that was checked (and announced) is sent, even of a growing file.
    up.Body = [file, left = opened.Size](const platform::BodyWriter& write) mutable -> Status {
      std::vector<char> buf(size_t{64} << 10);
      while (left > 0) {
        // Each read asks for no more than is still owed. For 100000 bytes and the 65536-byte
        // buffer, the first read asks for 65536 and, if that is filled, the next for 34464.
        auto got = file->Read(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
        if (!got) return Fail(got.error());
        if (*got == 0) return {};
        left -= int64_t(*got);
        // A refused write means the connection takes no more, so the upload ends as failed.
        if (!write(std::string_view(buf.data(), *got))) return Fail(Error("artifact upload interrupted"));
      }
      return {};
    };
    up.FileName = rec.Name;
    // The type follows the real file, so a link "pic.png" to a page is sent as a page.
    up.MimeType = relay::detectArtifactMimeType(opened.RealPath);
    up.Size = opened.Size;
    up.Stage = stage;
    up.Note = rec.Note;
    auto res = client.UploadShareArtifactDetailed(run.Ctx, body.ShareID, up);
    // Closed only after the upload has returned, because the body reads through a plain pointer to
    // this file.
    opened.File.reset();
    // One failed upload is noted under the file's name and the loop goes on. After a cancellation
    // the test at the top of the loop ends it.
    if (!res) {
      uploadErrors.push_back(fmt::format("{}: {}", rec.Name, res.error().message()));
      continue;
    }
    // Each upload may bring a prompt; the last one that is not blank is kept, completed with the
    // server's URL.
    if (!str::TrimSpace(res->MCPPrompt).empty()) mcpPrompt = relay::enrichShareMCPPrompt(res->MCPPrompt, client.ServerURL);
    relayAutoUploadedArtifact u;
    if (res->Artifact) u.ArtifactID = res->Artifact->ID;
    u.Name = rec.Name;
    u.Path = opened.CleanPath;
    u.RelPath = rec.RelPath;
    u.Note = rec.Note;
    u.Size = opened.Size;
    uploaded.push_back(std::move(u));
  }
  // A cancellation during the last upload shows only as that upload's error; the run context
  // tells the truth, so it ends the job as an abort with what was uploaded.
  if (run.Ctx.Done()) {
    uploadCanceled();
    return;
  }
  json::Value v = summaryKeys();
  if (uploadErrors.empty()) {
    v["upload_errors"] = nullptr;
  } else {
    v["upload_errors"] = uploadErrors;
  }
  if (!mcpPrompt.empty()) v["mcp_prompt"] = mcpPrompt;
  // One success is enough for "done", with the failures listed beside it. If every file was
  // skipped and none failed, that is "done" too. Only failures without any success give "error".
  if (!uploaded.empty() || uploadErrors.empty()) {
    finish("done", v);
    return;
  }
  // The headline error quotes the first failure; the full list is in "upload_errors".
  v["error"] = i18n::Pick("产物上传失败: ", "Artifact upload failed: ") + uploadErrors.front();
  finish("error", v);
}

}  // namespace tl::gui
