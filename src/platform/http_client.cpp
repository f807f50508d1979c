// cpp-httplib under the client: one connection per request (nothing is shared between calls,
// so calls from several threads never meet), and a watchdog thread per request that shuts
// the socket when the total time-out or the caller's context ends, because httplib's own
// time-outs only bound each single read and write.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
// Ahead of httplib.h, which would otherwise bring <iostream>'s start-up work into every process.
#include "base/std_streams.h"
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/http_client.h"
#include "platform/http_tunnel.h"

namespace tl::platform {

namespace internal {

std::string Base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace internal

namespace {

using internal::Base64;

using SteadyClock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kDialTimeout{30};  // Go's default dialer
constexpr std::chrono::hours kNoTimeout{24};

// A peer closing the connection mid-write must give a write error, not kill the process
// (OpenSSL writes to the socket without MSG_NOSIGNAL).
void IgnoreSigpipe() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
}

#ifdef __MINGW32__
// cpp-httplib's MinGW build leaves out its check of an address in the certificate, so a server
// reached by its IP address would never verify there. For such a host OpenSSL itself checks the
// chain and the address during the handshake, against the trust httplib would have used: the
// given file, else Windows' root store. `refused` is set when the certificate is what failed.
struct AddressVerification {
  std::atomic<bool> refused{false};
};

int RecordRefusal(int ok, X509_STORE_CTX* store_ctx) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ok == 0 && ssl != nullptr) {
    if (auto* v = static_cast<AddressVerification*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) v->refused = true;
  }
  return ok;
}

void LoadWindowsRoots(X509_STORE* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  PCCERT_CONTEXT c = nullptr;
  while ((c = ::CertEnumCertificatesInStore(roots, c)) != nullptr) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  ::CertCloseStore(roots, 0);
}

// True when `host` is an address and the verification is now OpenSSL's (httplib's is then off).
bool VerifyAddressInHandshake(httplib::SSLClient& ssl, const std::string& host, const std::string& ca_file,
                              AddressVerification& v) {
  SSL_CTX* ctx = ssl.ssl_context();
  if (ctx == nullptr || X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), host.c_str()) != 1) return false;
  if (!ca_file.empty()) {
    (void)SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);  // nothing loaded: nothing trusted
  } else {
    LoadWindowsRoots(SSL_CTX_get_cert_store(ctx));
  }
  SSL_CTX_set_app_data(ctx, &v);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RecordRefusal);
  ssl.enable_server_certificate_verification(false);
  return true;
}
#endif

// "Post", "Get": the operation word of Go's url.Error.
std::string OpName(std::string_view method) {
  std::string m = str::ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// The URL as error messages show it: a password never appears.
std::string Redacted(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto auth_end = url.find_first_of("/?#", sep + 3);
  auto at = url.substr(0, auth_end).rfind('@');
  if (at == std::string_view::npos || at < sep) return std::string(url);
  auto colon = url.substr(0, at).find(':', sep + 3);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon)) + ":xxxxx" + std::string(url.substr(at));
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' || c == '@' ||
        c == ',' || c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' || c == ']' || c == '?' ||
        c == '=' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

std::string HostHeader(const URLParts& u) {
  std::string h = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (u.HasPort) h += ":" + std::to_string(u.Port);
  return h;
}

std::string Origin(const URLParts& u) { return u.Scheme + "://" + HostHeader(u); }

std::string CauseText(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "reading the reply failed";
    case httplib::Error::Write: return "sending the request failed";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "loading the trusted certificates failed";
    case httplib::Error::SSLServerVerification: return "TLS certificate verification failed";
    case httplib::Error::Compression: return "decompressing the reply failed";
    case httplib::Error::Canceled: return "request canceled";
    default: return "request failed (" + httplib::to_string(e) + ")";
  }
}

