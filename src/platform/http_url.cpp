// URL splitting, escaping and the proxy decision of the HTTP client. The proxy rules copy Go's
// golang.org/x/net/http/httpproxy, so a machine set up for the agents' Go tools needs no
// other settings for this program.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "base/url.h"
#include "platform/env.h"
#include "platform/http_client.h"

namespace tl::platform {
namespace {

// Tested by byte ranges rather than isalnum, so the locale has no say and bytes from 0x80 up are
// escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// c is unsigned so that c >> 4 stays within 0 to 15; a negative char would index outside kHex. '/'
// is 0x2F and becomes "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool ParsePort(std::string_view s, int& port) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
  // "00080" passes as 80.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// An IP address in 16-byte form; IPv4 is held IPv4-mapped, as Go's net.IP does.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

bool ParseIP(std::string_view s, IP& ip) {
  std::string text(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    ip.b.fill(0);
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, buf, 4);
    ip.v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    std::memcpy(ip.b.data(), buf, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(buf, kMapped, 12) == 0;
    return true;
  }
  return false;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kOne, 16) == 0;
}

struct CIDR {
  IP net;    // the network address, masked
  int bits;  // prefix length over the 16-byte form
  bool v4;   // an IPv4 range: it holds IPv4 addresses only, an IPv6 range none of them
};

void MaskIP(IP& ip, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    unsigned char mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
    ip.b[static_cast<size_t>(i)] &= mask;
  }
}

// Go's net.ParseCIDR: an address, "/", a prefix length of at most 32 (IPv4) or 128 (IPv6).
bool ParseCIDR(std::string_view s, CIDR& out) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  IP ip;
  if (!ParseIP(addr, ip)) return false;
  const bool text_v4 = addr.find(':') == std::string_view::npos;
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > (text_v4 ? 32 : 128)) return false;
  // An IPv4 prefix is moved past the 96 leading bits of the mapped form: /8 becomes 104.
  out.bits = text_v4 ? n + 96 : n;
  MaskIP(ip, out.bits);
  out.net = ip;
  // As Go decides: the range is IPv4 when its masked network address is IPv4-mapped.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
  return true;
}

// ip comes by value because MaskIP changes it in place. ParseCIDR has masked c.net already, so
// equal bytes mean the same network.
bool CIDRContains(const CIDR& c, IP ip) {
  if (c.v4 != ip.v4) return false;
  MaskIP(ip, c.bits);
  return ip.b == c.net.b;
}

// Go's net.SplitHostPort: brackets removed, an empty port allowed.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;
    if (end + 1 != i) return false;
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return false;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hp.substr(i + 1));
  return true;
}

