#include "platform/http_client.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "testutil/fake_server.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

using testutil::FakeServer;
using testutil::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Reply R(int status, std::string body = "", std::chrono::milliseconds delay = {}) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Delay = delay;
  return r;
}

Reply Redirect(int status, const std::string& location) {
  Reply r = R(status);
  r.ExtraHeaders.emplace_back("Location", location);
  return r;
}

// A client that never looks at the machine's proxy variables.
HttpClient Direct(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpClientOptions o;
  o.Timeout = timeout;
  o.Proxy = ProxyConfig{};
  return HttpClient(o);
}

HttpRequest Req(std::string method, std::string url) {
  HttpRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  testutil::TestHomes homes_;
  FakeServer server_;
};

TEST_F(HttpClientTest, SendsRequestAndReadsReply) {
  Reply reply = R(201, R"({"ok":true})");
  reply.ExtraHeaders.emplace_back("X-Reply", "yes");
  server_.Script("PUT", "/api/things", {reply});

  HttpRequest req = Req("PUT", server_.URL() + "/api/things?b=2&a=1");
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  req.Body = R"({"x":1})";
  auto resp = Direct().Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"({"ok":true})");
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_FALSE(resp->Truncated);

  auto got = server_.RequestsTo("PUT", "/api/things");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Query, "b=2&a=1");
  EXPECT_EQ(got[0].Body, R"({"x":1})");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(got[0].Header("User-Agent"), "trace-loom-gui");
}

TEST_F(HttpClientTest, NonSuccessStatusIsAReplyNotAnError) {
  server_.Script("GET", "/missing", {R(503, "down for maintenance")});
  auto resp = Direct().Do(Context::Background(), Req("GET", server_.URL() + "/missing"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 503);
  EXPECT_EQ(resp->Body, "down for maintenance");
}

TEST_F(HttpClientTest, BodyIsCappedAtMaxBody) {
  const std::string big(100000, 'x');
  server_.Script("GET", "/big", {R(500, big)});
  for (size_t cap : {size_t{0}, size_t{4096}, big.size()}) {
    HttpRequest req = Req("GET", server_.URL() + "/big");
    req.MaxBody = cap;
    auto resp = Direct().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << cap << ": " << resp.error().message();
    EXPECT_EQ(resp->Status, 500);
    EXPECT_EQ(resp->Body, big.substr(0, cap));
    EXPECT_EQ(resp->Truncated, cap < big.size()) << cap;
  }
}

TEST_F(HttpClientTest, StreamsBothWays) {
  server_.Handle("POST", "/echo", [](const testutil::RecordedRequest& r) { return R(200, r.Body); });
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "piece " + std::to_string(i) + "\n";

  for (bool known_length : {true, false}) {
    HttpRequest req = Req("POST", server_.URL() + "/echo");
    req.BodyLength = known_length ? static_cast<int64_t>(expected.size()) : -1;
    req.BodyStream = [](const BodyWriter& write) -> Status {
      for (int i = 0; i < 200; ++i) {
        if (!write("piece " + std::to_string(i) + "\n")) return Fail(Errorf("write failed"));
      }
      return {};
    };
    std::string streamed;
    int head_status = 0;
    req.OnResponse = [&](const HttpResponse& head) {
      head_status = head.Status;
      return true;
    };
    req.OnBody = [&](std::string_view piece) {
      streamed.append(piece);
      return true;
    };
    auto resp = Direct().Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(resp->Body, "") << "a streamed body is not kept";
    EXPECT_EQ(streamed, expected) << "known length: " << known_length;
  }
  auto got = server_.RequestsTo("POST", "/echo");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(got[1].Header("Transfer-Encoding"), "chunked");
}

TEST_F(HttpClientTest, StreamErrorsFailTheRequest) {
  HttpRequest req = Req("POST", server_.URL() + "/echo");
  req.BodyLength = 10;
  req.BodyStream = [](const BodyWriter& write) -> Status {
    write("12345");
    return Fail(Errorf("source file vanished"));
  };
  auto resp = Direct().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Post \"" + server_.URL() + "/echo\": source file vanished");

  req.BodyStream = [](const BodyWriter& write) -> Status {
    write("much more than ten bytes");
    return {};
  };
  resp = Direct().Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("request body longer than its length"));
}

