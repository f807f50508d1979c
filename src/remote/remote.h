// The client of the reporting server's JSON API: the Client record, the one routine every JSON
// call passes through (doJSON), the error of a call the server refused (APIError), the
// recognition of old servers, and the two identity calls. The event batch upload has its own
// client (uploader) and the browser sign-in calls theirs (authcli).
//
// A refused call comes back as a tl::Error whose identity is ErrAPIError and whose text is the
// APIError's text; AsAPIError reads the status and the server's message back out of it.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/http_client.h"
#include "remote/records.h"

namespace tl::remote {

// The client has no server address; no request is made. Distinct from the uploader's error of
// the same text.
inline constexpr ErrorCode ErrRemoteServerURLNotConfigured{"server_url is not configured"};
// The identity of every APIError carried as a tl::Error.
inline constexpr ErrorCode ErrAPIError{"remote API error"};
// A relay or share link asked for with neither a session nor a whole project: refused before
// anything is sent, so the caller can answer it as its own request's fault.
inline constexpr ErrorCode ErrShareScopeRequired{"session_id, session_ids, or project_key is required"};

inline constexpr std::chrono::seconds kDefaultTimeout{15};
// Reply bodies are read up to this size; a longer one is cut (and then fails to decode).
inline constexpr size_t kMaxReplyBody = size_t{16} << 20;

// A call that reached the server and got a status outside 200..299, or a failure the client
// reports in the same form (404 and 501 for operations an old server lacks).
struct APIError {
  int StatusCode = 0;
  std::string Message;
  // "remote API error (404): msg", or "remote API error (500)" without a message.
  std::string Error() const;
  // As a tl::Error with the identity ErrAPIError and the text above.
  tl::Error ToError() const;
};

// The APIError an error is or wraps (wrappers only put context in front of the text);
// nullopt for every other error.
std::optional<APIError> AsAPIError(const tl::Error& err);

// Reply of /api/health.
struct HealthResponse {
  std::string Status;               // "status": "ok" when the server is ready
  std::string Version;              // "version"
  int64_t DBEvents = 0;             // "db_events"
  bool AuthRequired = false;        // "auth_required"
  bool IngestAuthRequired = false;  // "ingest_auth_required"
  bool AdminAuthRequired = false;   // "admin_auth_required"
  bool LoginRequired = false;       // "login_required"
  bool operator==(const HealthResponse&) const = default;
};

struct AuthUser {
  int64_t ID = 0;                            // "id"
  std::string Username;                      // "username"
  std::string DisplayName;                   // "display_name"
  std::string Role;                          // "role"
  std::string EnterpriseID;                  // "enterprise_id"
  std::string EnterpriseName;                // "enterprise_name", left out when empty
  std::string EnterpriseSlug;                // "enterprise_slug", left out when empty
  std::optional<std::string> DepartmentID;   // "department_id", string or null; left out when null
  std::string DepartmentName;                // "department_name", left out when empty
  std::string EmployeeID;                    // "employee_id", left out when empty
  std::string Email;                         // "email", left out when empty
  bool operator==(const AuthUser&) const = default;
};

// Reply of /api/auth/me.
struct AuthMeResponse {
  bool Authenticated = false;          // "authenticated"
  bool LoginRequired = false;          // "login_required"
  std::string AuthMethod;              // "auth_method"
  bool AdminAPIKeyConfigured = false;  // "admin_api_key_configured"
  std::optional<AuthUser> User;        // "user", null when absent
  bool operator==(const AuthMeResponse&) const = default;
};

// Encoders in field order (as the Control Center hands them to the web interface) and decoders
// that ignore unknown members; a known member of the wrong kind is an error, null leaves the
// field as it is.
json::Value ToJSON(const HealthResponse& h);
json::Value ToJSON(const AuthUser& u);
json::Value ToJSON(const AuthMeResponse& a);
Result<HealthResponse> HealthResponseFromJSON(const json::Value& v);
Result<AuthUser> AuthUserFromJSON(const json::Value& v);
Result<AuthMeResponse> AuthMeResponseFromJSON(const json::Value& v);

// Query members by name; each name may carry several values. Encoded with the names in sorted
// order, names and values escaped as URL query text.
using Query = std::map<std::string, std::vector<std::string>>;

// The filters of the overview and the session list. Texts are trimmed and sent only when not
// blank, integers only above zero; an offset (zero included) goes as tz_offset and tz_offset_min.
struct SessionQuery {
  int64_t Days = 0;
  std::string StartDate, EndDate;  // local dates "2006-01-02"
  // The browser's zone offset in minutes (UTC minus local time, positive west).
  std::optional<int64_t> TzOffset;
  std::string Agent, Project, Q;  // the list only
  int64_t Limit = 0;               // the list only
  bool MineOnly = false;           // "1" when set
  std::string EmployeeID;          // the list only
};

// The filters of the relay list; flags go as "true".
struct ShareListQuery {
  std::string Box, Stage, Project, Q;
  bool UnacknowledgedOnly = false;
  bool IncludeRevoked = false;
  std::string EnterpriseID;
  int64_t Limit = 0;
};

// The bytes of an artifact being uploaded: called once, it hands every piece to `write` in
// order and returns (an error fails the upload). Read on the calling task while the request
// is sent, so nothing holds the file whole.
using ArtifactBody = std::function<Status(const platform::BodyWriter& write)>;

struct ArtifactUpload {
  ArtifactBody Body;
  std::string FileName;
  std::string MimeType;  // "application/octet-stream" when blank
  int64_t Size = 0;      // sent as Content-Length when above zero, chunked otherwise
  std::string Stage, Note;
  int64_t RoundNumber = 0;
};

// An open reply body. Read gives the next bytes (0 at the end); an error of the transfer comes
// back from Read. Close ends the transfer early and is safe to call twice.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

struct ArtifactStream {
  std::shared_ptr<BodyReader> Body;  // open; the caller drains and closes it
  std::string ContentType;
  std::string ContentDisposition;  // as sent
  int64_t ContentLength = -1;      // negative when unknown
  std::string FileName;            // from the disposition; empty when none
};

// Artifact transfers run with at least this time-out (a client without one keeps none).
inline constexpr std::chrono::seconds kTransferTimeout{300};
// A failed download's body is read up to this size for its message.
inline constexpr size_t kMaxDownloadErrorBody = size_t{1} << 20;

struct Client {
  std::string ServerURL;  // trimmed of blanks and of every trailing "/"
  std::string APIKey;     // trimmed; empty when not signed in
  // The client of the JSON calls (15 s in total per call); null: a new one with 15 s.
  std::shared_ptr<const platform::HttpClient> HTTPClient;
  // The configuration the client was made from; its employee id is the user's own for the
  // filters that stand in for an old server's missing routes.
  config::Config cfg;

