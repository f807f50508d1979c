#include "parser/paths.h"

#include <cctype>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/posixpath.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/winpath.h"
#include "parser/fields.h"
#include "platform/fs.h"
#include "redact/redact.h"

namespace tl::parser {

namespace {

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!url::IsUserinfoChar(c)) return false;
  }
  return true;
}

struct FileURL {
  std::string host;  // decoded, port kept
  std::string path;  // decoded once
};

// Parses "file://authority/path?query#fragment" the way a URL parser does; none on malformed
// input (control characters, bad escapes, a bad port or host).
std::optional<FileURL> ParseFileURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    if (!url::PathUnescape(raw.substr(hash + 1))) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw.substr(std::string_view("file:").size());
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  rest.remove_prefix(2);  // the "//" the caller checked
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view hostPart = authority;
  if (hostPart.starts_with('[')) {
    auto close = hostPart.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view port = hostPart.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return std::nullopt;
    }
  } else if (auto colon = hostPart.rfind(':'); colon != std::string_view::npos) {
    if (hostPart.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) return std::nullopt;
  }
  FileURL u;
  auto host = url::HostUnescape(hostPart);
  auto decoded = url::PathUnescape(path);
  if (!host || !decoded) return std::nullopt;
  u.host = std::move(*host);
  u.path = std::move(*decoded);
  return u;
}

// POSIX cleaning that keeps the leading "//" of a network path: the lexical cleaner would fold
// it into "/", turning another machine's share into a local folder.
std::string CleanPosix(std::string_view p) {
  bool network = p.size() > 2 && p[0] == '/' && p[1] == '/' && p[2] != '/';
  std::string out = posixpath::Clean(p);
  if (network) out.insert(0, "/");
  return out;
}

std::string CleanWith(std::string_view p, PathRules rules) {
  return rules == PathRules::Windows ? winpath::Clean(p) : CleanPosix(p);
}

// The relative path from base to target, computed lexically as path/filepath.Rel does; none
// when one is rooted and the other is not, the volumes differ, or base climbs out of target.
std::optional<std::string> RelPath(std::string_view basePath, std::string_view targPath, PathRules rules) {
  const bool win = rules == PathRules::Windows;
  const char sep = win ? '\\' : '/';
  auto same = [win](std::string_view a, std::string_view b) { return win ? str::EqualFold(a, b) : a == b; };
  std::string baseClean = win ? winpath::Clean(basePath) : posixpath::Clean(basePath);
  std::string targClean = win ? winpath::Clean(targPath) : posixpath::Clean(targPath);
  if (same(targClean, baseClean)) return std::string(".");
  std::string baseVol = win ? winpath::VolumeName(baseClean) : std::string();
  std::string targVol = win ? winpath::VolumeName(targClean) : std::string();
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  std::string sepText(1, sep);
  if (base == ".") {
    base = {};
  } else if (base.empty() && baseVol.size() > 2) {
    base = sepText;
  }
  bool baseSlashed = !base.empty() && base[0] == sep;
  bool targSlashed = !targ.empty() && targ[0] == sep;
  if (baseSlashed != targSlashed || !same(baseVol, targVol)) return std::nullopt;
  size_t bl = base.size(), tl = targ.size(), b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!same(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    std::string out = "..";
    for (char c : base.substr(b0)) {
      if (c == sep) out += sepText + "..";
    }
    if (t0 != tl) out += sepText + std::string(targ.substr(t0));
    return out;
  }
  return std::string(targ.substr(t0));
}

}  // namespace

PathRules HostPathRules() {
#ifdef _WIN32
  return PathRules::Windows;
#else
  return PathRules::Posix;
#endif
}

std::string decodeFileURIWith(std::string_view text, PathRules rules) {
  auto raw = str::TrimSpace(text);
  if (raw.empty()) return {};
  std::string path;
  if (str::ToLowerASCII(raw.substr(0, 7)) == "file://") {
    auto u = ParseFileURL(raw);
    if (!u) return {};
    path = u->path;
    // Some writers escape the path twice; a second decoding that fails keeps the first.
    if (auto again = url::PathUnescape(path); again && !again->empty()) path = std::move(*again);
    if (!u->host.empty() && !str::EqualFold(u->host, "localhost")) path = "//" + u->host + path;
    if (path.empty()) return {};
  } else {
    path = std::string(raw);
  }
  if (path.size() > 2 && path[0] == '/' && IsLetter(static_cast<unsigned char>(path[1]))) {
    if (path[2] == ':') {
      path.erase(0, 1);  // "/C:/x" is the drive path "C:/x" on every host
    } else if (path[2] == '/' && rules == PathRules::Windows) {
      // "/c/x" is the shell form of "C:/x"; on other hosts it is an ordinary folder.
      path = fmt::format("{}:{}", char(std::toupper(static_cast<unsigned char>(path[1]))), path.substr(2));
    }
  }
  return CleanWith(path, rules);
}

std::string DecodeFileURI(std::string_view text) { return decodeFileURIWith(text, HostPathRules()); }

std::string DecodeFileURIList(std::string_view text) {
  auto raw = str::TrimSpace(text);
  if (raw.empty()) return {};
  if (raw.starts_with('[')) {
    JSONDoc doc;
    auto v = doc.Parse(raw);
    simdjson::dom::array arr;
    if (!v || v->get_array().get(arr)) return {};
    std::vector<std::string_view> entries;
    for (simdjson::dom::element e : arr) {
      std::string_view s;
      if (e.is_null()) {
        entries.emplace_back();
      } else if (e.get_string().get(s)) {
        return {};  // a list with a non-string entry does not decode as a list of strings
      } else {
        entries.push_back(s);
      }
    }
    for (auto entry : entries) {
      if (auto p = DecodeFileURI(entry); !p.empty()) return p;
    }
    return {};
  }
  if (raw.starts_with('"')) {
    JSONDoc doc;
    if (auto v = doc.Parse(raw)) {
      if (auto s = AsString(*v)) return DecodeFileURI(*s);
    }
    return DecodeFileURI(raw);
  }
  return DecodeFileURI(raw);
}

std::string collapseWhitespace(std::string_view text) { return str::CollapseSpace(text); }

bool isPathWithinDirWith(std::string_view path, std::string_view folder, PathRules rules) {
  auto rel = RelPath(folder, path, rules);
  if (!rel) return false;
  const std::string up = rules == PathRules::Windows ? "..\\" : "../";
  return *rel != "." && *rel != ".." && !rel->starts_with(up);
}

bool isSafePathID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isPathWithinDir(std::string_view path, std::string_view folder) {
  return isPathWithinDirWith(path, folder, HostPathRules());
}

std::string buildDeterministicEventUID(std::string_view agentType, std::string_view hookEvent,
                                       std::string_view rootSessionID, std::string_view subKey,
                                       std::string_view timestamp, std::string_view prompt,
                                       std::string_view response) {
  std::string joined = fmt::format("{}|{}|{}|{}|{}|{}|{}", agentType, hookEvent, rootSessionID, subKey, timestamp,
                                   redact::Text(prompt), redact::Text(response));
  return "evt_" + crypto::Sha256Hex(joined).substr(0, 24);
}

std::string foldedSubagentEventUID(const model::Event& ev, std::string_view subSessionID) {
  return buildDeterministicEventUID(ev.AgentType_, ev.HookEvent_, ev.SessionID,
                                    "sub:" + std::string(subSessionID) + ":" + ev.TurnID, ev.Timestamp, ev.Prompt,
                                    ev.ResponseSummary);
}

}  // namespace tl::parser
