// The shape every Control Center handler has: it takes a small Request record and returns a
// Reply record. The HTTP layer (server_http.cpp) turns sockets into Requests and Replies into
// bytes, so a handler test needs no socket: build a Request, call the handler, read the Reply.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http_client.h"

namespace tl::gui {

// Bodies of the local API's JSON requests are read up to this size; longer ones are cut here
// and then fail to decode.
inline constexpr size_t kMaxJSONBody = size_t{2} << 20;

struct Request {
  std::string Method;  // "GET", "POST", ...
  std::string Path;    // decoded path, without the query
  // Query parameters, decoded, in the order they were sent (repeats kept).
  std::vector<std::pair<std::string, std::string>> Query;
  platform::HttpHeaders Headers;
  std::string Body;           // at most the route's body limit
  bool HasBody = false;       // the request carried a body (even an empty one)
  bool BodyTruncated = false; // the body was longer than the route's limit and was cut
  // Ends when the server shuts down. Long handlers watch it.
  Context Ctx = Context::Background();
  std::string RemoteAddr;
  // Routes registered with StreamBody: the body is not read into Body; this hands it on piece
  // by piece as it arrives (call it once). A piece callback that answers false takes no more
  // pieces (the rest is read and dropped, so the connection stays usable). Fails when the
  // connection fails. Null for every other route.
  std::function<Status(const std::function<bool(std::string_view piece)>& piece)> BodyStream;

  // The first value of the query parameter; empty when absent.
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The first value of the header (names compared without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  // The first cookie of that name (surrounding double quotes removed); nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// What a streaming reply writes through; the HTTP layer flushes every piece at once.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the connection has failed.
  virtual bool Write(std::string_view data) = 0;
  // False once the peer has gone away.
  virtual bool Alive() = 0;
};

struct Reply {
  int Status = 200;
  platform::HttpHeaders Headers;  // in order; SetHeader replaces
  std::string Body;
  // A streaming reply (the event stream): run on the connection's task after the status and
  // headers went out; the reply ends when it returns. Body is ignored then.
  std::function<void(StreamWriter&)> Stream;
  // The length of a streaming reply when known (sent as Content-Length); -1: chunked.
  int64_t StreamLength = -1;

  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) { Headers.emplace_back(std::move(name), std::move(value)); }
  std::string Header(std::string_view name) const { return platform::HeaderValue(Headers, name); }
};

using HandlerFunc = std::function<Reply(const Request&)>;

struct RouteOptions {
  size_t MaxBody = kMaxJSONBody;  // body bytes kept for the handler
  // The handler reads the body itself through Request::BodyStream (uploads that must never sit
  // in memory whole); MaxBody does not apply.
  bool StreamBody = false;
};

// Exact-path routes plus one fallback (the static route of "/"). Built once, then only read.
class Router {
 public:
  struct Route {
    HandlerFunc handler;
    RouteOptions options;
  };
  // Registers the path; a second registration of the same path replaces the first.
  void Handle(std::string path, HandlerFunc handler, RouteOptions options = {});
  void SetFallback(HandlerFunc handler);
  // The route of the path, else the fallback (nullptr when there is none).
  const Route* Find(std::string_view path) const;
  bool Has(std::string_view path) const { return routes_.find(path) != routes_.end(); }
  std::vector<std::string> Paths() const;
  Reply Serve(const Request& req) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
  Route fallback_;
  bool hasFallback_ = false;
};

// --- Reply helpers shared by every handler ---------------------------------------------------

// JSON reply: Content-Type "application/json; charset=utf-8", Cache-Control "no-store", the
// value as compact JSON plus one newline ("<", ">", "&" escaped). Members keep the value's own
// order: records are built in field order; map-shaped replies list their keys sorted (build
// them so, or pass them through SortKeys).
Reply writeJSON(int status, const json::Value& value);
// {"error": message}.
Reply writeError(int status, std::string_view message);
// The object with its top-level members in sorted key order (nested values untouched).
json::Value SortKeys(const json::Value& object);

// "method not allowed" with 405, as every handler answers a method it does not serve.
Reply methodNotAllowed();


// Parses the body as one JSON value into `target`. No body, or an empty or blank one, leaves
// the target unchanged and is no error. Only the first kMaxJSONBody bytes are read. Callers
// answer an error with 400 "invalid JSON body".
Status decodeJSONBody(const Request& req, json::Value& target);

// A member of a JSON request body and the field it decodes into. Decoding follows a typed
// decode: an absent or null member leaves the field as it is, a member of another kind is an
// error, unknown members are ignored.
struct BodyField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, double*, std::vector<std::string>*, json::Value*> target;
};
// decodeJSONBody into the fields: the body must be an object (or null); see BodyField.
Status decodeJSONBody(const Request& req, std::initializer_list<BodyField> fields);

}  // namespace tl::gui
