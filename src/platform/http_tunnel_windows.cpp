// The CONNECT tunnel on Winsock: the same steps as the POSIX one (dial the proxy, CONNECT, read
// its answer, relay through a loopback listener that only our TLS client may use).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/http_tunnel.h"
#include "platform/win_util_windows.h"

namespace tl::platform::internal {
namespace {

using Steady = std::chrono::steady_clock;

// Winsock is started by httplib's own initialiser; this one keeps the tunnel usable on its own.
struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WinsockUp() { ::WSACleanup(); }
};

void EnsureWinsock() { static WinsockUp up; }

std::string WsaText(int e) { return WinErrorText(static_cast<DWORD>(e)); }

// Waits until s is ready for `events`: 1 ready, 0 out of time or cancelled, -1 error.
int WaitReady(SOCKET s, short events, Steady::time_point deadline, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return 0;
    WSAPOLLFD p{s, events, 0};
    int r = ::WSAPoll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
    if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0 ? -1 : 1;
    if (r < 0) return -1;
  }
}

void SetBlocking(SOCKET s, bool blocking) {
  u_long nb = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &nb);
}

Result<SOCKET> Dial(const std::string& host, int port, Steady::time_point deadline, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("proxyconnect tcp: lookup {}: {}", host, WsaText(rc)));
  }
  int last = WSAECONNREFUSED;
  SOCKET fd = INVALID_SOCKET;
  for (addrinfo* ai = res; ai != nullptr && fd == INVALID_SOCKET; ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = ::WSAGetLastError();
      continue;
    }
    SetBlocking(s, false);
    int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (rc != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      int ready = WaitReady(s, POLLOUT, deadline, ctx);
      if (ready == 0) {
        ::closesocket(s);
        ::freeaddrinfo(res);
        return Fail(TunnelTimeoutOrCancel(ctx));
      }
      int err = 0;
      int len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = ::WSAGetLastError();
      if (ready < 0 && err == 0) err = WSAECONNREFUSED;
      rc = err == 0 ? 0 : -1;
      if (err != 0) last = err;
    } else if (rc != 0) {
      last = ::WSAGetLastError();
    }
    if (rc != 0) {
      ::closesocket(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(res);
  if (fd == INVALID_SOCKET) {
    return Fail(Errorf("proxyconnect tcp: dial {}: {}", TunnelHostPort(host, port), WsaText(last)));
  }
  return fd;
}

bool WriteAll(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    int n = ::send(s, data.data(), chunk, 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD p{s, POLLOUT, 0};
      ::WSAPoll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class WinTunnel : public Tunnel {
 public:
  WinTunnel(SOCKET upstream, SOCKET listener, int port, std::string pending, Steady::time_point deadline)
      : upstream_(upstream), listener_(listener), port_(port), pending_(std::move(pending)), deadline_(deadline) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WinTunnel() override {
    stop_ = true;
    ::shutdown(upstream_, SD_BOTH);
    if (SOCKET c = accepted_.load(); c != INVALID_SOCKET) ::shutdown(c, SD_BOTH);
    thread_.join();
    ::closesocket(upstream_);
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    if (SOCKET c = accepted_.load(); c != INVALID_SOCKET) ::closesocket(c);
  }
  WinTunnel(const WinTunnel&) = delete;
  WinTunnel& operator=(const WinTunnel&) = delete;

  int LocalPort() const override { return port_; }

  void PrepareClientSocket(std::intptr_t s) override {
    const SOCKET sock = static_cast<SOCKET>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      client_port_ = ntohs(addr.sin_port);
    }
  }

 private:
  void Run() {
    SOCKET c = AcceptClient();
    ::closesocket(listener_);
    listener_ = INVALID_SOCKET;
    if (c == INVALID_SOCKET) return;
    accepted_ = c;
    if (stop_) return;
    if (!pending_.empty() && !WriteAll(c, pending_)) return;
    Relay(c);
  }

  // The connection of our own client; any other connection to the port is turned away.
  SOCKET AcceptClient() {
    while (!stop_ && Steady::now() < deadline_) {
      WSAPOLLFD p{listener_, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      int len = sizeof peer;
      SOCKET c = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c == INVALID_SOCKET) continue;
      SetBlocking(c, true);  // an accepted socket inherits the listener's mode
      int want = client_port_.load();
      if (want == 0 || ntohs(peer.sin_port) == want) return c;
      ::closesocket(c);
    }
    return INVALID_SOCKET;
  }

  void Relay(SOCKET c) {
    char buf[16384];
    while (!stop_) {
      WSAPOLLFD p[2] = {{c, POLLRDNORM, 0}, {upstream_, POLLRDNORM, 0}};
      int r = ::WSAPoll(p, 2, 100);
      if (r < 0) return;
      for (int i = 0; i < 2 && r > 0; ++i) {
        if (p[i].revents == 0) continue;
        SOCKET from = i == 0 ? c : upstream_, to = i == 0 ? upstream_ : c;
        int n = ::recv(from, buf, sizeof buf, 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0 || !WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  SOCKET upstream_;
  SOCKET listener_;
  int port_;
  std::string pending_;  // bytes the proxy sent after its answer, owed to the client
  Steady::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::atomic<int> client_port_{0};
  std::atomic<SOCKET> accepted_{INVALID_SOCKET};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Tunnel>> OpenTunnel(const ProxyTarget& proxy, const std::string& host, int port,
                                           Steady::time_point deadline, const Context& ctx) {
  EnsureWinsock();
  auto up = Dial(proxy.Host, proxy.Port, deadline, ctx);
  if (!up) return Fail(up.error());
  SOCKET fd = *up;
  auto fail = [&](Error e) {
    ::closesocket(fd);
    return Fail(std::move(e));
  };

  if (!WriteAll(fd, ConnectRequest(proxy, host, port))) {
    return fail(Errorf("proxyconnect: writing to the proxy failed: {}", WsaText(::WSAGetLastError())));
  }
  auto pending = ReadConnectAnswer(
      [&](char* buf, size_t size) {
        int ready = WaitReady(fd, POLLRDNORM, deadline, ctx);
        if (ready == 0) return ProxyRead{ProxyRead::TimedOut};
        int n = ::recv(fd, buf, static_cast<int>(size), 0);
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return ProxyRead{ProxyRead::Again};
        if (n <= 0) return ProxyRead{ProxyRead::Closed};
        return ProxyRead{ProxyRead::Data, static_cast<size_t>(n)};
      },
      ctx);
  if (!pending) return fail(pending.error());

  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = ::WSAGetLastError();
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    return fail(Errorf("proxyconnect: local relay: {}", WsaText(e)));
  }
  SetBlocking(listener, false);
  // Back to blocking for the relay's writes.
  SetBlocking(fd, true);
  return std::unique_ptr<Tunnel>(
      std::make_unique<WinTunnel>(fd, listener, ntohs(addr.sin_port), std::move(*pending), deadline));
}

}  // namespace tl::platform::internal