  // The one routine every JSON call of this client passes through. `path` begins with "/"; the
  // query is sent when it holds at least one name; `body` (when given) goes as JSON; `reply`
  // (when given) receives the decoded 2xx body, and stays untouched when that body is blank.
  // Errors: ErrRemoteServerURLNotConfigured before any request; transport, reading and decoding
  // failures unchanged; any other status an APIError (see AsAPIError).
  Status doJSON(const Context& ctx, std::string_view method, std::string_view path, const Query& query,
                const json::Value* body, json::Value* reply) const;

  // GET /api/health.
  Result<HealthResponse> GetHealth(const Context& ctx) const;
  // GET /api/auth/me.
  Result<AuthMeResponse> GetAuthMe(const Context& ctx) const;

  // --- Uploaded sessions and the overview (sessions.cpp) --------------------------------------

  // GET /api/v1/dashboard/overview: the server's object as it came (blank or null: {}).
  Result<json::Value> GetDashboardOverview(const Context& ctx, const SessionQuery& q) const;
  // GET /api/v1/sessions; an old server's list is rebuilt from /api/v1/shares/my-sessions.
  Result<ListSessionsResponse> ListSessions(const Context& ctx, const SessionQuery& q) const;
  // GET /api/v1/sessions/{id}; an old server's detail is rebuilt from its project timeline.
  Result<SessionDetailResponse> GetSessionDetail(const Context& ctx, std::string_view sessionID, int64_t limit) const;
  // DELETE /api/v1/sessions/{id}; 501 with the upgrade hint on an old server.
  Result<DeleteSessionResponse> DeleteSession(const Context& ctx, std::string_view sessionID) const;
  // POST /api/v1/sessions/batch-delete with the ids trimmed, blanks dropped, order and repeats kept.
  Result<BatchDeleteSessionsResponse> BatchDeleteSessions(const Context& ctx,
                                                          const std::vector<std::string>& sessionIDs) const;

  // --- Relays, share links and artifacts (shares.cpp, artifacts.cpp) ---------------------------

