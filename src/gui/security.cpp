// The check every request passes before the route table: a loopback Host, no foreign Origin,
// and the local token for the local API.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "gui/server.h"

namespace tl::gui {
namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
  bool ok = false;
};

// Splits "host:port", "[v6]:port" as Go's net.SplitHostPort does; ok is false when the text
// has no port or is malformed.
HostPort splitHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return {};
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return {};
  }
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return {};
  return {host, port, true};
}

bool parseIPv4(std::string_view s, std::array<uint8_t, 4>& out) {
  auto parts = str::Split(s, ".");
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    std::string_view p = parts[i];
    // Leading zeros are refused: "010" is octal to some parsers and decimal to others.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  std::array<uint16_t, 8> groups{};
  int n = 0;
  int ellipsis = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;  // "::"
  }
  while (i < s.size()) {
    if (n == 8) return false;
    size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      // An embedded IPv4 address ends the text and takes two groups.
      std::array<uint8_t, 4> v4{};
      if (end != std::string_view::npos || n > 6 || !parseIPv4(piece, v4)) return false;
      groups[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    uint16_t v = 0;
    for (char c : piece) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = static_cast<uint16_t>(v << 4 | d);
    }
    groups[n++] = v;
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single ":"
    }
  }
  if (ellipsis < 0 && n != 8) return false;
  if (ellipsis >= 0) {
    if (n == 8) return false;
    int gap = 8 - n;
    for (int k = n - 1; k >= ellipsis; --k) groups[k + gap] = groups[k];
    for (int k = ellipsis; k < ellipsis + gap; ++k) groups[k] = 0;
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(groups[k] & 0xff);
  }
  return true;
}

bool isLoopbackIP(std::string_view s) {
  std::array<uint8_t, 4> v4{};
  if (parseIPv4(s, v4)) return v4[0] == 127;
  std::array<uint8_t, 16> v6{};
  if (!parseIPv6(s, v6)) return false;
  bool zeroTen = true;
  for (int k = 0; k < 10; ++k) zeroTen = zeroTen && v6[k] == 0;
  // IPv4-mapped (::ffff:a.b.c.d) counts as its IPv4 address.
  if (zeroTen && v6[10] == 0xff && v6[11] == 0xff) return v6[12] == 127;
  bool one = true;
  for (int k = 0; k < 15; ++k) one = one && v6[k] == 0;
  return one && v6[15] == 1;
}

// The host of an Origin value, port included ("127.0.0.1:5000"), as a URL parser gives it:
// empty for a value that is not "scheme://authority..."; false when the value cannot be a URL
// (control characters, a port that is not a number). Both end as "forbidden origin".
bool originHost(std::string_view origin, std::string_view& host) {
  host = {};
  for (unsigned char c : origin) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return true;
  for (size_t i = 0; i < sep; ++i) {
    char c = origin[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return true;
  }
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  host = authority;
  return true;
}

// Host and port of a Host header or an Origin's host; a value without a port has an empty one.
std::pair<std::string_view, std::string_view> hostAndPort(std::string_view s) {
  HostPort hp = splitHostPort(s);
  if (!hp.ok) return {s, {}};
  return {hp.host, hp.port};
}

}  // namespace

bool isLoopbackHost(std::string_view text) {
  std::string_view host = str::TrimSpace(text);
  if (HostPort hp = splitHostPort(host); hp.ok) host = hp.host;
  host = str::Trim(host, "[]");
  if (host.empty()) return false;
  if (str::EqualFold(host, "localhost") || host == "127.0.0.1" || host == "::1") return true;
  return isLoopbackIP(host);
}

bool Server::validToken(std::string_view presented) const {
  if (presented.empty() || token.empty() || presented.size() != token.size()) return false;
  // Constant time: every byte is compared whatever the first difference.
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return diff == 0;
}

