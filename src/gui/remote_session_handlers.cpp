// The uploaded-session area of the local API: the organisation overview, the uploaded sessions
// and one session's detail read through the reporting-server client, and deletions that, once
// the server confirmed them, mark the sessions on this machine so they are not uploaded again.
#include "base/strings.h"
#include "config/config.h"
#include "gui/remote_errors.h"
#include "gui/server.h"
#include "model/event.h"
#include "policy/policy.h"
#include "state/state.h"

namespace tl::gui {
namespace {

// Integers of the query: trimmed; anything that is not one counts as 0 (which is not sent).
int64_t queryInt(const Request& req, std::string_view name) {
  int64_t v = 0;
  if (!str::ParseInt64(str::TrimSpace(req.QueryValue(name)), v)) return 0;
  return v;
}

bool queryFlag(const Request& req, std::string_view name) {
  const std::string raw = req.QueryValue(name);
  std::string_view v = str::TrimSpace(raw);
  return v == "1" || str::EqualFold(v, "true");
}

}  // namespace

// tz_offset, else tz_offset_min (each trimmed); blank or not an integer: none. A non-blank but
// invalid tz_offset gives none without looking further.
std::optional<int64_t> parseQueryTzOffset(const Request& req) {
  const std::string first = req.QueryValue("tz_offset"), second = req.QueryValue("tz_offset_min");
  std::string_view v = str::TrimSpace(first);
  if (v.empty()) v = str::TrimSpace(second);
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  if (!str::ParseInt64(v, out)) return std::nullopt;
  return out;
}

void Server::registerRemoteSessionRoutes(Router& mux) {
  mux.Handle("/api/local/remote/overview", [this](const Request& r) { return handleRemoteOverview(r); });
  mux.Handle("/api/local/remote/sessions", [this](const Request& r) { return handleRemoteSessions(r); });
  mux.Handle("/api/local/remote/sessions/detail", [this](const Request& r) { return handleRemoteSessionDetail(r); });
  mux.Handle("/api/local/remote/sessions/batch-delete",
             [this](const Request& r) { return handleRemoteBatchDelete(r); });
}

Result<remote::Client> Server::remoteClient() const {
  auto loaded = config::LoadFrom(homeDir);
  if (loaded.error) return Fail(*loaded.error);
  if (str::TrimSpace(loaded.config.ServerURL).empty()) return Fail(remote::ErrRemoteServerURLNotConfigured);
  // No key is required: without one the server decides.
  return remote::NewClient(loaded.config);
}

Reply Server::handleRemoteOverview(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  remote::SessionQuery q;
  q.Days = queryInt(req, "days");
  q.StartDate = std::string(str::TrimSpace(req.QueryValue("start_date")));
  q.EndDate = std::string(str::TrimSpace(req.QueryValue("end_date")));
  q.TzOffset = parseQueryTzOffset(req);
  q.MineOnly = queryFlag(req, "mine_only");
  auto overview = client->GetDashboardOverview(req.Ctx, q);
  if (!overview) return writeRemoteError(overview.error());
  return writeJSON(200, *overview);
}

Reply Server::handleRemoteSessions(const Request& req) {
  // The client comes first: without one every method gets its failure.
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  if (req.Method == "GET") {
    remote::SessionQuery q;
    q.Days = queryInt(req, "days");
    q.Limit = queryInt(req, "limit");
    q.TzOffset = parseQueryTzOffset(req);
    q.MineOnly = queryFlag(req, "mine_only");
    q.StartDate = req.QueryValue("start_date");
    q.EndDate = req.QueryValue("end_date");
    q.Agent = req.QueryValue("agent");
    q.Project = req.QueryValue("project");
    q.Q = req.QueryValue("q");
    q.EmployeeID = std::string(str::TrimSpace(req.QueryValue("employee_id")));
    auto list = client->ListSessions(req.Ctx, q);
    if (!list) return writeRemoteError(list.error());
    return writeJSON(200, remote::ToJSON(*list));
  }
  if (req.Method == "DELETE") {
    const std::string id(str::TrimSpace(req.QueryValue("session_id")));
    if (id.empty()) return writeError(400, "session_id is required");
    // Asked before the deletion: afterwards the server no longer knows the session's agents.
    const std::set<std::string> keys = collectDeletedSessionKeys(req.Ctx, &*client, {id});
    auto deleted = client->DeleteSession(req.Ctx, id);
    if (!deleted) return writeRemoteError(deleted.error());
    markRemoteSessionsDeleted(keys);
    notifyStateChanged();
    return writeJSON(200, remote::ToJSON(*deleted));
  }
  return methodNotAllowed();
}

Reply Server::handleRemoteSessionDetail(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  const std::string id(str::TrimSpace(req.QueryValue("session_id")));
  if (id.empty()) return writeError(400, "session_id is required");
  auto detail = client->GetSessionDetail(req.Ctx, id, queryInt(req, "limit"));
  if (!detail) return writeRemoteError(detail.error());
  return writeJSON(200, remote::ToJSON(*detail));
}

Reply Server::handleRemoteBatchDelete(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  std::vector<std::string> ids;
  if (!decodeJSONBody(req, {{"session_ids", &ids}})) return writeError(400, "invalid JSON body");
  if (ids.empty()) return writeError(400, "session_ids must not be empty");

  std::map<std::string, std::set<std::string>> keysByID;
  for (const auto& raw : ids) {
    std::string id(str::TrimSpace(raw));
    if (id.empty() || keysByID.count(id) != 0) continue;
    keysByID[id] = collectDeletedSessionKeys(req.Ctx, &*client, {id});
  }
  auto result = client->BatchDeleteSessions(req.Ctx, ids);
  if (!result) return writeRemoteError(result.error());

  std::set<std::string> toMark;
  if (!result->Results.empty()) {
    for (const auto& r : result->Results) {
      if (!r.OK) continue;
      auto it = keysByID.find(std::string(str::TrimSpace(r.SessionID)));
      if (it != keysByID.end()) toMark.insert(it->second.begin(), it->second.end());
    }
  } else if (result->DeletedSessions > 0) {
    for (const auto& [id, keys] : keysByID) toMark.insert(keys.begin(), keys.end());
  }
  markRemoteSessionsDeleted(toMark);
  notifyStateChanged();
  return writeJSON(200, remote::ToJSON(*result));
}

std::set<std::string> Server::collectDeletedSessionKeys(const Context& ctx, const remote::Client* client,
                                                        const std::vector<std::string>& sessionIDs) const {
  // A policy that does not read leaves no stored decisions to look at.
  const policy::LoadResult pol = policy::LoadFrom(homeDir);
  const std::map<std::string, policy::SessionDecision> none;
  const auto& decisions = pol.error ? none : pol.policy.SessionDecisions;

  std::set<std::string> keys;
  auto add = [&](std::string_view key) {
    std::string_view k = str::TrimSpace(key);
    if (!k.empty()) keys.emplace(k);
  };
  std::vector<std::string> ids;
  for (const auto& raw : sessionIDs) {
    std::string id(str::TrimSpace(raw));
    if (id.empty()) continue;
    ids.push_back(id);
    for (const auto& [key, d] : decisions) {
      if (d.SessionID == id) add(key);
    }
    if (client == nullptr) continue;
    auto detail = client->GetSessionDetail(ctx, id, 1);
    if (!detail) continue;  // the lookup only adds keys
    for (const auto& agent : detail->Session.AgentsUsed) add(policy::SessionKey(agent, id));
    if (!detail->Session.AgentType.empty()) add(policy::SessionKey(detail->Session.AgentType, id));
  }
  for (const auto& id : ids) {
    const std::string suffix = ":" + id;
    bool found = false;
    for (const auto& k : keys) {
      if (str::HasSuffix(k, suffix)) {
        found = true;
        break;
      }
    }
    if (found) continue;
    for (const auto& agent : model::AllAgents()) add(policy::SessionKey(agent, id));
  }
  return keys;
}

void Server::markRemoteSessionsDeleted(const std::set<std::string>& keys) const {
  if (keys.empty()) return;
  // A policy that does not read: nothing at all is marked, state files included.
  if (policy::LoadFrom(homeDir).error) return;
  const std::vector<std::string> list(keys.begin(), keys.end());
  const Time at = now();
  (void)policy::UpdatePolicy(homeDir, [&](policy::Policy& p) { policy::MarkSessionsDeletedRemote(p, list, at); });

  auto dir = config::StateDir(homeDir);
  if (!dir) return;
  const state::Store store = state::NewStore(*dir);
  for (const auto& key : list) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    const std::string agent(str::TrimSpace(std::string_view(key).substr(0, colon)));
    const std::string id(str::TrimSpace(std::string_view(key).substr(colon + 1)));
    if (agent.empty() || id.empty()) continue;
    auto st = store.Load(agent, id);
    if (!st) continue;
    if (st->TurnCount <= 0 && st->TranscriptOffset <= 0 && !st->SyncedTurns.has_value()) continue;
    st->SetSyncedTurns(0);
    (void)store.Save(agent, id, *st);
  }
}

}  // namespace tl::gui