TEST_F(HttpClientTest, TimeOutAndCancellation) {
  server_.Script("GET", "/slow", {R(200, "late", std::chrono::seconds(5))});
  const std::string url = server_.URL() + "/slow";

  // The client's own time-out, and a request's own one overriding it.
  auto r1 = Direct(std::chrono::milliseconds(200)).Do(Context::Background(), Req("GET", url));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(ErrHTTPTimeout)) << r1.error().message();
  EXPECT_THAT(r1.error().message(), StartsWith("Get \"" + url + "\": "));

  HttpRequest req = Req("GET", url);
  req.Timeout = std::chrono::milliseconds(200);
  auto r2 = Direct(std::chrono::minutes(5)).Do(Context::Background(), req);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrHTTPTimeout)) << r2.error().message();

  // The caller's deadline and cancellation keep their identity.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r3 = Direct(std::chrono::minutes(5)).Do(ctx, Req("GET", url));
  cancel();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(ErrDeadlineExceeded)) << r3.error().message();

  auto [cctx, ccancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ccancel();
  });
  auto r4 = Direct(std::chrono::minutes(5)).Do(cctx, Req("GET", url));
  canceller.join();
  ASSERT_FALSE(r4);
  EXPECT_TRUE(r4.error().Is(ErrCanceled)) << r4.error().message();
}

TEST_F(HttpClientTest, ConnectionFailureNamesTheRequest) {
  testutil::ClosedPort closed;
  const std::string url = closed.URL() + "/api/v1/events/batch";
  auto resp = Direct().Do(Context::Background(), Req("POST", url));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Post \"" + url + "\": connection failed");
}

TEST_F(HttpClientTest, RejectsUnsafeRequestsWithoutSending) {
  const std::string base = server_.URL();
  struct Case {
    HttpRequest req;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({Req("GET", base + "/a b"), "control character or blank"});
  cases.push_back({Req("GET", base + "/a\r\nX-Injected: 1"), "control character or blank"});
  cases.push_back({Req("GET", "ftp://127.0.0.1/"), "unsupported protocol scheme \"ftp\""});
  HttpRequest bad_value = Req("GET", base + "/");
  bad_value.Headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  cases.push_back({bad_value, "invalid header field value for \"X-Note\""});
  HttpRequest bad_name = Req("GET", base + "/");
  bad_name.Headers = {{"X Note", "a"}};
  cases.push_back({bad_name, "invalid header field name"});
  cases.push_back({Req("GET /x HTTP/1.1\r\n", base + "/"), "invalid method"});
  for (const auto& c : cases) {
    auto resp = Direct().Do(Context::Background(), c.req);
    ASSERT_FALSE(resp) << c.want;
    EXPECT_THAT(resp.error().message(), HasSubstr(c.want));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, FollowsRedirectsAsGoDoes) {
  const std::string base = server_.URL();
  const std::string other_host = "http://localhost:" + std::to_string(server_.Port());
  server_.Script("POST", "/see-other", {Redirect(303, "/target")});
  server_.Script("POST", "/temporary", {Redirect(307, "target")});
  server_.Script("POST", "/elsewhere", {Redirect(302, other_host + "/target")});
  server_.Handle("GET", "/target", [](const testutil::RecordedRequest&) { return R(200, "got"); });
  server_.Handle("POST", "/target", [](const testutil::RecordedRequest& r) { return R(200, "posted " + r.Body); });

  auto post = [&](const std::string& path) {
    HttpRequest req = Req("POST", base + path);
    req.Headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};
    req.Body = "payload";
    return Direct().Do(Context::Background(), req);
  };

  auto r303 = post("/see-other");
  ASSERT_TRUE(r303) << r303.error().message();
  EXPECT_EQ(r303->Body, "got") << "303 turns POST into GET without body";
  auto r307 = post("/temporary");
  ASSERT_TRUE(r307) << r307.error().message();
  EXPECT_EQ(r307->Body, "posted payload") << "307 keeps method and body";
  auto cross = post("/elsewhere");
  ASSERT_TRUE(cross) << cross.error().message();

  auto targets = server_.RequestsTo("GET", "/target");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Header("Authorization"), "Bearer secret") << "same host keeps credentials";
  EXPECT_EQ(targets[0].Body, "");
  EXPECT_FALSE(targets[1].HasHeader("Authorization")) << "another host gets no credentials";
  EXPECT_THAT(targets[1].Header("Host"), StartsWith("localhost:"));

  // Not followed when asked not to, and never more than 10 times.
  HttpRequest once = Req("POST", base + "/see-other");
  once.FollowRedirects = false;
  auto raw = Direct().Do(Context::Background(), once);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Status, 303);
  server_.Script("GET", "/loop", {Redirect(302, "/loop")});
  auto loop = Direct().Do(Context::Background(), Req("GET", base + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server_.RequestsTo("GET", "/loop").size(), 11u);
}

