/*
 * Starts real servers on loopback through ServerFixture and checks how they start, what address
 * and token they hand out, how they shut down and how they treat unusual requests. LoadGUIConfig
 * and SaveGUIConfig reach the instance file under the fixture's data home, so a test can see
 * whether Start wrote it and whether Shutdown removed it. Ordinary requests go through an httplib
 * client; the tests that depend on when bytes are sent use POSIX sockets instead and are left out
 * or skipped on Windows. A fixture built with false as its second argument is not started, so the
 * test can call Start itself or look at the state before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "base/strings.h"
#include "gui/test_support.h"
#include "platform/fs.h"

namespace tl::gui {
namespace {

using testing::ServerFixture;
using testing::WithoutLaunchCode;

// The context is cancelled only after Shutdown has returned, so during the call nothing but the
// deadline d can end it.
Status ShutdownWithin(Server& s, std::chrono::milliseconds d) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  Status st = s.Shutdown(ctx);
  cancel();
  return st;
}

// The length test is needed on its own: find_first_not_of also returns npos for an empty string,
// which would otherwise pass.
bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(NewServer, TokenAndAddresses) {
  ServerFixture a({}, false);
  ServerFixture b({}, false);
  EXPECT_TRUE(IsLowerHex64(a.server->Token()));
  EXPECT_NE(a.server->Token(), b.server->Token());
  // Nothing listens yet: no addresses to hand out.
  EXPECT_EQ(a.server->URL(), "");
  EXPECT_EQ(a.server->AppURL("settings"), "");
  EXPECT_EQ(a.server->ConsentURL("codex:1"), "");
  EXPECT_EQ(a.server->Version(), "0.2.31");
}

TEST(NewServer, AppAndConsentURLs) {
  ServerOptions o;
  o.Token = "t+k";
  ServerFixture f(o);
  const std::string base = "http://127.0.0.1:" + std::to_string(f.server->Port());
  EXPECT_EQ(f.server->URL(), base);
  // A window's address carries a one-time launch code, never the token.
  EXPECT_EQ(WithoutLaunchCode(f.server->AppURL("")), base + "/?launch=<code>");
  EXPECT_EQ(WithoutLaunchCode(f.server->AppURL("sessions")), base + "/?launch=<code>#sessions");
  // Surrounding spaces and a leading # are stripped, so " #sessions " gives the same address as
  // "sessions".
  EXPECT_EQ(WithoutLaunchCode(f.server->AppURL(" #sessions ")), base + "/?launch=<code>#sessions");
  // The session key is query-escaped: the colon becomes %3A and the space a plus sign.
  EXPECT_EQ(WithoutLaunchCode(f.server->ConsentURL("codex:a b")),
            base + "/?launch=<code>&view=consent&session_key=codex%3Aa+b");
  EXPECT_NE(f.server->AppURL(""), f.server->AppURL("")) << "a code for every address";
}

TEST(Start, WritesGUIJSONAndShutdownRemovesIt) {
  ServerOptions o;
  o.Version = "9.9.9";
  // A fixed clock makes started_at predictable: 1700000000 is 2023-11-14T22:13:20Z, and the extra
  // 5 leaves no trace in the text, which stops at whole seconds.
  o.Now = [] { return FromUnix(1700000000, 5); };
  ServerFixture f(o);
  auto cfg = LoadGUIConfig(f.homes.data_home());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_GT(cfg->PID, 0);
  EXPECT_EQ(cfg->Port, f.server->Port());
  EXPECT_NE(cfg->Port, 0);
  EXPECT_EQ(cfg->URL, f.server->URL());
  EXPECT_EQ(cfg->Token, f.server->Token());
  EXPECT_EQ(cfg->Version, "9.9.9");
  EXPECT_EQ(cfg->StartedAt, "2023-11-14T22:13:20Z");
  auto path = GUIConfigPath(f.homes.data_home());
  ASSERT_TRUE(path.has_value());
  auto text = platform::ReadFile(*path);
  ASSERT_TRUE(text.has_value());
  // Together with the next check this pins the layout as well as the values: two-space indent, pid
  // first, started_at last and a newline at the end.
  EXPECT_TRUE(text->starts_with("{\n  \"pid\": "));
  EXPECT_TRUE(text->ends_with("\"started_at\": \"2023-11-14T22:13:20Z\"\n}\n"));
#ifndef _WIN32
  // It holds the token: readable by the user alone.
  auto perms = std::filesystem::status(*path).permissions();
  // Masking with perms::all drops the set-id and sticky bits, then the rest must equal 0600
  // exactly; 0644 or 0400 would fail.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_TRUE(ShutdownWithin(*f.server, std::chrono::seconds(3)).has_value());
  EXPECT_FALSE(platform::Exists(*path));
  // Nothing answers any more.
  auto c = f.Client();
  c->set_connection_timeout(1, 0);
  // An httplib result is true for any response received, whatever its status, so even an error
  // reply would fail this check.
  EXPECT_FALSE(c->Get("/api/local/ping", f.TokenHeader()));
}

TEST(Shutdown, LeavesAnotherInstancesGUIJSON) {
  ServerFixture f;
  const std::string home = f.homes.data_home();
  // Overwrites the file this server wrote at start with one holding a different token, as a second
  // instance sharing the home would.
  ASSERT_TRUE(SaveGUIConfig(home, 1, 2, "http://127.0.0.1:2", "another-token", "", "x").has_value());
  EXPECT_TRUE(ShutdownWithin(*f.server, std::chrono::seconds(3)).has_value());
  auto cfg = LoadGUIConfig(home);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Token, "another-token");
}

TEST(Shutdown, TwiceAndConcurrentlyIsSafe) {
  ServerFixture f;
  std::vector<std::thread> ts;
  // The threads only count failures, and the main thread asserts after joining them; the counter
  // is atomic because all four may increment it.
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (!ShutdownWithin(*f.server, std::chrono::seconds(3))) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A fifth call, made once the server is already down, must report success too.
  EXPECT_TRUE(ShutdownWithin(*f.server, std::chrono::seconds(3)).has_value());
}

TEST(Shutdown, IdleKeepAliveConnectionDoesNotHoldItPastItsDeadline) {
  ServerFixture f;
  auto c = f.Client();
  c->set_keep_alive(true);
  // httplib's client connects on its first request, so this ping is what creates the connection.
  // Since c lives to the end of the test, the connection is not closed from this side before
  // Shutdown runs.
  auto res = c->Get("/api/local/ping", f.TokenHeader());
  ASSERT_TRUE(res);
  // The connection stays open and idle while the server shuts down.
  EXPECT_TRUE(ShutdownWithin(*f.server, std::chrono::seconds(3)).has_value());
}

#ifndef _WIN32
// A plain connection to the server, so a test controls when each byte goes out.
class RawConnection {
 public:
  // Reports failure through connected() because a gtest ASSERT cannot be used in a constructor;
  // callers check it before sending.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{60, 0};  // generous: a wait here is a failure, not a measurement
    if (connected_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would end the whole test
      // process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  // One reply: its head and a body of the Content-Length it declares; empty when none came.
  std::string ReadReply() {
    // The buffer is searched before each recv, because an earlier read may already have brought in
    // the next reply.
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buf_.substr(0, end);
        // Header names are case-insensitive, so the search runs on a lowered copy; lowering ASCII
        // keeps the length, so the position also fits head. The 15 skips "content-length:", and
        // stoul passes over the space after it.
        if (size_t at = str::ToLowerASCII(head).find("content-length:"); at != std::string::npos) {
          length = size_t(std::stoul(head.substr(at + 15)));
        }
        // With the blank line found at 100 and a length of 20, the reply is complete at 100 + 4 +
        // 20 = 124 bytes. Without a Content-Length it is complete at the blank line.
        if (buf_.size() >= end + 4 + length) {
          std::string reply = buf_.substr(0, end + 4 + length);
          buf_.erase(0, reply.size());
          return reply;
        }
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // A closed connection (0) and an error or the 60-second timeout (-1) both come back as an
      // empty string.
      if (n <= 0) return "";
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};
#endif

TEST(Requests, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
#ifdef _WIN32
  GTEST_SKIP() << "drives the connection through POSIX sockets";
#else
  ServerFixture f;
  f.homes.data().Write("config.json", R"({"server_url":"http://127.0.0.1:9","api_key":"k"})");
  RawConnection conn(f.server->Port());
  ASSERT_TRUE(conn.connected());
  // One byte over 50 MiB, 52428801, yet below the 64 MiB at which httplib refuses by itself, so
  // the refusal has to come from the route.
  const size_t declared = size_t{50} * 1024 * 1024 + 1;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.server->Port()) + "\r\n";
  const std::string token = "X-Local-Token: " + f.server->Token() + "\r\n";
  ASSERT_TRUE(conn.Send("POST /api/local/remote/shares/artifacts?share_id=sh-1&filename=a.bin HTTP/1.1\r\n" + host +
                        token + "Content-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(declared) + "\r\n\r\n"));
  // The refusal comes while the body has not been sent at all, and ends the connection.
  std::string refused = conn.ReadReply();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_NE(refused.find("artifact exceeds 50MB limit"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
  // The body is then read past, never taken for requests, even when it holds one.
  const std::string ping = "GET /api/local/ping HTTP/1.1\r\n" + host + token + "\r\n";
  std::string piece = ping + std::string((size_t{1} << 20) - ping.size(), 'x');
  // Takes 51 passes: fifty full pieces of 1 MiB, then a last one that min cuts to a single byte.
  for (size_t sent = 0; sent < declared; sent += piece.size()) {
    // Each Send must succeed, so the server has to keep reading after its refusal; drainUnreadBody
    // does that once the reply is written.
    ASSERT_TRUE(conn.Send(std::string_view(piece).substr(0, std::min(piece.size(), declared - sent))));
    // Only the first piece opens with the ping request. Later ones are all filler of the same
    // size, so the byte count stays right.
    piece.replace(0, ping.size(), ping.size(), 'x');
  }
  EXPECT_EQ(conn.ReadReply(), "") << "nothing more is answered on the refused connection";
  RawConnection next(f.server->Port());
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.Send(ping));
  std::string answered = next.ReadReply();
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
#endif
}

TEST(Shutdown, ExpiredContextStillClosesStreamsAndRemovesGUIJSON) {
  ServerFixture f;
  testing::StreamReader page(f.server->URL() + "/api/local/events?token=" + f.server->Token());
  // Waits until the stream is really open; otherwise the client count below could be zero simply
  // because no page had connected yet.
  ASSERT_TRUE(page.WaitFor(": connected"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  (void)f.server->Shutdown(ctx);  // may report the deadline; must not wait
  // Checked without polling: the stream clients must be gone by the time Shutdown returns, even
  // with a context that had ended before the call.
  EXPECT_EQ(f.server->sseClientCount(), 0);
  EXPECT_TRUE(page.WaitEnded());
  EXPECT_FALSE(LoadGUIConfig(f.homes.data_home()).has_value());
}

TEST(Start, ContextEndShutsTheServerDown) {
  ServerFixture f({}, false);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(f.server->Start(ctx).has_value());
  ASSERT_TRUE(LoadGUIConfig(f.homes.data_home()).has_value());
  cancel();
  // Polled, since the shutdown set off by cancel may still be running when cancel returns.
  EXPECT_TRUE(testing::Eventually([&] { return !LoadGUIConfig(f.homes.data_home()).has_value(); }));
  // Requests get this same context as their Ctx, so its end reaches handlers that are still
  // running.
  EXPECT_TRUE(f.server->lifecycleContext().Done());
}

TEST(Start, SkipPersistWritesNoGUIJSON) {
  ServerOptions o;
  o.SkipPersist = true;
  ServerFixture f(o);
  EXPECT_NE(f.server->Port(), 0);
  EXPECT_FALSE(LoadGUIConfig(f.homes.data_home()).has_value());
  // Another instance's file is not removed either.
  ASSERT_TRUE(SaveGUIConfig(f.homes.data_home(), 1, 2, "http://127.0.0.1:2", f.server->Token(), "", "x").has_value());
  // The file just saved carries this server's own token, so a token mismatch cannot be what keeps
  // it through the shutdown.
  EXPECT_TRUE(ShutdownWithin(*f.server, std::chrono::seconds(3)).has_value());
  EXPECT_TRUE(LoadGUIConfig(f.homes.data_home()).has_value());
}

TEST(Start, ListenFailures) {
  ServerFixture first;
  ServerOptions o;
  o.Addr = "127.0.0.1:" + std::to_string(first.server->Port());
  ServerFixture busy(o, false);
  auto st = busy.server->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  // The message must name the address, as the error from HTTPHost::Listen does, so the user can
  // tell which port is taken.
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("127.0.0.1:" + std::to_string(first.server->Port())));
  EXPECT_EQ(busy.server->URL(), "");
  // The failed start wrote nothing over the running instance's file.
  auto cfg = LoadGUIConfig(first.homes.data_home());
  ASSERT_TRUE(cfg.has_value());

  // In turn: all interfaces, a non-loopback address, a port above 65535, and text with no port at
  // all.
  for (const char* addr : {"0.0.0.0:0", "192.168.1.5:0", "127.0.0.1:99999", "nonsense"}) {
    ServerOptions bad;
    bad.Addr = addr;
    ServerFixture f(bad, false);
    EXPECT_FALSE(f.server->Start(Context::Background()).has_value()) << addr;
  }
}

TEST(Start, GivenPortIsUsed) {
  int port = 0;
  {
    // The inner scope destroys the probe before the second server binds, which frees the port for
    // it.
    ServerFixture probe;  // find a free port, then release it
    port = probe.server->Port();
  }
  ServerOptions o;
  // Spaces are trimmed and localhost is accepted, but the URL still shows 127.0.0.1.
  o.Addr = " localhost:" + std::to_string(port) + " ";
  ServerFixture f(o);
  EXPECT_EQ(f.server->Port(), port);
  EXPECT_EQ(f.server->URL(), "http://127.0.0.1:" + std::to_string(port));
}

TEST(Tray, ServerWithoutControllerStillAnswers) {
  ServerFixture f;
  // No controller was attached, so both calls must return without one; the ping then shows that
  // the server still works.
  f.server->notifyStateChanged();
  f.server->bringMainWindowToFront("x");
  auto c = f.Client();
  auto res = c->Get("/api/local/ping", f.TokenHeader());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(Tray, StartSyncsAnAttachedController) {
  ServerOptions o;
  // The test keeps its own shared pointer, so it can read what the server pushed to the controller
  // during Start.
  auto controller = std::make_shared<tray::HeadlessController>("", "", tray::Callbacks{});
  o.Tray = controller;
  ServerFixture f(o);
  EXPECT_GE(controller->StateUpdates(), 1);
  EXPECT_EQ(controller->LastState().UploadMode, "auto");
}

#ifndef _WIN32
// A POST that names no length and sends no chunks has no body: the answer comes at once, not
// when the server gives up waiting for the client to close (`curl -X POST` sends such requests).
TEST(HTTP, APostWithoutALengthIsAnsweredAtOnce) {
  ServerFixture fx;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(fx.server->Port()));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With neither Content-Length nor Transfer-Encoding, Impl::handle drops the body reader and goes
  // straight to the route.
  const std::string req = "POST /api/local/policy/resume HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(fx.server->Port()) + "\r\nX-Local-Token: " + fx.server->Token() +
                          "\r\nAccept: */*\r\n\r\n";
  ASSERT_EQ(::write(s, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  char buf[4096];
  // Stops at the end of the head, as the status line and the time of arrival are all the test
  // needs.
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    // The 30 seconds outlast the server's 10-second read limit, so a late answer is still received
    // and then fails on the measured time.
    if (::poll(&p, 1, 30000) <= 0) break;
    auto n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  // The server's read limit is 10 s: an answer well before it did not wait for the body.
  EXPECT_LT(waited, std::chrono::seconds(5));
}
#endif

}  // namespace
}  // namespace tl::gui