std::string FirstEnv(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// Go's parseProxy: a value without a scheme Go accepts is read as "http://" + value. A
// scheme this client cannot speak to (https, socks5) is an error rather than a silent
// direct connection past a proxy the machine requires.
Result<std::optional<ProxyTarget>> ParseProxy(std::string_view value) {
  std::string v(str::TrimSpace(value));
  if (v.empty()) return std::optional<ProxyTarget>{};
  std::string scheme;
  if (auto p = v.find("://"); p != std::string::npos) scheme = str::ToLowerASCII(v.substr(0, p));
  if (scheme == "https" || scheme == "socks5") {
    return Fail(Errorf("proxy scheme {} is not supported", scheme));
  }
  auto parsed = ParseURL(scheme == "http" ? v : "http://" + v);
  if (!parsed) return Fail(Errorf("invalid proxy address: {}", parsed.error().message()));
  ProxyTarget t;
  t.Host = parsed->Host;
  t.Port = parsed->Port;
  t.User = parsed->User;
  t.Password = parsed->Password;
  return std::optional<ProxyTarget>(t);
}

// Go's httpproxy.config.useProxy, with the NO_PROXY list parsed as its init does.
bool UseProxy(std::string_view no_proxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  IP ip;
  // Names are not resolved: address and CIDR entries match only when the URL itself holds an IP
  // address.
  bool is_ip = ParseIP(host, ip);
  if (is_ip && IsLoopback(ip)) return false;

  for (auto entry : str::Split(no_proxy, ",")) {
    std::string p = str::ToLowerASCII(str::TrimSpace(entry));
    if (p.empty()) continue;
    if (p == "*") return false;
    CIDR cidr{};
    // Tried before the host and port split, since an IPv6 range has colons of its own.
    if (ParseCIDR(p, cidr)) {
      if (is_ip && CIDRContains(cidr, ip)) return false;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    IP pip;
    if (ParseIP(phost, pip)) {
      if (is_ip && pip.b == ip.b && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself.
    if (str::HasPrefix(phost, "*.")) phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    if ((str::HasSuffix(host, phost) || (match_host && host == phost.substr(1))) &&
        (pport.empty() || pport == port)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  // Read as unsigned char, so bytes from 0x80 up pass instead of comparing as negative. Stopping
  // CR and LF here keeps them out of Target.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail(Errorf("invalid URL: control character or blank in URL"));
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Errorf("invalid URL: missing scheme"));
  URLParts u;
  u.Scheme = str::ToLowerASCII(url.substr(0, sep));
  if (u.Scheme != "http" && u.Scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", u.Scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // "?q=1" becomes "/?q=1" and an empty tail becomes "/"; the fragment is already cut off.
  u.Target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);

  // The last '@' ends the user info and the first ':' splits it, so "me:a:b@c@host" gives the
  // password "a:b@c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    u.User = url::UnescapeLenient(info.substr(0, colon));
    if (colon != std::string_view::npos) u.Password = url::UnescapeLenient(info.substr(colon + 1));
  }
  std::string_view host = authority, port;
  bool has_colon = false;
  if (!authority.empty() && authority[0] == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return Fail(Errorf("invalid URL: missing ']' in host"));
    host = authority.substr(1, end - 1);
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Errorf("invalid URL: bad host"));
      has_colon = true;
      port = after.substr(1);
    }
    IP ip;
    if (!ParseIP(host, ip)) return Fail(Errorf("invalid URL: bad IPv6 address"));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_colon = true;
    // An IPv6 address needs its brackets: "::1" would otherwise split into host ":" and port "1".
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("invalid URL: too many colons in host"));
  }
  if (host.empty()) return Fail(Errorf("invalid URL: missing host"));
  u.Host = str::ToLowerASCII(host);
  u.Port = u.Scheme == "https" ? 443 : 80;
  // "host:" is accepted: the scheme's default port stays and HasPort is not set.
  if (has_colon && !port.empty()) {
    if (!ParsePort(port, u.Port)) return Fail(Errorf("invalid URL: invalid port \":{}\"", port));
    u.HasPort = true;
  }
  return u;
}

// For query strings: a blank becomes '+', so a literal '+' has to become "%2B". Bytes are escaped
// one at a time, so a two-byte UTF-8 character gives two escapes.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// For a single path segment: '/' is escaped and a blank is not turned into '+', so "a/b c" gives
// "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = FirstEnv("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  c.NoProxy = FirstEnv("NO_PROXY", "no_proxy");
  // A CGI server hands request headers over as HTTP_ variables, so a Proxy header would arrive as
  // HTTP_PROXY. REQUEST_METHOD marks such an environment.
  c.CGI = !Getenv("REQUEST_METHOD").empty();
  return c;
}

// Gives an error, an empty optional for a direct connection, or the proxy to use. The URL's scheme
// picks the setting, which is parsed on each call, so a malformed proxy value is reported here and
// not by FromEnvironment.
Result<std::optional<ProxyTarget>> ProxyFor(const ProxyConfig& cfg, std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  const bool https = u->Scheme == "https";
  auto proxy = ParseProxy(https ? cfg.HTTPSProxy : cfg.HTTPProxy);
  if (!proxy) return Fail(proxy.error());
  if (!*proxy) return std::optional<ProxyTarget>{};
  // HTTPS_PROXY lacks the HTTP_ prefix and cannot come from a header, hence the exemption. The
  // check stands before UseProxy, so it also refuses hosts that NO_PROXY lists.
  if (!https && cfg.CGI) {
    return Fail(Errorf("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
  }
  if (!UseProxy(cfg.NoProxy, u->Host, std::to_string(u->Port))) return std::optional<ProxyTarget>{};
  return proxy;
}

}  // namespace tl::platform