// A Location reference resolved against the URL it came from (absolute, scheme-relative,
// host-relative, query-only or path-relative).
std::string ResolveLocation(const URLParts& base, std::string_view loc) {
  auto lower = str::ToLowerASCII(loc.substr(0, 8));
  if (str::HasPrefix(lower, "http://") || str::HasPrefix(lower, "https://")) return std::string(loc);
  if (str::HasPrefix(loc, "//")) return base.Scheme + ":" + std::string(loc);
  if (str::HasPrefix(loc, "/")) return Origin(base) + std::string(loc);
  std::string path = base.Target.substr(0, base.Target.find('?'));
  if (str::HasPrefix(loc, "?")) return Origin(base) + path + std::string(loc);
  return Origin(base) + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

// Go keeps credentials on a redirect only to the same host or one of its subdomains.
bool KeepsCredentials(const std::string& from_host, const std::string& to_host) {
  return to_host == from_host || str::HasSuffix(to_host, "." + from_host);
}

bool IsSensitiveHeader(std::string_view name) {
  return str::EqualFold(name, "Authorization") || str::EqualFold(name, "Www-Authenticate") ||
         str::EqualFold(name, "Cookie") || str::EqualFold(name, "Cookie2");
}

// Shuts the request's socket once the deadline passes or the context ends.
class Watchdog {
 public:
  Watchdog(httplib::ClientImpl& cli, const Context& ctx, std::optional<SteadyClock::time_point> deadline)
      : cli_(cli), ctx_(ctx), deadline_(deadline), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // 0: not fired; 1: the client's time-out; 2: the context.
  int Fired() const { return fired_.load(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!finished_) {
      auto now = SteadyClock::now();
      if (fired_ == 0) {
        if (ctx_.Done()) {
          fired_ = 2;
        } else if (deadline_ && now >= *deadline_) {
          fired_ = 1;
        }
      }
      // Keep shutting the socket after firing: the request may only now be connecting.
      if (fired_ != 0) cli_.stop();
      auto wait = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::milliseconds(20));
      if (fired_ == 0 && deadline_ && *deadline_ - now < wait) wait = *deadline_ - now;
      cv_.wait_for(lk, wait);
    }
  }

  httplib::ClientImpl& cli_;
  Context ctx_;
  std::optional<SteadyClock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::atomic<int> fired_{0};
  std::thread thread_;
};

struct Attempt {
  std::string method;
  std::string url;
  HttpHeaders headers;
  bool send_body = true;
};

struct AttemptResult {
  HttpResponse resp;
  bool redirect = false;  // a redirect to follow: its body was not read
};

}  // namespace

std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (str::EqualFold(k, name)) return v;
  }
  return "";
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (!options_.Proxy) options_.Proxy = ProxyConfig::FromEnvironment();
}

HttpClient::~HttpClient() = default;

namespace {

Result<AttemptResult> SendOnce(const HttpClientOptions& opts, const Context& ctx, const HttpRequest& req,
                               const Attempt& at, std::optional<SteadyClock::time_point> deadline,
                               int redirects_left) {
  auto u = ParseURL(at.url);
  if (!u) return Fail(u.error());
  auto proxy = ProxyFor(*opts.Proxy, at.url);
  if (!proxy) return Fail(Wrap(proxy.error(), "proxyconnect"));

  auto left = ctx.Remaining();
  if (deadline) left = std::min(left, std::chrono::duration_cast<Context::Clock::duration>(*deadline - SteadyClock::now()));
  if (left <= Context::Clock::duration::zero()) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(ErrHTTPTimeout);
  }
  const auto io = std::min<Context::Clock::duration>(left, kNoTimeout);
  const auto attempt_deadline = SteadyClock::now() + io;

