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
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace tl::platform::internal {

// Standard base64 with padding (proxy credentials).
std::string Base64(std::string_view in);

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
