/*
 * Builds canned JSON for a reporting service and registers it on a FakeServer, so that client code
 * can be tested against known answers. The Sample functions return plain values that a test can
 * alter before handing them to a Serve function, which sets up the routes around them. Scripted
 * replies are fixed when registered, so a scripted delete does not change a list fetched later.
 * Batch deletes, artifact uploads and accepted event batches go to handlers that build the answer
 * from the request.
 */
#include "testutil/fake_reporting.h"

#include <map>

#include "base/strings.h"

namespace tl::testutil {
namespace {

// Name lookup before :: ignores functions, so str::TrimSpace below still resolves despite this
// helper having the same name.
std::string str(const json::Value& v, const char* key) { return json::GetString(v, key); }

// Keeps the order and any repeats of the session_ids array. A body that is not a JSON object, or
// has no such array, gives an empty list rather than an error, and entries that are not strings
// are dropped.
std::vector<std::string> requestedIDs(const RecordedRequest& req) {
  std::vector<std::string> ids;
  auto body = json::Parse(req.Body);
  if (!body || !body->is_object()) return ids;
  const json::Value* list = json::Find(*body, "session_ids");
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// n numbers the event within its session and scales its tokens: for session s1, n = 2 gives
// event_uid evt_s1_2 and 200 tokens. Events 1 and 2 together make the 300 tokens that
// SampleSession reports, so change the two together. The timestamp is the session's last activity
// whatever n is, so time does not order the events.
json::Value sampleEvent(const json::Value& session, int n) {
  json::Value e = json::Value::object();
  e["event_uid"] = fmt::format("evt_{}_{}", str(session, "session_id"), n);
  e["agent_type"] = str(session, "agent_type");
  e["hook_event"] = "turn_complete";
  e["session_id"] = str(session, "session_id");
  e["timestamp"] = str(session, "last_activity_at");
  e["prompt"] = fmt::format("prompt {}", n);
  e["total_tokens"] = 100 * n;
  e["tools_used"] = json::Value::array({"Edit"});
  e["files_touched"] = json::Value::array({"src/main.go"});
  e["raw_meta"] = json::Value::object();
  return e;
}

}  // namespace

json::Value SampleSession(const std::string& id, const std::string& agent, const std::vector<std::string>& agentsUsed,
                          const std::string& employeeID, const std::string& lastActivityAt,
                          const std::string& projectKey) {
  json::Value s = json::Value::object();
  s["session_id"] = id;
  s["enterprise_id"] = "ent-1";
  s["project_key"] = projectKey;
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole key becomes the name:
  // "github.com/acme/app" gives "app", and plain "app" stays "app".
  s["project_name"] = projectKey.empty() ? "" : projectKey.substr(projectKey.rfind('/') + 1);
  s["workspace_path"] = "";
  s["agent_type"] = agent;
  json::Value used = json::Value::array();
  for (const auto& a : agentsUsed) used.push_back(a);
  // An empty agentsUsed falls back to the main agent, so agents_used has at least one entry.
  if (agentsUsed.empty()) used.push_back(agent);
  s["agents_used"] = used;
  s["model"] = "gpt-5";
  s["employee_id"] = employeeID;
  s["employee_name"] = "Employee " + employeeID;
  s["title"] = "Session " + id;
  s["total_events"] = 2;
  s["total_tokens"] = 300;
  s["estimated_cost_usd"] = 0.01;
  s["first_activity_at"] = lastActivityAt;
  s["last_activity_at"] = lastActivityAt;
  return s;
}

// altKeys switches the trend and breakdown entries to shorter member names, while summary and the
// "model" member keep theirs, so a reader can be tried on both spellings. The breakdowns add up to
// the summary: 80000 + 43456 = 123456 tokens, 30 + 12 = 42 events and 9.0 + 3.5 = 12.5 in cost.
// The trend is not tied to those totals.
json::Value SampleOverview(int days, bool altKeys, bool isAdmin) {
  json::Value o = json::Value::object();
  o["summary"] = json::Value{{"total_tokens", 123456},        {"input_tokens", 60000},      {"output_tokens", 23456},
                             {"cache_read_tokens", 30000},    {"cache_creation_tokens", 10000},
                             {"estimated_cost_usd", 12.5},    {"active_projects", 3},       {"total_sessions", 8},
                             {"total_events", 42}};
  json::Value trend = json::Value::array();
  // Goes from the oldest day to the newest with rising figures. For days = 3, i runs 2, 1, 0 and
  // gives the 16th, 17th and 18th with 1000, 2000 and 3000 tokens. Zero days leaves an empty
  // array.
  for (int i = days - 1; i >= 0; --i) {
    // Days counted back from 2026-12-18 (earlier ones go into November, which has 30 days).
    int day = 18 - i;
    // i = 18 makes day 0 and the date 2026-11-30; i = 47 makes day -29 and the date 2026-11-01.
    // November is as far back as this reaches, so days must not exceed 48.
    std::string date = day >= 1 ? fmt::format("2026-12-{:02d}", day) : fmt::format("2026-11-{:02d}", 30 + day);
    json::Value p = json::Value::object();
    p[altKeys ? "day" : "date"] = date;
    p[altKeys ? "tokens" : "total_tokens"] = 1000 * (days - i);
    p[altKeys ? "events" : "total_events"] = days - i;
    p[altKeys ? "cost_usd" : "estimated_cost_usd"] = 0.5 * (days - i);
    trend.push_back(p);
  }
  o["daily_trend"] = trend;
  o["by_agent"] = json::Value::array(
      {json::Value{{altKeys ? "agent" : "agent_type", "claude-code"}, {altKeys ? "tokens" : "total_tokens", 80000},
                   {altKeys ? "events" : "total_events", 30}},
       json::Value{{altKeys ? "agent" : "agent_type", "codex"}, {altKeys ? "tokens" : "total_tokens", 43456},
                   {altKeys ? "events" : "total_events", 12}}});
  o["by_model"] = json::Value::array(
      {json::Value{{"model", "claude-sonnet"}, {altKeys ? "tokens" : "total_tokens", 80000},
                   {altKeys ? "cost_usd" : "estimated_cost_usd", 9.0}},
       json::Value{{"model", "gpt-5"}, {altKeys ? "tokens" : "total_tokens", 43456},
                   {altKeys ? "cost_usd" : "estimated_cost_usd", 3.5}}});
  o["viewer"] = json::Value{{"role", isAdmin ? "org_admin" : "member"}, {"is_admin", isAdmin}};
  return o;
}

void ServeOverview(FakeServer& fs, const json::Value& overview) {
  fs.Script("GET", "/api/v1/dashboard/overview", {FakeServer::JSONReply(200, overview)});
}

// Each session needs its own non-empty session_id, because the id becomes part of its detail and
// delete paths.
void ServeSessions(FakeServer& fs, const std::vector<json::Value>& sessions, const json::Value& viewer) {
  json::Value list = json::Value::object();
  list["days"] = 30;
  list["total"] = sessions.size();
  // A null viewer leaves the member out altogether instead of sending null, so a test can cover a
  // reply without it.
  if (!viewer.is_null()) list["viewer"] = viewer;
  list["sessions"] = json::Value::array();
  for (const auto& s : sessions) list["sessions"].push_back(s);
  fs.Script("GET", "/api/v1/sessions", {FakeServer::JSONReply(200, list)});
  for (const auto& s : sessions) {
    const std::string id = str(s, "session_id");
    json::Value detail = json::Value::object();
    detail["session"] = s;
    detail["events"] = json::Value::array({sampleEvent(s, 1), sampleEvent(s, 2)});
    detail["total_events"] = 2;
    // The touch count of 2 agrees with the two events above, each of which lists src/main.go.
    detail["files_touched"] = json::Value::array(
        {json::Value{{"path", "src/main.go"}, {"touch_count", 2}, {"last_touched_at", str(s, "last_activity_at")},
                     {"contributors", json::Value::array({str(s, "employee_id")})}}});
    detail["shares"] = json::Value::array();
    detail["share_links"] = json::Value::array();
    fs.Script("GET", "/api/v1/sessions/" + id, {FakeServer::JSONReply(200, detail)});
    fs.Script("DELETE", "/api/v1/sessions/" + id,
              {FakeServer::JSONReply(200, json::Value{{"ok", true}, {"session_id", id}, {"deleted_events", 2},
                                                      {"revoked_shares", 0}, {"revoked_links", 0}})});
  }
}

void ServeBatchDelete(FakeServer& fs, const std::set<std::string>& failing, bool withResults) {
  // Both settings are captured by value because the handler runs on later requests, after this
  // function's parameters are gone.
  fs.Handle("POST", "/api/v1/sessions/batch-delete", [failing, withResults](const RecordedRequest& req) {
    json::Value out = json::Value::object();
    int deleted = 0;
    json::Value results = json::Value::array();
    // For ids a and b with b in failing, the reply has deleted_sessions 1, deleted_events 2, and
    // an error in b's result. An id sent twice is counted twice, and an unreadable body gives zero
    // counts.
    for (const auto& id : requestedIDs(req)) {
      bool ok = failing.count(id) == 0;
      deleted += ok ? 1 : 0;
      json::Value r = json::Value{{"session_id", id}, {"ok", ok}};
      if (ok) r["deleted_events"] = 2;
      if (!ok) r["error"] = "session not found";
      results.push_back(r);
    }
    // The overall ok stays true with status 200 even when ids fail. Failures show only in results,
    // or, when withResults is false, as a deleted_sessions lower than the number requested.
    out["ok"] = true;
    out["deleted_sessions"] = deleted;
    out["deleted_events"] = deleted * 2;
    if (withResults) out["results"] = results;
    return FakeServer::JSONReply(200, out);
  });
}

// Switches the server to its old behaviour, then offers sessions by the older routes: one list,
// plus a timeline per project. The list carries no total or viewer, unlike the one from
// ServeSessions.
void ServeOldSessions(FakeServer& fs, const std::vector<json::Value>& sessions) {
  fs.ActAsOldServer();
  json::Value list = json::Value::object();
  list["days"] = 0;
  list["sessions"] = json::Value::array();
  std::map<std::string, std::vector<json::Value>> byProject;
  for (const auto& s : sessions) {
    list["sessions"].push_back(s);
    // Blank and whitespace-only keys are grouped under "general", so those sessions still get a
    // timeline with a usable path. The listed session itself keeps its key untrimmed.
    std::string key(str::TrimSpace(str(s, "project_key")));
    byProject[key.empty() ? "general" : key].push_back(s);
  }
  fs.Script("GET", "/api/v1/shares/my-sessions", {FakeServer::JSONReply(200, list)});
  for (const auto& [key, members] : byProject) {
    json::Value timeline = json::Value::object();
    timeline["project"] = json::Value{{"workspace_path", "/work/" + key},
                                      {"git_repo", "https://example.com/" + key + ".git"},
                                      {"git_branch", "main"},
                                      {"total_events", 0}};
    timeline["files_touched"] = json::Value::array();
    timeline["events"] = json::Value::array();
    // Adds one event per session, so a project's timeline mentions each of its sessions; the
    // events carry session_id to tell them apart.
    for (const auto& s : members) timeline["events"].push_back(sampleEvent(s, 1));
    // The key is put into the path as it is, so the slashes in a key such as github.com/acme/app
    // become extra path segments.
    fs.Script("GET", "/api/v1/projects/" + key + "/timeline", {FakeServer::JSONReply(200, timeline)});
  }
}

// The share is its own root at depth 0, that is, the start of a relay. Its session_stats repeat
// the event and token totals of SampleSession, but the agent type is always codex, whichever
// session is named.
json::Value SampleShare(const std::string& id, const std::string& sessionID) {
  json::Value s = json::Value::object();
  s["id"] = id;
  s["enterprise_id"] = "ent-1";
  s["session_id"] = sessionID;
  s["project_key"] = "github.com/acme/app";
  s["project_name"] = "app";
  s["title"] = "Relay " + id;
  s["stage"] = "review";
  s["stage_label"] = "Review";
  s["handoff_note"] = "please review";
  s["root_share_id"] = id;
  s["relay_depth"] = 0;
  s["shared_by_user_id"] = 7;
  s["shared_by_username"] = "alice";
  s["status"] = "active";
  s["targets"] = json::Value::array({json::Value{{"target_type", "user"}, {"target_id", "8"}, {"target_name", "Bob"}}});
  s["receipts"] = json::Value::array();
  s["acknowledged_count"] = 0;
  s["viewed_count"] = 0;
  s["my_status"] = "pending";
  s["is_sharer"] = true;
  s["session_stats"] = json::Value{{"total_events", 2}, {"total_tokens", 300}, {"agent_type", "codex"}};
  return s;
}

// The token and the end of share_url both come from the id, so id l1 gives tok-l1 in both places.
// Keep them in step if either changes.
json::Value SampleLink(const std::string& id, const std::string& sessionID) {
  json::Value l = json::Value::object();
  l["id"] = id;
  l["token"] = "tok-" + id;
  l["enterprise_id"] = "ent-1";
  l["session_id"] = sessionID;
  l["title"] = "Link " + id;
  l["view_count"] = 1;
  l["status"] = "active";
  l["share_url"] = "https://example.com/s/tok-" + id;
  return l;
}

json::Value SampleArtifact(const std::string& id, const std::string& fileName) {
  return json::Value{{"id", id}, {"file_name", fileName}, {"mime_type", "text/plain"}, {"file_size", 0}};
}

// Share ids must be distinct and must not be "colleagues" or "links", since those words already
// name GET routes at the same place in the path.
void ServeShares(FakeServer& fs, const std::vector<json::Value>& shares, bool wrapCreated) {
  fs.Script("GET", "/api/v1/shares/colleagues",
            {FakeServer::JSONReply(
                200, json::Value{{"enterprise", json::Value{{"id", "ent-1"}, {"name", "Acme"}, {"slug", "acme"}}},
                                 {"departments", json::Value::array()},
                                 {"users", json::Value::array({json::Value{{"id", 8}, {"username", "bob"}}})}})});
  json::Value list = json::Value::object();
  list["box"] = "sent";
  list["total"] = shares.size();
  list["sent_count"] = shares.size();
  list["shares"] = json::Value::array();
  for (const auto& s : shares) list["shares"].push_back(s);
  fs.Script("GET", "/api/v1/shares", {FakeServer::JSONReply(200, list)});
  // The create reply is built from the first share, whatever the client posts. With no shares
  // there is nothing to return, so the POST route is not registered here.
  if (!shares.empty()) {
    // The created share arrives either inside a "share" member or as the bare object, so a client
    // can be checked against both shapes.
    Reply created = FakeServer::JSONReply(201, wrapCreated ? json::Value{{"share", shares[0]}} : shares[0]);
    fs.Script("POST", "/api/v1/shares", {created});
  }
  for (const auto& s : shares) {
    const std::string id = str(s, "id");
    json::Value detail = json::Value{{"share", s}, {"events", json::Value::array()}, {"memory_brief", "brief"}};
    fs.Script("GET", "/api/v1/shares/" + id, {FakeServer::JSONReply(200, detail)});
    fs.Script("DELETE", "/api/v1/shares/" + id,
              {FakeServer::JSONReply(200, json::Value{{"ok", true}, {"id", id}, {"status", "revoked"}})});
    fs.Script("POST", "/api/v1/shares/" + id + "/ack",
              {FakeServer::JSONReply(200, json::Value{{"ok", true}, {"share_id", id}})});
  }
}

// As with shares, creating a link returns the first entry, and an empty list registers no POST
// route.
void ServeShareLinks(FakeServer& fs, const std::vector<json::Value>& links, bool listAsShareLinks) {
  if (!links.empty()) fs.Script("POST", "/api/v1/shares/links", {FakeServer::JSONReply(201, {{"link", links[0]}})});
  json::Value arr = json::Value::array();
  for (const auto& l : links) arr.push_back(l);
  json::Value list = json::Value::object();
  if (listAsShareLinks) {
    // In this shape total is 0 even when share_links has entries, so a reader has to go by the
    // array and not the count.
    list["total"] = 0;
    list["share_links"] = arr;
  } else {
    list["total"] = links.size();
    list["links"] = arr;
  }
  fs.Script("GET", "/api/v1/shares/links", {FakeServer::JSONReply(200, list)});
  for (const auto& l : links) {
    const std::string id = str(l, "id");
    fs.Script("DELETE", "/api/v1/shares/links/" + id,
              {FakeServer::JSONReply(200, json::Value{{"ok", true}, {"id", id}, {"status", "revoked"}})});
  }
}

// One handler serves uploads to both the share and the link, so either path returns the same
// artifactID.
void ServeArtifacts(FakeServer& fs, const std::string& shareID, const std::string& linkID,
                    const std::string& artifactID, bool bare) {
  auto handler = [artifactID, bare](const RecordedRequest& req) {
    json::Value a = json::Value::object();
    a["id"] = artifactID;
    a["file_name"] = "upload.bin";
    // Type, size and hash are taken from the request received, so a test can compare them with
    // what it sent. The file name is fixed and does not reflect the upload.
    a["mime_type"] = req.Header("Content-Type");
    a["file_size"] = req.BodySize;
    a["sha256"] = req.BodySHA256;
    return FakeServer::JSONReply(201, bare ? a : json::Value{{"artifact", a}, {"mcp_prompt", "use it"}});
  };
  fs.Handle("POST", "/api/v1/shares/" + shareID + "/artifacts", handler);
  fs.Handle("POST", "/api/v1/shares/links/" + linkID + "/artifacts", handler);
  fs.Script("DELETE", "/api/v1/shares/" + shareID + "/artifacts/" + artifactID,
            {FakeServer::JSONReply(200, {{"ok", true}})});
  fs.Script("DELETE", "/api/v1/shares/links/" + linkID + "/artifacts/" + artifactID,
            {FakeServer::JSONReply(200, {{"ok", true}})});
}

// The caller supplies the whole reply, so failures can be served here as well as the result of
// DownloadReply. Only the share path is registered, not one for links.
void ServeArtifactDownload(FakeServer& fs, const std::string& shareID, const std::string& artifactID, Reply reply) {
  fs.Script("GET", "/api/v1/shares/" + shareID + "/artifacts/" + artifactID + "/download", {std::move(reply)});
}

Reply DownloadReply(const std::string& bytes, const std::string& disposition, const std::string& contentType) {
  Reply r;
  r.Status = 200;
  r.Body = bytes;
  r.ContentType = contentType;
  // An empty disposition sends no header at all, which lets a test cover a download that names no
  // file.
  if (!disposition.empty()) r.ExtraHeaders.emplace_back("Content-Disposition", disposition);
  return r;
}

// Accept and Slow share a handler and differ only in the reply's delay; the delay argument has no
// effect in the other modes.
void ScriptEventBatch(FakeServer& fs, BatchMode mode, std::chrono::milliseconds delay) {
  switch (mode) {
    case BatchMode::Accept:
    case BatchMode::Slow:
      fs.Handle("POST", FakeServer::kBatchPath, [mode, delay](const RecordedRequest& req) {
        // The accepted count comes from the request itself, so a batch of three events is answered
        // with 3.
        Reply r = FakeServer::JSONReply(200, json::Value{{"accepted", FakeServer::BatchEvents(req).size()}});
        if (mode == BatchMode::Slow) r.Delay = delay;
        return r;
      });
      return;
    case BatchMode::Fail:
      // Fail is scripted rather than handled, as the refusal does not depend on the events sent.
      fs.Script("POST", FakeServer::kBatchPath,
                {FakeServer::Refusal(500, FakeServer::ErrorShape::ErrorMember, "ingest unavailable")});
      return;
  }
}

}  // namespace tl::testutil