namespace {

// A launch code opens the page alone; it lives long enough for a slow browser start.
constexpr auto kLaunchCodeLife = std::chrono::minutes(5);
constexpr size_t kMaxLaunchCodes = 16;

// The first value of a query parameter, if any.
std::optional<std::string_view> firstQueryValue(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.Query) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Where the token may come by the address: loading the page, which leaves the cookie behind,
// and the event stream, whose browser requests cannot carry a header. Elsewhere in the local
// API an address with the token (in a history, a log, a referrer) opens nothing.
bool takesQueryToken(const Request& req) {
  return !req.Path.starts_with("/api/local/") || req.Path == "/api/local/events";
}

// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string Server::newLaunchCode() const {
  std::string code = crypto::RandomHex(16);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(launchMu);
  std::erase_if(launchCodes, [&](const auto& c) { return c.second <= now; });
  if (launchCodes.size() >= kMaxLaunchCodes) launchCodes.erase(launchCodes.begin());
  launchCodes.emplace_back(code, now + kLaunchCodeLife);
  return code;
}

bool Server::takeLaunchCode(std::string_view code) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(launchMu);
  bool found = false;
  std::erase_if(launchCodes, [&](const auto& c) {
    const bool match = sameSecret(code, c.first);
    found = found || (match && c.second > now);
    return match || c.second <= now;
  });
  return found;
}

std::pair<bool, bool> Server::isAuthenticated(const Request& req) const {
  if (validToken(str::TrimSpace(req.Header(kTokenHeader)))) return {true, false};
  if (auto cookie = req.Cookie(kTokenCookie); cookie && validToken(str::TrimSpace(*cookie))) return {true, false};
  if (takesQueryToken(req)) {
    if (auto v = firstQueryValue(req, kTokenQuery); v && validToken(str::TrimSpace(*v))) return {true, true};
  }
  if (req.Path == "/" && req.Method == "GET") {
    if (auto v = firstQueryValue(req, kLaunchQuery); v && takeLaunchCode(str::TrimSpace(*v))) return {true, true};
  }
  return {false, false};
}

std::optional<Reply> Server::securityCheck(const Request& req, bool* setCookie) const {
  if (setCookie != nullptr) *setCookie = false;
  std::string host = req.Header("Host");
  if (!host.empty() && !isLoopbackHost(host)) return writeError(403, "forbidden host");

  const std::string originHeader = req.Header("Origin");
  std::string_view origin = str::TrimSpace(originHeader);
  if (!origin.empty() && origin != "null") {
    std::string_view oHost;
    if (!originHost(origin, oHost) || !isLoopbackHost(oHost)) return writeError(403, "forbidden origin");
    if (!host.empty()) {
      auto [h1, p1] = hostAndPort(host);
      auto [h2, p2] = hostAndPort(oHost);
      (void)h1;
      (void)h2;
      if (!p1.empty() && !p2.empty() && p1 != p2) return writeError(403, "origin port mismatch");
    }
  }

  auto [valid, byQuery] = isAuthenticated(req);
  if (valid && byQuery && setCookie != nullptr) *setCookie = true;
  if (req.Path.starts_with("/api/local/") && !valid) {
    return writeError(401, "unauthorized: missing or invalid local token");
  }
  return std::nullopt;
}

Reply Server::withSecurity(const Request& req) const {
  bool setCookie = false;
  if (auto rejected = securityCheck(req, &setCookie)) return std::move(*rejected);
  return serveChecked(req, setCookie);
}

Reply Server::serveChecked(const Request& req, bool setCookie) const {
  Reply reply = mux_.Serve(req);
  if (setCookie) {
    // Opening the page with the token in its address leaves the cookie in the browser, so the
    // page's later requests carry it without the query.
    reply.AddHeader("Set-Cookie", std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  }
  return reply;
}

HandlerFunc Server::Handler() {
  return [self = shared_from_this()](const Request& req) { return self->withSecurity(req); };
}

}  // namespace tl::gui