  std::unique_ptr<internal::Tunnel> tunnel;  // outlives the client that uses it
#ifdef __MINGW32__
  AddressVerification address_check;  // outlives the client whose context points at it
#endif
  std::unique_ptr<httplib::ClientImpl> cli;
  std::string target = u->Target;
  HttpHeaders extra;
  if (u->Scheme == "https") {
    std::unique_ptr<httplib::SSLClient> ssl;
    if (*proxy) {
      auto t = internal::OpenTunnel(**proxy, u->Host, u->Port, attempt_deadline, ctx);
      if (!t) return Fail(t.error());
      tunnel = std::move(*t);
      // TLS to the real host's name, over the loopback end of the tunnel.
      ssl = std::make_unique<httplib::SSLClient>(u->Host, tunnel->LocalPort());
      ssl->set_hostname_addr_map({{u->Host, "127.0.0.1"}});
      internal::Tunnel* raw = tunnel.get();
      ssl->set_socket_options([raw](socket_t sock) { raw->PrepareClientSocket(sock); });
    } else {
      ssl = std::make_unique<httplib::SSLClient>(u->Host, u->Port);
    }
    if (!opts.CACertFile.empty()) ssl->set_ca_cert_path(opts.CACertFile);
    ssl->enable_server_certificate_verification(true);
#ifdef __MINGW32__
    (void)VerifyAddressInHandshake(*ssl, u->Host, opts.CACertFile, address_check);
#endif
    cli = std::move(ssl);
  } else if (*proxy) {
    // Plain HTTP through a proxy: the request goes to the proxy with the absolute URL.
    cli = std::make_unique<httplib::ClientImpl>((*proxy)->Host, (*proxy)->Port);
    target = Origin(*u) + u->Target;
    if (!(*proxy)->User.empty()) {
      extra.emplace_back("Proxy-Authorization", "Basic " + Base64((*proxy)->User + ":" + (*proxy)->Password));
    }
  } else {
    cli = std::make_unique<httplib::ClientImpl>(u->Host, u->Port);
  }
  cli->set_keep_alive(false);
  cli->set_url_encode(false);
  cli->set_follow_location(false);
  // httplib's own time-outs a little past ours, so that ours decides and says so.
  const auto io_limit = io + std::chrono::seconds(1);
  cli->set_connection_timeout(std::min<Context::Clock::duration>(io_limit, kDialTimeout));
  cli->set_read_timeout(io_limit);
  cli->set_write_timeout(io_limit);

  httplib::Request hreq;
  hreq.method = at.method;
  hreq.path = target;
  bool has_ua = false;
  for (const auto& [k, v] : at.headers) {
    if (str::EqualFold(k, "Host")) continue;  // the URL's host decides, as in Go
    hreq.headers.emplace(k, v);
    if (str::EqualFold(k, "User-Agent")) has_ua = true;
  }
  for (const auto& [k, v] : extra) hreq.headers.emplace(k, v);
  hreq.headers.emplace("Host", HostHeader(*u));
  if (!has_ua && !opts.UserAgent.empty()) hreq.headers.emplace("User-Agent", opts.UserAgent);

  std::optional<Error> stream_error;
  if (at.send_body) {
    if (req.BodyStream) {
      // httplib's own streamed-request fields (the ones its Post overloads fill in).
      const bool chunked = req.BodyLength < 0;
      hreq.is_chunked_content_provider_ = chunked;
      if (chunked) hreq.headers.emplace("Transfer-Encoding", "chunked");
      hreq.content_length_ = chunked ? 0 : static_cast<size_t>(req.BodyLength);
      auto called = std::make_shared<bool>(false);
      hreq.content_provider_ = [&req, &stream_error, called, chunked](size_t, size_t, httplib::DataSink& sink) {
        if (*called) {
          if (!stream_error) stream_error = Errorf("request body shorter than its length");
          return false;
        }
        *called = true;
        int64_t written = 0;
        auto st = req.BodyStream([&](std::string_view piece) {
          written += static_cast<int64_t>(piece.size());
          if (!chunked && written > req.BodyLength) {
            stream_error = Errorf("request body longer than its length");
            return false;
          }
          return sink.write(piece.data(), piece.size());
        });
        if (!st) {
          if (!stream_error) stream_error = st.error();
          return false;
        }
        if (stream_error) return false;
        if (chunked) sink.done();
        return true;
      };
    } else {
      hreq.body = req.Body;
    }
  }

