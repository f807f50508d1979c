#include "platform/http_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace tl::platform::internal {
namespace {

// A proxy whose reads hand over the given pieces in turn; an empty piece reads as "again", and
// past the last piece the connection is closed.
std::function<ProxyRead(char*, size_t)> Scripted(std::deque<std::string> pieces) {
  return [pieces = std::move(pieces)](char* buf, size_t size) mutable {
    if (pieces.empty()) return ProxyRead{ProxyRead::Closed};
    std::string piece = std::move(pieces.front());
    pieces.pop_front();
    if (piece == "<timeout>") return ProxyRead{ProxyRead::TimedOut};
    if (piece.empty()) return ProxyRead{ProxyRead::Again};
    size_t n = std::min(size, piece.size());
    piece.copy(buf, n);
    if (n < piece.size()) pieces.push_front(piece.substr(n));
    return ProxyRead{ProxyRead::Data, n};
  };
}

TEST(TunnelAnswer, HeadEndsTheReadAndRefusalsGiveTheStatus) {
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    std::string pending;  // when it succeeds
    std::string error;    // when it fails
  };
  const std::vector<Case> cases = {
      {"split over reads, bytes after the head kept", {"HTTP/1.1 200 Conn", "", "ection established\r\n\r", "\n\x16\x03"},
       "\x16\x03", ""},
      {"an HTTP/1.0 answer", {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n"}, "", ""},
      {"refused", {"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"}, "", "proxyconnect: 403 Forbidden"},
      {"not HTTP", {"SSH-2.0-x\r\n\r\n"}, "", "proxyconnect: SSH-2.0-x"},
      {"closed before the head ended", {"HTTP/1.1 200 OK\r\n"}, "", "proxyconnect: the proxy closed the connection"},
      {"time over", {"HTTP/1.1 200", "<timeout>"}, "", std::string(ErrHTTPTimeout.message)},
      {"an endless head", {"HTTP/1.1 200 OK\r\n" + std::string(70 << 10, 'x')}, "",
       "proxyconnect: the proxy's answer is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadConnectAnswer(Scripted(c.pieces), Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.pending);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // A cancelled request ends with the context's own error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto got = ReadConnectAnswer(Scripted({"<timeout>"}), ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
}

TEST(TunnelAnswer, RequestNamesTheTargetAndTheCredentials) {
  ProxyTarget proxy;
  EXPECT_EQ(ConnectRequest(proxy, "::1", 443), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  proxy.User = "user";
  proxy.Password = "pw";
  EXPECT_EQ(ConnectRequest(proxy, "reports.example.test", 8443),
            "CONNECT reports.example.test:8443 HTTP/1.1\r\nHost: reports.example.test:8443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
}

}  // namespace
}  // namespace tl::platform::internal
