// The HTTP client every outgoing call goes through (uploads, the reporting-server client, the
// updater). It behaves like Go's http.Client with the default transport where callers can
// tell: a total time-out per request, the caller's context cancels the request in flight,
// redirects are followed (at most 10, credentials kept only on the same host or a subdomain),
// and the proxy variables of the environment are honoured with Go's rules. Replies are read
// into memory up to a cap, or streamed to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tl::platform {

// The client's own total time-out ran out (the caller's context gives ErrDeadlineExceeded or
// ErrCanceled instead).
inline constexpr ErrorCode ErrHTTPTimeout{"Client.Timeout exceeded"};

// Header lists keep order and repeats; names compare without regard to letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// The first value of the header, empty when absent.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);

struct HttpResponse {
  int Status = 0;
  HttpHeaders Headers;
  std::string Body;        // empty when the body was streamed to OnBody
  bool Truncated = false;  // the body was cut at MaxBody, or the caller stopped reading
  std::string Header(std::string_view name) const { return HeaderValue(Headers, name); }
};

// Writes one piece of a streamed request body; false once the connection has failed.
using BodyWriter = std::function<bool(std::string_view piece)>;

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;  // absolute http:// or https:// URL, already escaped
  HttpHeaders Headers;
  std::string Body;
  // A body produced while sending, instead of Body: called once, it writes every piece and
  // returns; an error it returns fails the request. Sent with Content-Length when
  // BodyLength is known (>= 0), chunked otherwise. A streamed body is not replayed on a
  // redirect that keeps the method (307, 308): that reply is returned as it is.
  std::function<Status(const BodyWriter& write)> BodyStream;
  int64_t BodyLength = -1;
  // Total time for this request, redirects and body included; 0 means the client's.
  std::chrono::milliseconds Timeout{0};
  // At most this many body bytes are kept; the rest is not read and Truncated is set.
  size_t MaxBody = size_t{64} << 20;
  // Called with status and headers before the body; returning false stops there.
  std::function<bool(const HttpResponse& head)> OnResponse;
  // When set, the body goes here piece by piece instead of into Body; false stops reading.
  std::function<bool(std::string_view piece)> OnBody;
  bool FollowRedirects = true;
};

// The proxy settings as Go's httpproxy.Config holds them.
struct ProxyConfig {
  std::string HTTPProxy;   // HTTP_PROXY, else http_proxy
  std::string HTTPSProxy;  // HTTPS_PROXY, else https_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  bool CGI = false;        // REQUEST_METHOD is set: HTTP_PROXY is then refused (httpoxy)
  static ProxyConfig FromEnvironment();
};

struct ProxyTarget {
  std::string Host;  // without brackets
  int Port = 0;
  std::string User;  // from the proxy URL's user information; sent as basic credentials
  std::string Password;
};

// The proxy a request to `url` goes through, decided as Go's ProxyFromEnvironment does:
// HTTPS_PROXY for https, HTTP_PROXY for http; none for localhost and loopback addresses, nor
// for hosts NO_PROXY names ("*"; host or domain suffix, with or without a leading "." or
// "*."; optional ":port"; IP address; CIDR range). nullopt means a direct connection.
Result<std::optional<ProxyTarget>> ProxyFor(const ProxyConfig& cfg, std::string_view url);

struct HttpClientOptions {
  std::chrono::milliseconds Timeout{0};  // total per request; 0: none
  std::optional<ProxyConfig> Proxy;      // nullopt: the environment's, read when constructed
  std::string CACertFile;                // PEM file to trust instead of the system store
  std::string UserAgent = "trace-loom-gui";
};

class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;

  // Sends the request and reads the reply. Any status is a reply, not an error; errors are
  // transport failures ("Post \"URL\": cause"), time-outs and cancellation. Safe to call from
  // several threads at once: each call has its own connection.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

struct URLParts {
  std::string Scheme;  // lower case
  std::string User;
  std::string Password;
  std::string Host;    // lower case, without brackets
  int Port = 0;        // explicit port, else the scheme's default (80, 443)
  bool HasPort = false;
  std::string Target;  // path and query, "/" when the URL has no path; no fragment
};
// Splits an absolute http(s) URL; rejects other schemes, a missing host, bad ports and
// control characters or blanks anywhere in it.
Result<URLParts> ParseURL(std::string_view url);

// Go's url.QueryEscape and url.PathEscape.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace tl::platform