  AttemptResult out;
  bool stopped = false;  // we ended the read ourselves: not a failure
  hreq.response_handler = [&](const httplib::Response& r) {
    out.resp.Status = r.status;
    for (const auto& [k, v] : r.headers) out.resp.Headers.emplace_back(k, v);
    const int s = r.status;
    const bool keeps_body = s == 307 || s == 308;
    if (req.FollowRedirects && (s == 301 || s == 302 || s == 303 || keeps_body) &&
        !out.resp.Header("Location").empty() && !(keeps_body && req.BodyStream && at.send_body)) {
      if (redirects_left <= 0) return true;  // the caller reports "stopped after 10 redirects"
      out.redirect = true;
      stopped = true;
      return false;
    }
    if (req.OnResponse && !req.OnResponse(out.resp)) {
      out.resp.Truncated = true;
      stopped = true;
      return false;
    }
    return true;
  };
  hreq.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (req.OnBody) {
      if (req.OnBody(std::string_view(data, n))) return true;
      out.resp.Truncated = true;
      stopped = true;
      return false;
    }
    size_t room = req.MaxBody - std::min(req.MaxBody, out.resp.Body.size());
    if (n > room) {
      out.resp.Body.append(data, room);
      out.resp.Truncated = true;
      stopped = true;
      return false;
    }
    out.resp.Body.append(data, n);
    return true;
  };

  httplib::Response hres;
  httplib::Error herr = httplib::Error::Success;
  bool ok = false;
  int fired = 0;
  {
    Watchdog dog(*cli, ctx, deadline);
    ok = cli->send(hreq, hres, herr);
    fired = dog.Fired();
  }
  if (fired == 2) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  if (fired == 1) return Fail(ErrHTTPTimeout);
  if (!ok && !stopped) {
    // A failure at the very moment the time ran out is the time-out.
    if (auto e = ctx.Err()) return Fail(*e);
    if (deadline && SteadyClock::now() >= *deadline) return Fail(ErrHTTPTimeout);
  }
  if (stream_error) return Fail(*stream_error);
#ifdef __MINGW32__
  if (!ok && herr == httplib::Error::SSLConnection && address_check.refused) herr = httplib::Error::SSLServerVerification;
#endif
  if (!ok && !(stopped && herr == httplib::Error::Canceled)) return Fail(Errorf("{}", CauseText(herr)));
  if (out.resp.Status == 0) out.resp.Status = hres.status;
  return out;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  IgnoreSigpipe();
  const std::string shown = Redacted(req.URL);
  auto fail = [&](const Error& cause, std::string_view method) {
    return Fail(Wrap(cause, "{} \"{}\"", OpName(method), shown));
  };
  for (const auto& [k, v] : req.Headers) {
    if (!ValidHeaderName(k)) return fail(Errorf("invalid header field name {}", str::Quote(k)), req.Method);
    if (!ValidHeaderValue(v)) return fail(Errorf("invalid header field value for {}", str::Quote(k)), req.Method);
  }
  if (req.Method.empty() || !ValidHeaderName(req.Method)) {
    return fail(Errorf("invalid method {}", str::Quote(req.Method)), req.Method);
  }
  if (auto e = ctx.Err()) return fail(*e, req.Method);

  std::optional<SteadyClock::time_point> deadline;
  auto timeout = req.Timeout.count() > 0 ? req.Timeout : options_.Timeout;
  if (timeout.count() > 0) deadline = SteadyClock::now() + timeout;

  Attempt at{req.Method, req.URL, req.Headers, true};
  for (int redirects = 0;; ++redirects) {
    auto r = SendOnce(options_, ctx, req, at, deadline, kMaxRedirects - redirects);
    if (!r) return fail(r.error(), at.method);
    const int s = r->resp.Status;
    const bool is_redirect = req.FollowRedirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                             !r->resp.Header("Location").empty() &&
                             !((s == 307 || s == 308) && req.BodyStream && at.send_body);
    if (!r->redirect) {
      if (is_redirect && redirects >= kMaxRedirects) return fail(Errorf("stopped after 10 redirects"), at.method);
      return std::move(r->resp);
    }
    auto from = ParseURL(at.url);
    std::string next = ResolveLocation(*from, r->resp.Header("Location"));
    auto to = ParseURL(next);
    if (!to) return fail(Wrap(to.error(), "failed to follow redirect"), at.method);
    if (s != 307 && s != 308) {
      if (at.method != "GET" && at.method != "HEAD") at.method = "GET";
      at.send_body = false;
      std::erase_if(at.headers, [](const auto& h) {
        return str::EqualFold(h.first, "Content-Type") || str::EqualFold(h.first, "Content-Length");
      });
    }
    if (!KeepsCredentials(from->Host, to->Host)) {
      std::erase_if(at.headers, [](const auto& h) { return IsSensitiveHeader(h.first); });
    }
    at.url = next;
  }
}

}  // namespace tl::platform
