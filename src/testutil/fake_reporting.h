// Scripts of the reporting server's data routes on a FakeServer: the overview, the uploaded
// sessions (current and v0.1.0 servers), relays, share links, artifacts and the event batch.
// The client's tests, the Control Center's endpoint tests and the relay tests share them.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "testutil/fake_server.h"

namespace tl::testutil {

// --- Overview and sessions -----------------------------------------------------------------------

// An uploaded session as the server lists it.
json::Value SampleSession(const std::string& id, const std::string& agent,
                          const std::vector<std::string>& agentsUsed = {}, const std::string& employeeID = "e-1",
                          const std::string& lastActivityAt = "2026-12-18T10:00:00Z",
                          const std::string& projectKey = "github.com/acme/app");

// An overview with `summary`, `daily_trend` (`days` days ending 2026-12-18), `by_agent` and
// `by_model` under the keys `date`, `total_tokens`, `total_events`, `estimated_cost_usd`,
// `agent_type`, or with altKeys their other spellings `day`, `tokens`, `events`, `cost_usd`,
// `agent`; and `viewer` (`is_admin` as given).
json::Value SampleOverview(int days = 7, bool altKeys = false, bool isAdmin = false);
// GET /api/v1/dashboard/overview answers the value.
void ServeOverview(FakeServer& fs, const json::Value& overview);

// A current server's session routes over the given sessions: GET /api/v1/sessions lists them
// all (with the viewer when not null); GET /api/v1/sessions/{id} answers each one's detail;
// DELETE /api/v1/sessions/{id} answers {"ok":true,"session_id":id,"deleted_events":n}.
void ServeSessions(FakeServer& fs, const std::vector<json::Value>& sessions, const json::Value& viewer = nullptr);
// POST /api/v1/sessions/batch-delete: with results, one entry per requested id, `ok` false for
// the failing ids; without, only `deleted_sessions` (the number of ids not failing).
void ServeBatchDelete(FakeServer& fs, const std::set<std::string>& failing = {}, bool withResults = true);
// A v0.1.0 server (ActAsOldServer) that has GET /api/v1/shares/my-sessions over the sessions
// and GET /api/v1/projects/{key}/timeline for each project key of them (with "general" for a
// blank one): {"project":{...,"total_events":n},"files_touched":[...],"events":[...]}.
void ServeOldSessions(FakeServer& fs, const std::vector<json::Value>& sessions);

// --- Relays, links and artifacts ------------------------------------------------------------------

json::Value SampleShare(const std::string& id, const std::string& sessionID);
json::Value SampleLink(const std::string& id, const std::string& sessionID);
json::Value SampleArtifact(const std::string& id, const std::string& fileName);

// GET /api/v1/shares/colleagues; GET /api/v1/shares (box "sent", the shares); POST
// /api/v1/shares answering the first share bare, or wrapped under "share" (201); for each
// share GET and DELETE /api/v1/shares/{id} and POST /api/v1/shares/{id}/ack.
void ServeShares(FakeServer& fs, const std::vector<json::Value>& shares, bool wrapCreated);
// POST /api/v1/shares/links answering the first link under "link" (201); GET lists them under
// "links", or under "share_links" with total 0; DELETE /api/v1/shares/links/{id} for each.
void ServeShareLinks(FakeServer& fs, const std::vector<json::Value>& links, bool listAsShareLinks = false);
// POST /api/v1/shares/{shareID}/artifacts and /api/v1/shares/links/{linkID}/artifacts answer
// {"artifact":{...}} (201) with the received size as file_size (bare when `bare`); DELETE of
// /api/v1/shares/{shareID}/artifacts/{artifactID} and the link variant answer {"ok":true}.
void ServeArtifacts(FakeServer& fs, const std::string& shareID, const std::string& linkID,
                    const std::string& artifactID, bool bare = false);
// GET /api/v1/shares/{shareID}/artifacts/{artifactID}/download answers the reply.
void ServeArtifactDownload(FakeServer& fs, const std::string& shareID, const std::string& artifactID, Reply reply);
// A download reply of the bytes, with a Content-Disposition when not empty.
Reply DownloadReply(const std::string& bytes, const std::string& disposition, const std::string& contentType);

// --- Event batch -------------------------------------------------------------------------------------

enum class BatchMode { Accept, Fail, Slow };
// POST /api/v1/events/batch: accept every batch; fail with 500 {"error":"ingest unavailable"};
// or accept after `delay` (to hold the flush lock while a test acts).
void ScriptEventBatch(FakeServer& fs, BatchMode mode,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(1500));

}  // namespace tl::testutil
