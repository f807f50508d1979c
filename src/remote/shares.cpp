// Relays ("shares") and read-only share links: colleagues as recipients, creating, listing,
// reading, acknowledging and revoking relays, and managing links.
#include "base/strings.h"
#include "remote/remote.h"

namespace tl::remote {
namespace {

// Sends one request and decodes its reply. A failed request is passed on unchanged, and a null
// body gives a default T, so an empty answer is a success to the caller. A null `body` pointer
// means the request carries none.
template <typename T>
Result<T> call(const Client& c, const Context& ctx, std::string_view method, const std::string& path,
               const Query& q, const json::Value* body) {
  json::Value reply;
  if (Status st = c.doJSON(ctx, method, path, q, body, &reply); !st) return Fail(st.error());
  if (reply.is_null()) return T{};
  return FromJSON<T>(reply);
}

// A relay or a link may be asked for without a session only as a whole project.
template <typename Req>
Status checkScope(const Req& req) {
  // One entry in SessionIDs is enough, even when SessionID is blank. The entries themselves are
  // not looked at.
  if (!str::TrimSpace(req.SessionID).empty() || !req.SessionIDs.empty()) return {};
  // The comparison ignores outer blanks but not case: " project " passes and "Project" does not.
  if (str::TrimSpace(req.ShareScope) == "project" && !str::TrimSpace(req.ProjectKey).empty()) return {};
  return Fail(Error(ErrShareScopeRequired));
}

// A creation reply: the record wrapped under `member` when that is a record, else the bare one.
template <typename T>
Result<T> unwrapCreated(const json::Value& reply, std::string_view member) {
  if (reply.is_object()) {
    if (const json::Value* inner = json::Find(reply, member); inner != nullptr && inner->is_object()) {
      // A wrapped record that does not decode is not an error yet: the reply as a whole is tried
      // next, and that result is what the caller sees.
      if (auto rec = FromJSON<T>(*inner)) return rec;
    }
  }
  if (reply.is_null()) return T{};
  return FromJSON<T>(reply);
}

// Escaping keeps the id within one segment: "sh 1" becomes /api/v1/shares/sh%201.
std::string sharePath(std::string_view id) { return "/api/v1/shares/" + pathSegment(id); }
std::string linkPath(std::string_view id) { return "/api/v1/shares/links/" + pathSegment(id); }
// Ids are tested with this before a path is built from them; an empty one would leave just the
// collection's path with a slash at its end.
bool blank(std::string_view s) { return str::TrimSpace(s).empty(); }

}  // namespace

Result<ColleaguesResponse> Client::ListColleagues(const Context& ctx, std::string_view enterpriseID) const {
  Query q;
  addQueryText(q, "enterprise_id", enterpriseID);
  return call<ColleaguesResponse>(*this, ctx, "GET", "/api/v1/shares/colleagues", q, nullptr);
}

Result<ListSharesResponse> Client::ListShares(const Context& ctx, const ShareListQuery& in) const {
  Query q;
  addQueryText(q, "box", in.Box);
  addQueryText(q, "stage", in.Stage);
  addQueryText(q, "project", in.Project);
  addQueryText(q, "q", in.Q);
  // A set flag is sent as the word true and an unset one is left out, so a default query adds
  // nothing to the path.
  addQueryFlag(q, "unacknowledged_only", in.UnacknowledgedOnly, "true");
  addQueryFlag(q, "include_revoked", in.IncludeRevoked, "true");
  addQueryText(q, "enterprise_id", in.EnterpriseID);
  addQueryInt(q, "limit", in.Limit);
  return call<ListSharesResponse>(*this, ctx, "GET", "/api/v1/shares", q, nullptr);
}

Result<ShareDetailResponse> Client::GetShareDetail(const Context& ctx, std::string_view shareID, int64_t limit,
                                                   std::optional<bool> includeEvents,
                                                   std::optional<bool> recordView) const {
  if (blank(shareID)) return Fail(Error("share_id is required"));
  Query q;
  addQueryInt(q, "limit", limit);
  // Three states: unset leaves the choice to the server, whereas false is sent as such. Testing
  // the value alone would lose an explicit false.
  if (includeEvents) q["include_events"].push_back(*includeEvents ? "true" : "false");
  if (recordView) q["record_view"].push_back(*recordView ? "true" : "false");
  return call<ShareDetailResponse>(*this, ctx, "GET", sharePath(shareID), q, nullptr);
}

Result<SessionShare> Client::CreateShare(const Context& ctx, const CreateShareRequest& req) const {
  // Checked before anything is sent. The check trims only for its own comparison; the request goes
  // out with its text as given.
  if (Status st = checkScope(req); !st) return Fail(st.error());
  json::Value body = ToJSON(req);
  json::Value reply;
  if (Status st = doJSON(ctx, "POST", "/api/v1/shares", {}, &body, &reply); !st) return Fail(st.error());
  return unwrapCreated<SessionShare>(reply, "share");
}

Result<RevokeResponse> Client::RevokeShare(const Context& ctx, std::string_view shareID) const {
  if (blank(shareID)) return Fail(Error("share_id is required"));
  return call<RevokeResponse>(*this, ctx, "DELETE", sharePath(shareID), {}, nullptr);
}

Result<AckShareResponse> Client::AckShare(const Context& ctx, std::string_view shareID, std::string_view memoryNote,
                                          std::string_view linkedSessionID, std::string_view status) const {
  if (blank(shareID)) return Fail(Error("share_id is required"));
  // Filled by position as note, linked session, status. All three are strings, so a changed member
  // order in the struct would still compile and swap them.
  AckShareRequest req{std::string(memoryNote), std::string(linkedSessionID), std::string(status)};
  json::Value body = ToJSON(req);
  return call<AckShareResponse>(*this, ctx, "POST", sharePath(shareID) + "/ack", {}, &body);
}

Result<ShareLink> Client::CreateShareLink(const Context& ctx, const CreateShareLinkRequest& req) const {
  if (Status st = checkScope(req); !st) return Fail(st.error());
  json::Value body = ToJSON(req);
  json::Value reply;
  if (Status st = doJSON(ctx, "POST", "/api/v1/shares/links", {}, &body, &reply); !st) {
    // Only a 404 that means the route is unknown turns into the request to upgrade the server;
    // other errors keep their status and message.
    return Fail(isUnknownRoute404(st.error()) ? errUpgradeServerV010() : st.error());
  }
  return unwrapCreated<ShareLink>(reply, "link");
}

Result<ListShareLinksResponse> Client::ListShareLinks(const Context& ctx, std::string_view sessionID,
                                                      bool includeRevoked) const {
  Query q;
  addQueryText(q, "session_id", sessionID);
  addQueryFlag(q, "include_revoked", includeRevoked, "true");
  json::Value reply;
  if (Status st = doJSON(ctx, "GET", "/api/v1/shares/links", q, nullptr, &reply); !st) {
    // A server without the link routes has no links to show, so listing gives an empty result
    // where creating gives an error.
    if (isUnknownRoute404(st.error())) return ListShareLinksResponse{};
    return Fail(st.error());
  }
  ListShareLinksResponse out;
  if (!reply.is_null()) {
    auto decoded = FromJSON<ListShareLinksResponse>(reply);
    if (!decoded) return Fail(decoded.error());
    out = std::move(*decoded);
  }
  // Servers name the list `links` or `share_links`.
  const json::Value* links = reply.is_object() ? json::Find(reply, "links") : nullptr;
  // The raw reply is consulted because the decoded Links is empty both when `links` is missing and
  // when it is []. With {"share_links":[x]} the result is x; with {"links":[],"share_links":[x]}
  // the list stays empty.
  if ((links == nullptr || links->is_null()) && !out.ShareLinks.empty()) out.Links = out.ShareLinks;
  // Must follow the choice of list above: a missing or zero total is replaced by the number of
  // links finally held.
  if (out.Total == 0) out.Total = static_cast<int64_t>(out.Links.size());
  return out;
}

Result<RevokeResponse> Client::RevokeShareLink(const Context& ctx, std::string_view linkID) const {
  if (blank(linkID)) return Fail(Error("link_id is required"));
  return call<RevokeResponse>(*this, ctx, "DELETE", linkPath(linkID), {}, nullptr);
}

}  // namespace tl::remote