TEST_F(HttpClientTest, PlainHTTPGoesThroughTheProxyWithAbsoluteTarget) {
  // The fake server plays the proxy; nothing leaves the machine.
  server_.Script("GET", "http://example.test/hello", {R(200, "via proxy")});
  HttpClientOptions o;
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPProxy = "user:p%40ss@127.0.0.1:" + std::to_string(server_.Port());
  auto resp = HttpClient(o).Do(Context::Background(), Req("GET", "http://example.test/hello?q=1"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body, "via proxy");
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Target, "http://example.test/hello?q=1");
  EXPECT_EQ(got[0].Header("Host"), "example.test");
  EXPECT_EQ(got[0].Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss

  // A loopback address never goes through it, even with a proxy that does not answer.
  o.Proxy->HTTPProxy = "http://127.0.0.1:1";
  server_.Script("GET", "/direct", {R(200, "direct")});
  auto direct = HttpClient(o).Do(Context::Background(), Req("GET", server_.URL() + "/direct"));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Body, "direct");
}

// The few socket calls the fake proxy makes, on Winsock and on POSIX alike.
#ifdef _WIN32
using SockLen = int;
SOCKET SockOf(int s) { return static_cast<SOCKET>(s); }
long SockRead(int s, char* buf, size_t n) { return ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(n), 0); }
long SockWrite(int s, const char* buf, size_t n) { return ::send(static_cast<SOCKET>(s), buf, static_cast<int>(n), 0); }
void SockClose(int s) { ::closesocket(static_cast<SOCKET>(s)); }
int SockPoll(pollfd* p, unsigned long n, int ms) {
  for (unsigned long i = 0; i < n; ++i) p[i].events = POLLRDNORM;  // WSAPoll refuses POLLPRI
  return ::WSAPoll(p, n, ms);
}
#else
using SockLen = socklen_t;
int SockOf(int s) { return s; }
ssize_t SockRead(int s, char* buf, size_t n) { return ::read(s, buf, n); }
ssize_t SockWrite(int s, const char* buf, size_t n) { return ::write(s, buf, n); }
void SockClose(int s) { ::close(s); }
int SockPoll(pollfd* p, nfds_t n, int ms) { return ::poll(p, n, ms); }
#endif

