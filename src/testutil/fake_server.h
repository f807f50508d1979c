// A fake reporting server: a real HTTP server on 127.0.0.1 with a port of its own, which
// records every request and answers each route from a script. Routes are scripted by method
// and path; what is not scripted gets the default answer. The event batch route
// (POST /api/v1/events/batch) accepts every batch until a test scripts it otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tl::testutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string Method;
  std::string Path;    // decoded path; the absolute URL when sent to a proxy
  std::string Query;   // raw query text after "?", empty when none
  std::string Target;  // the request target as sent
  HeaderList Headers;
  std::string Body;
  // The whole body's size and lower-case hex SHA-256. Artifact uploads (POST .../artifacts) are
  // read as they arrive and keep only their first kKeptStreamedBody bytes in Body, so a large
  // upload costs the fake no memory.
  int64_t BodySize = 0;
  std::string BodySHA256;
  // First value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::chrono::milliseconds Delay{0};  // waited before answering (cut short when the server stops)
  HeaderList ExtraHeaders;
  // Sent chunked in small pieces, without a Content-Length.
  bool Chunked = false;
  // Above zero: the body is this many bytes of PatternByte, made while sending (never held
  // whole); Body is ignored. Sent with a Content-Length unless Chunked.
  int64_t GeneratedSize = 0;
};

// Byte i of a generated body.
inline char PatternByte(int64_t i) { return static_cast<char>('a' + i % 26); }
inline constexpr size_t kKeptStreamedBody = size_t{1} << 20;

struct FakeServerOptions {
  // Serve HTTPS with a self-signed certificate made at start (see CertFile) for 127.0.0.1,
  // localhost and the names below.
  bool TLS = false;
  std::vector<std::string> DNSNames;
};

class FakeServer {
 public:
  inline static constexpr const char* kBatchPath = "/api/v1/events/batch";

  // Starts listening at once; the destructor stops the server.
  FakeServer();
  explicit FakeServer(FakeServerOptions options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT" ("https://" with TLS), no trailing slash.
  std::string URL() const;
  int Port() const;
  // With TLS: the PEM file of the server's certificate, for a client to trust.
  const std::string& CertFile() const;

  // Answers METHOD PATH with the replies in turn; the last one repeats. Replaces any earlier
  // script of the route.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Answers METHOD PATH by calling the function (on a server thread).
  void Handle(const std::string& method, const std::string& path,
              std::function<Reply(const RecordedRequest&)> handler);
  // The answer for routes without a script; 404 {"error":"not found"} at first.
  void SetDefault(Reply reply);

  // --- Reporting-server shapes for the client's tests ---------------------------------------

  // A JSON reply with the value as its body.
  static Reply JSONReply(int status, const json::Value& body);
  // The three shapes a refusing server uses: {"error": m}, {"message": m}, or m as plain text.
  enum class ErrorShape { ErrorMember, MessageMember, PlainText };
  static Reply Refusal(int status, ErrorShape shape, const std::string& message);

  // Serves the identity routes of a current server. GET /api/health answers {"status":"ok",
  // "version": version, ...}. GET /api/auth/me answers the user (authenticated, auth_method
  // "api_key") to "Authorization: Bearer <api_key>", 401 {"error":"invalid api key"} to any other
  // key, and {"authenticated":false,"login_required":true,...} without a key.
  void ServeIdentity(const std::string& api_key, const json::Value& user, const std::string& version = "1.4.0");
  // Serves the MCP endpoint (POST /mcp): initialize answers {"result":{}} with the session id
  // in Mcp-Session-Id when it is not empty; tools/list answers the tool names, as plain JSON or
  // as an event stream ending in "data: [DONE]"; any other method a JSON-RPC error.
  void ServeMCP(const std::vector<std::string>& tools, const std::string& session_id = "", bool event_stream = false);
  // Plays a v0.1.0 server: every route without a script answers 404 {"error":"unknown api
  // route: METHOD PATH"}.
  void ActAsOldServer();

  // --- Sign-in routes -------------------------------------------------------------------------

  // The usual browser and code sign-in of a current server.
  struct CLILoginScript {
    int PendingPolls = 0;       // "pending" answers before the final one
    int64_t PollIntervalMs = 20;
    int64_t ExpiresIn = 600;
    std::string RequestID = "req-1";
    std::string PollSecret = "poll-secret-1";
    std::string UserCode = "WXYZ-1234";
    std::string AuthorizeURL;   // empty: URL() + "/authorize?request_id=" + RequestID
    std::string FinalStatus = "approved";  // with Config when "approved"
    std::string FinalError;     // the final reply's "error", when not empty
    json::Value Config;         // the approved "config"
    std::string ExchangeCode;   // accepted once by the exchange route; again: 409 "consumed"
  };
  // POST /api/auth/cli/start answers 200 with the session; /api/auth/cli/poll answers
  // "pending" PendingPolls times, then the final status, to the right request id and secret
  // (401 to others); /api/auth/cli/exchange answers the code as described above, any other
  // code 400 {"status":"invalid","error":"invalid exchange code"}.
  void ServeCLILogin(const CLILoginScript& script);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // The events of a recorded batch request body, in order; empty when it does not parse.
  static std::vector<json::Value> BatchEvents(const RecordedRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that refuses connections while the object lives: bound but never listening,
// so no other test can take it over in the meantime.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tl::testutil
