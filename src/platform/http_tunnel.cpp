// The parts of the CONNECT tunnel that do not touch a socket: the request and the reading of the
// proxy's answer, shared by the POSIX and the Winsock tunnels.
#include "platform/http_tunnel.h"

#include "base/strings.h"

namespace tl::platform::internal {

namespace {
constexpr size_t kMaxProxyHead = 64 << 10;
}  // namespace

std::string TunnelHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ConnectRequest(const ProxyTarget& proxy, const std::string& host, int port) {
  const std::string target = TunnelHostPort(host, port);
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.User.empty()) head += "Proxy-Authorization: Basic " + Base64(proxy.User + ":" + proxy.Password) + "\r\n";
  head += "\r\n";
  return head;
}

Error TunnelTimeoutOrCancel(const Context& ctx) { return ctx.Err().value_or(Error(ErrHTTPTimeout)); }

Result<std::string> ReadConnectAnswer(const std::function<ProxyRead(char* buf, size_t size)>& read,
                                      const Context& ctx) {
  std::string answer;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxProxyHead) return Fail(Errorf("proxyconnect: the proxy's answer is too long"));
    ProxyRead r = read(buf, sizeof buf);
    if (r.state == ProxyRead::TimedOut) return Fail(TunnelTimeoutOrCancel(ctx));
    if (r.state == ProxyRead::Again) continue;
    if (r.state == ProxyRead::Closed) return Fail(Errorf("proxyconnect: the proxy closed the connection"));
    answer.append(buf, r.size);
  }
  std::string status_line = answer.substr(0, answer.find("\r\n"));
  auto parts = str::Split(status_line, " ");
  if (parts.size() < 2 || !str::HasPrefix(parts[0], "HTTP/") || parts[1] != "200") {
    auto sp = status_line.find(' ');
    return Fail(Errorf("proxyconnect: {}", sp == std::string::npos ? status_line : status_line.substr(sp + 1)));
  }
  return answer.substr(end + 4);
}

}  // namespace tl::platform::internal
