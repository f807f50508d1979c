// A fake reporting server: a real HTTP server on 127.0.0.1 with a port of its own, which
// records every request and answers each route from a script. Routes are scripted by method
// and path; what is not scripted gets the default answer. The event batch route
// (POST /api/v1/events/batch) accepts every batch until a test scripts it otherwise.
#pragma once

#include <chrono>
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
};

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

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // The events of a recorded batch request body, in order; empty when it does not parse.
  static std::vector<json::Value> BatchEvents(const RecordedRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::testutil