// A CONNECT proxy for one connection: it keeps the request head, then either refuses (as a
// refusing proxy often does, with "Connection: close") or answers 200 and relays to a local
// port whatever host was asked for.
class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(int forward_port = 0) : forward_port_(forward_port) {
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SockLen len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeConnectProxy() {
    if (thread_.joinable()) thread_.join();
    SockClose(fd_);
  }
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the one connection sent before the answer, once the connection is over.
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  static bool Readable(int fd) {
    pollfd p{SockOf(fd), POLLIN, 0};
    return SockPoll(&p, 1, 10000) == 1;
  }
  void Serve() {
    if (!Readable(fd_)) return;
    int c = static_cast<int>(::accept(fd_, nullptr, nullptr));
    if (c < 0) return;
    char buf[16384];
    while (head_.find("\r\n\r\n") == std::string::npos && Readable(c)) {
      auto n = SockRead(c, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    if (forward_port_ == 0) {
      const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!SockWrite(c, refusal.data(), refusal.size());
      SockClose(c);
      return;
    }
    int up = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(forward_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!SockWrite(c, ok.data(), ok.size());
      for (;;) {
        pollfd p[2] = {{SockOf(c), POLLIN, 0}, {SockOf(up), POLLIN, 0}};
        if (SockPoll(p, 2, 10000) <= 0) break;
        int from = (p[0].revents != 0) ? c : up, to = from == c ? up : c;
        auto n = SockRead(from, buf, sizeof buf);
        if (n <= 0 || SockWrite(to, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    SockClose(up);
    SockClose(c);
  }

  int forward_port_;
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

HttpClient ViaHTTPSProxy(const std::string& proxy_url, const std::string& ca_file = "") {
  HttpClientOptions o;
  o.Timeout = std::chrono::seconds(10);
  o.Proxy = ProxyConfig{};
  o.Proxy->HTTPSProxy = proxy_url;
  o.CACertFile = ca_file;
  return HttpClient(o);
}

TEST(HttpsTest, VerifiesTheServerCertificate) {
  testutil::TestHomes homes;
  testutil::FakeServerOptions tls;
  tls.TLS = true;
  FakeServer server(tls);
  server.Script("GET", "/api/health", {R(200, R"({"status":"ok"})")});

  HttpClientOptions o;
  o.Timeout = std::chrono::seconds(10);
  o.Proxy = ProxyConfig{};
  o.CACertFile = server.CertFile();
  auto trusted = HttpClient(o).Do(Context::Background(), Req("GET", server.URL() + "/api/health"));
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->Body, R"({"status":"ok"})");

  auto untrusted = Direct().Do(Context::Background(), Req("GET", server.URL() + "/api/health"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("TLS certificate verification failed"));
  EXPECT_EQ(server.Requests().size(), 1u) << "an unverified server gets no request";
}

TEST(HttpsTest, TunnelsThroughTheProxyWithTheRealHostName) {
  testutil::TestHomes homes;
  testutil::FakeServerOptions tls;
  tls.TLS = true;
  tls.DNSNames = {"reports.example.test"};
  FakeServer server(tls);
  server.Script("GET", "/api/health", {R(200, "tunnelled")});
  FakeConnectProxy proxy(server.Port());

  HttpRequest req = Req("GET", "https://reports.example.test/api/health");
  req.Headers = {{"Authorization", "Bearer k"}};
  auto resp = ViaHTTPSProxy("user:pw@" + proxy.URL().substr(7), server.CertFile()).Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body, "tunnelled");
  const std::string head = proxy.head();
  EXPECT_THAT(head, StartsWith("CONNECT reports.example.test:443 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Bearer"))) << "the proxy never sees the request's own headers";
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Host"), "reports.example.test");
}

TEST(HttpsTest, ProxyRefusalIsAnErrorNotAHang) {
  FakeConnectProxy proxy;
  auto resp = ViaHTTPSProxy(proxy.URL()).Do(Context::Background(), Req("GET", "https://reports.example.test/"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"https://reports.example.test/\": proxyconnect: 403 Forbidden");
}

struct ProxyCase {
  std::string name;
  ProxyConfig cfg;
  std::string url;
  std::string want;  // "host:port", "direct" or "error: <part of the message>"
};

ProxyConfig Cfg(std::string http, std::string https, std::string no_proxy = "", bool cgi = false) {
  ProxyConfig c;
  c.HTTPProxy = std::move(http);
  c.HTTPSProxy = std::move(https);
  c.NoProxy = std::move(no_proxy);
  c.CGI = cgi;
  return c;
}

TEST(ProxyForTest, FollowsGoRules) {
  const std::string P = "http://proxy.corp:3128";
  const std::vector<ProxyCase> cases = {
      {"https uses HTTPS_PROXY", Cfg("http://h:1", P), "https://api.example.com/x", "proxy.corp:3128"},
      {"http uses HTTP_PROXY", Cfg(P, "http://s:2"), "http://api.example.com/x", "proxy.corp:3128"},
      {"http ignores HTTPS_PROXY", Cfg("", P), "http://api.example.com/x", "direct"},
      {"no scheme reads as http", Cfg("", "proxy.corp:8080"), "https://a.example.com/", "proxy.corp:8080"},
      {"default proxy port", Cfg("", "http://proxy.corp"), "https://a.example.com/", "proxy.corp:80"},
      {"localhost", Cfg(P, P), "http://localhost:8080/", "direct"},
      {"LOCALHOST", Cfg(P, P), "http://LOCALHOST/", "direct"},
      {"127.0.0.1", Cfg(P, P), "https://127.0.0.1:9/", "direct"},
      {"127.8.9.10", Cfg(P, P), "http://127.8.9.10/", "direct"},
      {"::1", Cfg(P, P), "http://[::1]:80/", "direct"},
      {"star", Cfg(P, P, "*"), "https://api.example.com/", "direct"},
      {"domain matches itself", Cfg(P, P, "example.com"), "https://example.com/", "direct"},
      {"domain matches subdomain", Cfg(P, P, " other.org , Example.COM "), "https://a.b.example.com/", "direct"},
      {"domain is no bare suffix", Cfg(P, P, "example.com"), "https://notexample.com/", "proxy.corp:3128"},
      {"leading dot: subdomains only", Cfg(P, P, ".example.com"), "https://example.com/", "proxy.corp:3128"},
      {"leading dot: subdomain", Cfg(P, P, ".example.com"), "https://x.example.com/", "direct"},
      {"star dot", Cfg(P, P, "*.example.com"), "https://x.example.com/", "direct"},
      {"port must match", Cfg(P, P, "example.com:8443"), "https://example.com/", "proxy.corp:3128"},
      {"port matches", Cfg(P, P, "example.com:8443"), "https://example.com:8443/", "direct"},
      {"default port matches", Cfg(P, P, "example.com:443"), "https://example.com/", "direct"},
      {"ip", Cfg(P, P, "203.0.113.7"), "http://203.0.113.7/", "direct"},
      {"ip with other port", Cfg(P, P, "203.0.113.7:81"), "http://203.0.113.7/", "proxy.corp:3128"},
      {"cidr", Cfg(P, P, "203.0.113.0/24"), "http://203.0.113.99:8080/", "direct"},
      {"outside cidr", Cfg(P, P, "203.0.113.0/24"), "http://203.0.114.1/", "proxy.corp:3128"},
      {"ipv6 with port", Cfg(P, P, "[2001:db8::1]:443"), "https://[2001:db8::1]/", "direct"},
      {"ipv6 cidr", Cfg(P, P, "2001:db8::/32"), "https://[2001:db8:1::5]/", "direct"},
      {"ipv4 outside ipv6 cidr", Cfg(P, P, "::/0"), "https://203.0.113.7/", "proxy.corp:3128"},
      {"cidr never matches names", Cfg(P, P, "0.0.0.0/0"), "https://example.com/", "proxy.corp:3128"},
      {"socks5 unsupported", Cfg("", "socks5://s:1080"), "https://a.example.com/", "error: socks5"},
      {"cgi refuses HTTP_PROXY", Cfg(P, "", "", true), "http://a.example.com/", "error: CGI environment"},
      {"cgi keeps HTTPS_PROXY", Cfg("", P, "", true), "https://a.example.com/", "proxy.corp:3128"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFor(c.cfg, c.url);
    std::string text;
    if (!got) {
      text = "error: " + got.error().message();
    } else if (!*got) {
      text = "direct";
    } else {
      text = (*got)->Host + ":" + std::to_string((*got)->Port);
    }
    if (str::HasPrefix(c.want, "error: ")) {
      EXPECT_THAT(text, HasSubstr(c.want.substr(7))) << c.name;
      EXPECT_THAT(text, StartsWith("error: ")) << c.name;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

TEST(ProxyForTest, ReadsUpperCaseBeforeLowerCase) {
  testutil::ScopedEnv env;
#ifdef _WIN32
  // Windows' environment names ignore letter case: "HTTPS_PROXY" and "https_proxy" are one
  // variable there, read under either spelling.
  env.Set("https_proxy", "http://lower:2");
  env.Unset("HTTP_PROXY");
  env.Set("no_proxy", "example.com");
  env.Unset("REQUEST_METHOD");
  auto c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.HTTPSProxy, "http://lower:2");
  EXPECT_EQ(c.HTTPProxy, "");
  EXPECT_EQ(c.NoProxy, "example.com");
#else
  env.Set("HTTPS_PROXY", "http://upper:1");
  env.Set("https_proxy", "http://lower:2");
  env.Unset("HTTP_PROXY");
  env.Set("http_proxy", "http://lower:3");
  env.Unset("NO_PROXY");
  env.Set("no_proxy", "example.com");
  env.Unset("REQUEST_METHOD");
  auto c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.HTTPSProxy, "http://upper:1");
  EXPECT_EQ(c.HTTPProxy, "http://lower:3");
  EXPECT_EQ(c.NoProxy, "example.com");
  EXPECT_FALSE(c.CGI);
#endif

  auto creds = ProxyFor(Cfg("", "http://us%3Aer:pa%40ss@p:9"), "https://x.org/");
  ASSERT_TRUE(creds && *creds);
  EXPECT_EQ((*creds)->User, "us:er");
  EXPECT_EQ((*creds)->Password, "pa@ss");
}

TEST(ParseURLTest, SplitsAndRejects) {
  auto u = ParseURL("HTTPS://User:Pw@Reports.Example.com:8443/api/v1?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "User");
  EXPECT_EQ(u->Password, "Pw");
  EXPECT_EQ(u->Host, "reports.example.com");
  EXPECT_EQ(u->Port, 8443);
  EXPECT_TRUE(u->HasPort);
  EXPECT_EQ(u->Target, "/api/v1?x=1");

  auto v6 = ParseURL("http://[::1]?q");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host, "::1");
  EXPECT_EQ(v6->Port, 80);
  EXPECT_FALSE(v6->HasPort);
  EXPECT_EQ(v6->Target, "/?q");

  for (const char* bad : {"example.com/x", "http:///x", "http://h:0/", "http://h:70000/", "http://h:8x/",
                          "http://[::1/", "http://[nothex]/", "http://a:b:c/", "http://h/\x7f"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(EscapeTest, MatchesGo) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c;d,e?f:g@h&i=j+k$"), "a%20b%2Fc%3Bd%2Ce%3Ff:g@h&i=j+k$");
}

}  // namespace
}  // namespace tl::platform
