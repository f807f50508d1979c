// The relay and share-link area of the local API: a thin layer over the reporting-server
// client. Each request builds the client from the stored configuration, makes one call with the
// request's context and hands the record back; the MCP prompts of relays are rewritten for the
// recipient (the endpoint filled in, the key left as a placeholder).
#include "base/strings.h"
#include "gui/remote_errors.h"
#include "gui/server.h"
#include "relay/mcp_prompt.h"

namespace tl::gui {
namespace {

// The first value read as a decimal integer; 0 (never sent) when absent or not a number.
int64_t relayQueryInt(const Request& req, std::string_view name) {
  // A negative number passes through unchanged: "limit=-5" yields -5 here, and it is the client
  // that leaves it out of the query it sends. Surrounding blanks are dropped first, so " 20" gives
  // 20.
  int64_t v = 0;
  // Returning a literal 0 keeps the result independent of whatever a failed parse leaves in v.
  if (!str::ParseInt64(str::TrimSpace(req.QueryValue(name)), v)) return 0;
  return v;
}

// Exactly "true" or "1": the list flags are case-sensitive.
bool relayQueryFlag(const Request& req, std::string_view name) {
  // Nothing is trimmed or folded, so "TRUE" and " true" both count as false, the same as an absent
  // parameter.
  const std::string v = req.QueryValue(name);
  return v == "true" || v == "1";
}

// Sent only when given: "false" and "0" mean false, any other text true.
std::optional<bool> relayQueryOptionalFlag(const Request& req, std::string_view name) {
  // raw must stay a named local, because v is a view into its characters and is still read on the
  // return line.
  const std::string raw = req.QueryValue(name);
  std::string_view v = str::TrimSpace(raw);
  if (v.empty()) return std::nullopt;
  // Three outcomes matter to the caller: "" gives nullopt, "0" gives false, and "no" gives true
  // because it is neither of the two false spellings.
  return !(v == "false" || v == "0");
}

// Returns an owned string, so the id stays valid however long the query text it was cut from
// lives. An absent or blank parameter comes back empty, which the callers turn into a 400.
std::string trimmedQuery(const Request& req, std::string_view name) {
  return std::string(str::TrimSpace(req.QueryValue(name)));
}

// Turns a request body into a typed record in two stages: parse it as JSON, then convert the
// object with FromJSON. The stages share one error text, so a caller cannot tell a syntax error
// from a member of the wrong type. An empty body is accepted as an empty record; whether that is
// enough for the call is decided later by the client.
template <class T>
Result<T> decodeRecordBody(const Request& req) {
  json::Value body = json::Value::object();
  if (!decodeJSONBody(req, body)) return Fail(Error("invalid JSON body"));
  // A literal null is treated like an empty body, while an array or a plain value is refused by
  // the check that follows.
  if (body.is_null()) body = json::Value::object();
  if (!body.is_object()) return Fail(Error("invalid JSON body"));
  // Member types are enforced here: {"user_ids":["8"]} is valid JSON but fails, since the ids must
  // be numbers.
  auto decoded = remote::FromJSON<T>(body);
  if (!decoded) return Fail(Error("invalid JSON body"));
  return decoded;
}

}  // namespace

// Routes are registered by path alone, so each handler has to refuse the methods it does not
// serve. The lambdas capture this, so the Server must outlive any use of the router.
void Server::registerRelayRoutes(Router& mux) {
  mux.Handle("/api/local/remote/colleagues", [this](const Request& r) { return handleRemoteColleagues(r); });
  mux.Handle("/api/local/remote/shares", [this](const Request& r) { return handleRemoteShares(r); });
  mux.Handle("/api/local/remote/shares/detail", [this](const Request& r) { return handleRemoteShareDetail(r); });
  mux.Handle("/api/local/remote/shares/ack", [this](const Request& r) { return handleRemoteShareAck(r); });
  mux.Handle("/api/local/remote/share-links", [this](const Request& r) { return handleRemoteShareLinks(r); });
}

// The method is checked before the client is built, so a wrong method gets 405 even on an
// installation with no server configured.
Reply Server::handleRemoteColleagues(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  auto res = client->ListColleagues(req.Ctx, req.QueryValue("enterprise_id"));
  if (!res) return writeRemoteError(res.error());
  return writeJSON(200, remote::ToJSON(*res));
}

// Lists, creates and revokes shares, chosen by method. List and revoke return the client's record
// as it is, while create wraps it in an object with "ok" and "share" and answers 201.
Reply Server::handleRemoteShares(const Request& req) {
  // The client comes first here: an unconfigured installation answers that, whatever the method.
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  if (req.Method == "GET") {
    remote::ShareListQuery q;
    // The text filters are handed over as received. Trimming happens further on: q=" x " leaves
    // the client as q=x.
    q.Box = req.QueryValue("box");
    q.Stage = req.QueryValue("stage");
    q.Project = req.QueryValue("project");
    q.Q = req.QueryValue("q");
    q.UnacknowledgedOnly = relayQueryFlag(req, "unacknowledged_only");
    q.IncludeRevoked = relayQueryFlag(req, "include_revoked");
    q.EnterpriseID = req.QueryValue("enterprise_id");
    q.Limit = relayQueryInt(req, "limit");
    auto res = client->ListShares(req.Ctx, q);
    if (!res) return writeRemoteError(res.error());
    // The loop takes each share by reference so that the rewritten prompt lands in the record
    // serialized on the next line. A copy would send the original prompts.
    for (auto& share : res->Shares) share.MCPPrompt = relay::enrichShareMCPPrompt(share.MCPPrompt, client->ServerURL);
    return writeJSON(200, remote::ToJSON(*res));
  }
  if (req.Method == "POST") {
    auto body = decodeRecordBody<remote::CreateShareRequest>(req);
    if (!body) return writeError(400, "invalid JSON body");
    auto share = client->CreateShare(req.Ctx, *body);
    // This test must come before the general one: a missing session or project is the caller's
    // mistake and gets a 400 with the client's own message, where writeRemoteError would treat it
    // as a failed remote call. The body {} ends here.
    if (!share && share.error().Is(remote::ErrShareScopeRequired)) return writeError(400, share.error().message());
    if (!share) return writeRemoteError(share.error());
    // The rewrite has to precede ToJSON below, which reads the prompt from this record.
    share->MCPPrompt = relay::enrichShareMCPPrompt(share->MCPPrompt, client->ServerURL);
    json::Value out = json::Value::object();
    out["ok"] = true;
    out["share"] = remote::ToJSON(*share);
    return writeJSON(201, out);
  }
  if (req.Method == "DELETE") {
    std::string id = trimmedQuery(req, "share_id");
    // A blank id such as " " stops here, so no revoke request goes out without an id.
    if (id.empty()) return writeError(400, "share_id is required");
    auto res = client->RevokeShare(req.Ctx, id);
    if (!res) return writeRemoteError(res.error());
    return writeJSON(200, remote::ToJSON(*res));
  }
  return methodNotAllowed();
}

// Checks run in the order method, client, id. Without a configured server, a request that also
// lacks share_id therefore gets the configuration error and not the id error.
Reply Server::handleRemoteShareDetail(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  std::string id = trimmedQuery(req, "share_id");
  if (id.empty()) return writeError(400, "share_id is required");
  // The two optional flags keep "not given" apart from false: an absent include_events is left out
  // of the forwarded query, while "0" is forwarded as false.
  auto res = client->GetShareDetail(req.Ctx, id, relayQueryInt(req, "limit"),
                                    relayQueryOptionalFlag(req, "include_events"),
                                    relayQueryOptionalFlag(req, "record_view"));
  if (!res) return writeRemoteError(res.error());
  // A detail carries two prompts, one inside the share and one beside it, and each needs its own
  // rewrite.
  res->Share.MCPPrompt = relay::enrichShareMCPPrompt(res->Share.MCPPrompt, client->ServerURL);
  res->MCPPrompt = relay::enrichShareMCPPrompt(res->MCPPrompt, client->ServerURL);
  return writeJSON(200, remote::ToJSON(*res));
}

Reply Server::handleRemoteShareAck(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  std::string shareID, memoryNote, linkedSessionID, status;
  // Members are read by type, so {"share_id":5} is a decoding error, whereas {"share_id":" "}
  // decodes and fails the id check below.
  if (!decodeJSONBody(req, {{"share_id", &shareID},
                            {"memory_note", &memoryNote},
                            {"linked_session_id", &linkedSessionID},
                            {"status", &status}})) {
    return writeError(400, "invalid JSON body");
  }
  std::string id(str::TrimSpace(shareID));
  if (id.empty()) return writeError(400, "share_id is required");
  // The id is passed trimmed; the note, session id and status go on exactly as they were sent.
  auto res = client->AckShare(req.Ctx, id, memoryNote, linkedSessionID, status);
  if (!res) return writeRemoteError(res.error());
  return writeJSON(200, remote::ToJSON(*res));
}

// Follows the same method split as the shares route, with the client again built first, so an
// unconfigured installation gives that error even for PUT. Links are returned without any prompt
// rewriting.
Reply Server::handleRemoteShareLinks(const Request& req) {
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  if (req.Method == "GET") {
    auto res = client->ListShareLinks(req.Ctx, req.QueryValue("session_id"), relayQueryFlag(req, "include_revoked"));
    if (!res) return writeRemoteError(res.error());
    return writeJSON(200, remote::ToJSON(*res));
  }
  if (req.Method == "POST") {
    auto body = decodeRecordBody<remote::CreateShareLinkRequest>(req);
    if (!body) return writeError(400, "invalid JSON body");
    auto link = client->CreateShareLink(req.Ctx, *body);
    // As with shares, the scope error is picked out before the general case so that it becomes a
    // 400 with its own message.
    if (!link && link.error().Is(remote::ErrShareScopeRequired)) return writeError(400, link.error().message());
    if (!link) return writeRemoteError(link.error());
    json::Value out = json::Value::object();
    out["ok"] = true;
    out["link"] = remote::ToJSON(*link);
    return writeJSON(201, out);
  }
  if (req.Method == "DELETE") {
    // The parameter here is "id", not the "share_id" that the share routes read.
    std::string id = trimmedQuery(req, "id");
    if (id.empty()) return writeError(400, "id is required");
    auto res = client->RevokeShareLink(req.Ctx, id);
    if (!res) return writeRemoteError(res.error());
    return writeJSON(200, remote::ToJSON(*res));
  }
  return methodNotAllowed();
}

}  // namespace tl::gui