  Result<ColleaguesResponse> ListColleagues(const Context& ctx, std::string_view enterpriseID) const;
  Result<ListSharesResponse> ListShares(const Context& ctx, const ShareListQuery& q) const;
  // include_events and record_view go as "true" or "false" when given, not at all otherwise.
  Result<ShareDetailResponse> GetShareDetail(const Context& ctx, std::string_view shareID, int64_t limit,
                                             std::optional<bool> includeEvents,
                                             std::optional<bool> recordView) const;
  Result<SessionShare> CreateShare(const Context& ctx, const CreateShareRequest& req) const;
  Result<RevokeResponse> RevokeShare(const Context& ctx, std::string_view shareID) const;
  Result<AckShareResponse> AckShare(const Context& ctx, std::string_view shareID, std::string_view memoryNote,
                                    std::string_view linkedSessionID, std::string_view status) const;
  // 501 with the upgrade hint on an old server.
  Result<ShareLink> CreateShareLink(const Context& ctx, const CreateShareLinkRequest& req) const;
  // An old server has no links: an empty list and no error.
  Result<ListShareLinksResponse> ListShareLinks(const Context& ctx, std::string_view sessionID,
                                                bool includeRevoked) const;
  Result<RevokeResponse> RevokeShareLink(const Context& ctx, std::string_view linkID) const;
  // POST the raw bytes as an attachment of the relay (link); streamed, at least 300 s.
  Result<UploadShareArtifactResult> UploadShareArtifactDetailed(const Context& ctx, std::string_view shareID,
                                                                const ArtifactUpload& up) const;
  Result<ShareArtifact> UploadShareArtifact(const Context& ctx, std::string_view shareID,
                                            const ArtifactUpload& up) const;
  Result<ShareArtifact> UploadShareLinkArtifact(const Context& ctx, std::string_view linkID,
                                                const ArtifactUpload& up) const;
  // The open reply of an artifact; the caller drains and closes its Body.
  Result<ArtifactStream> DownloadShareArtifact(const Context& ctx, std::string_view shareID,
                                               std::string_view artifactID, bool inlineView) const;
  Status DeleteShareArtifact(const Context& ctx, std::string_view shareID, std::string_view artifactID) const;
  Status DeleteShareLinkArtifact(const Context& ctx, std::string_view linkID, std::string_view artifactID) const;
};

// Copies the configuration, trims the address (blanks, then every trailing "/") and the key,
// and sets an HTTP client with a 15-second time-out. Never fails: a blank address is reported
// by the first call.
Client NewClient(const config::Config& cfg);

// --- For the methods of this package ------------------------------------------------------------

// Whether a failed call met a server that does not know the route: an APIError with status
// 404 whose message, lower-cased, contains "unknown api route".
bool isUnknownRoute404(const tl::Error& err);
// What a method returns for an operation an old (v0.1.0) server cannot do: an APIError with
// status 501 and a localized upgrade hint.
tl::Error errUpgradeServerV010();
// The APIError of a reply outside 2xx, its message read from the body as doJSON reads it.
tl::Error refusalError(const Client& c, int status, std::string_view body);

// Wire helpers every method follows: an identifier placed in a path is trimmed and escaped as
// one path segment ("/" becomes %2F, a blank %20); a query text is sent only when it is not
// blank (trimmed), an integer only when greater than zero, a flag only when set.
std::string pathSegment(std::string_view id);
void addQueryText(Query& q, const std::string& name, std::string_view value);
void addQueryInt(Query& q, const std::string& name, int64_t value);
void addQueryFlag(Query& q, const std::string& name, bool set, std::string_view value);
// Go's url.Values.Encode: names sorted, "name=value" pairs joined by "&".
std::string encodeQuery(const Query& q);

// The look-back days an old server is asked for, from the list's days and dates (now: the
// clock; dates are local).
int64_t deriveFallbackDays(int64_t days, std::string_view startDate, std::string_view endDate, Time now);
// Whether the session's last (else first) activity falls in the local date window; the offset
// is the browser's (UTC minus local time), none: the machine's zone.
bool matchesSessionDateWindow(std::string_view startDate, std::string_view endDate, std::optional<int64_t> tzOffset,
                              const RemoteSession& s);
bool matchesSessionAgent(const RemoteSession& s, std::string_view agent);
// The trimmed filename parameter of a Content-Disposition (RFC 2183, RFC 2231 encoding); empty
// when blank or unreadable.
std::string parseDispositionFilename(std::string_view header);

}  // namespace tl::remote
