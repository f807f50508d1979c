// The CONNECT tunnel through a proxy for HTTPS requests. Internal to the HTTP client.
//
// httplib's own proxy support locks one of its mutexes twice (a hang that no time-out ends)
// when a proxy answers CONNECT with "Connection: close" or in HTTP/1.0 form, as refusing
// proxies commonly do. So the tunnel is ours: it opens the connection to the proxy, sends
// CONNECT and reads the answer itself, then relays between the tunnel and a loopback listener
// that the TLS client connects to; TLS still runs end to end with the real host's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace tl::platform::internal {

// Standard base64 with padding (proxy credentials).
std::string Base64(std::string_view in);

// "host:port", an IPv6 host in brackets.
std::string TunnelHostPort(const std::string& host, int port);
// The CONNECT request for host:port, with the proxy's Basic credentials when it has a user.
std::string ConnectRequest(const ProxyTarget& proxy, const std::string& host, int port);
// The context's error when it ended, else the HTTP time-out.
Error TunnelTimeoutOrCancel(const Context& ctx);

// One read from the proxy: `size` bytes, nothing yet (read again), the end of the connection,
// or the deadline or the context over.
struct ProxyRead {
  enum State { Data, Again, Closed, TimedOut } state = Data;
  size_t size = 0;
};
// Reads the proxy's answer to CONNECT through `read` (which waits for the socket and reads at
// most `size` bytes into `buf`) up to the end of its head, at most 64 KiB. The bytes that came
// after the head, owed to the client; a refusal gives "proxyconnect: <status line after the
// version>", a closed connection or an overlong head their own errors.
Result<std::string> ReadConnectAnswer(const std::function<ProxyRead(char* buf, size_t size)>& read,
                                      const Context& ctx);

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // The loopback port to connect to.
  virtual int LocalPort() const = 0;
  // Called with the client's socket before it connects: binds it to a loopback port of its
  // own, so that the listener relays for that socket alone.
  virtual void PrepareClientSocket(std::intptr_t sock) = 0;  // a SOCKET (64 bits) on Windows
};

// Connects to the proxy and asks it for a tunnel to host:port. A refusal gives
// "proxyconnect: <status line of the proxy's answer>".
Result<std::unique_ptr<Tunnel>> OpenTunnel(const ProxyTarget& proxy, const std::string& host, int port,
                                           std::chrono::steady_clock::time_point deadline,
                                           const Context& ctx);

}  // namespace tl::platform::internal
