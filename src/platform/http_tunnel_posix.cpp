#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/http_tunnel.h"
#include "platform/sys_error_posix.h"

namespace tl::platform::internal {
namespace {

using Steady = std::chrono::steady_clock;

// Waits until fd is ready for `events`: 1 ready, 0 out of time or cancelled, -1 error.
int WaitReady(int fd, short events, Steady::time_point deadline, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<long>(left, 1, 50)));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

Result<int> Dial(const std::string& host, int port, Steady::time_point deadline, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("proxyconnect tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  int last_errno = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      last_errno = errno;
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      int ready = WaitReady(s, POLLOUT, deadline, ctx);
      if (ready == 0) {
        ::close(s);
        ::freeaddrinfo(res);
        return Fail(TunnelTimeoutOrCancel(ctx));
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last_errno = errno;
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return Fail(Errorf("proxyconnect tcp: dial {}: {}", TunnelHostPort(host, port), ErrnoText(last_errno)));
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class PosixTunnel : public Tunnel {
 public:
  PosixTunnel(int upstream, int listener, int port, std::string pending, Steady::time_point deadline)
      : upstream_(upstream), listener_(listener), port_(port), pending_(std::move(pending)), deadline_(deadline) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PosixTunnel() override {
    stop_ = true;
    ::shutdown(upstream_, SHUT_RDWR);
    if (int c = accepted_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(upstream_);
    if (listener_ >= 0) ::close(listener_);
    if (int c = accepted_.load(); c >= 0) ::close(c);
  }
  PosixTunnel(const PosixTunnel&) = delete;
  PosixTunnel& operator=(const PosixTunnel&) = delete;

  int LocalPort() const override { return port_; }

  void PrepareClientSocket(std::intptr_t s) override {
    const int sock = static_cast<int>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      client_port_ = ntohs(addr.sin_port);
    }
  }

 private:
  void Run() {
    int c = AcceptClient();
    ::close(listener_);
    listener_ = -1;
    if (c < 0) return;
    accepted_ = c;
    if (stop_) return;
    if (!pending_.empty() && !WriteAll(c, pending_)) return;
    Relay(c);
  }

  // The connection of our own client; any other connection to the port is turned away.
  int AcceptClient() {
    while (!stop_ && Steady::now() < deadline_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      int want = client_port_.load();
      if (want == 0 || ntohs(peer.sin_port) == want) return c;
      ::close(c);
    }
    return -1;
  }

  void Relay(int c) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {upstream_, POLLIN, 0}};
      int r = ::poll(p, 2, 100);
      if (r < 0 && errno != EINTR) return;
      for (int i = 0; i < 2 && r > 0; ++i) {
        if (p[i].revents == 0) continue;
        int from = i == 0 ? c : upstream_, to = i == 0 ? upstream_ : c;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0 || !WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  int upstream_;
  int listener_;
  int port_;
  std::string pending_;  // bytes the proxy sent after its answer, owed to the client
  Steady::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::atomic<int> client_port_{0};
  std::atomic<int> accepted_{-1};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Tunnel>> OpenTunnel(const ProxyTarget& proxy, const std::string& host, int port,
                                           Steady::time_point deadline, const Context& ctx) {
  auto up = Dial(proxy.Host, proxy.Port, deadline, ctx);
  if (!up) return Fail(up.error());
  int fd = *up;
  auto fail = [&](Error e) {
    ::close(fd);
    return Fail(std::move(e));
  };

  if (!WriteAll(fd, ConnectRequest(proxy, host, port))) {
    return fail(Errorf("proxyconnect: writing to the proxy failed: {}", ErrnoText(errno)));
  }
  auto pending = ReadConnectAnswer(
      [&](char* buf, size_t size) {
        int ready = WaitReady(fd, POLLIN, deadline, ctx);
        if (ready == 0) return ProxyRead{ProxyRead::TimedOut};
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return ProxyRead{ProxyRead::Again};
        if (n <= 0) return ProxyRead{ProxyRead::Closed};
        return ProxyRead{ProxyRead::Data, static_cast<size_t>(n)};
      },
      ctx);
  if (!pending) return fail(pending.error());

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    if (listener >= 0) ::close(listener);
    return fail(Errorf("proxyconnect: local relay: {}", ErrnoText(e)));
  }
  // Back to blocking for the relay's writes.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<Tunnel>(
      std::make_unique<PosixTunnel>(fd, listener, ntohs(addr.sin_port), std::move(*pending), deadline));
}

}  // namespace tl::platform::internal
