// Git data read straight from the repository's files (no git process): the git folder, the
// remote of its config and the branch of its HEAD, and the remote's normal form "host/path".
#include "base/strings.h"
#include "base/url.h"
#include "platform/fs.h"
#include "project/detect_internal.h"

namespace tl::project::internal {

namespace {

// Longer config lines stop the reading, as a line scanner with a 64 KiB buffer does.
constexpr size_t kMaxConfigLine = 64 * 1024;
constexpr size_t kShortCommit = 12;

std::string_view dropGitSuffix(std::string_view s) { return str::TrimSuffix(s, ".git"); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validPort(std::string_view port) {  // ":" followed by digits, or nothing
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  for (char c : host) {
    if (!url::IsHostChar(c)) return false;
  }
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return close != std::string_view::npos && validPort(host.substr(close + 1));
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos || validPort(host.substr(colon));
}

struct ParsedURL {
  std::string host;  // with its port, without user information
  std::string path;  // decoded
};

// The host and path of a URL with an authority ("scheme://host/path" or "//host/path");
// nullopt when the text does not parse as one.
std::optional<ParsedURL> parseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to a colon.
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a colon with no scheme before it
      rest = s.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!url::IsUserinfoChar(c)) return std::nullopt;
    }
    host = authority.substr(at + 1);
  }
  if (!validHost(host)) return std::nullopt;
  auto decoded = url::PathUnescape(path);
  if (!decoded) return std::nullopt;
  return ParsedURL{std::string(host), std::move(*decoded)};
}

}  // namespace

std::optional<std::string> findGitDir(const std::string& folder) {
  std::string dir = folder;
  for (;;) {
    // A folder whose path is too long to open holds nothing we could read.
    if (dir.size() + 5 >= platform::kMaxOpenPathLength) {
      if (!platform::ParentDirInPlace(dir)) return std::nullopt;
      continue;
    }
    std::string entry = platform::JoinPath(dir, ".git");
    // Most folders of the climb hold no ".git", and a found one is mostly a folder: one look
    // settles both.
    auto info = platform::Stat(entry);
    if (!info) {
      if (!platform::ParentDirInPlace(dir)) return std::nullopt;
      continue;
    }
    if (info->is_dir) return entry;
    if (platform::IsRegularFile(entry)) {
      if (auto text = platform::ReadRegularFile(entry)) {
        auto content = str::TrimSpace(*text);
        if (content.starts_with("gitdir:")) {
          auto target = str::TrimSpace(content.substr(7));
          // A worktree whose repository lies on another machine stays unread.
          if (namesRemoteHost(target)) return std::nullopt;
          if (platform::IsAbsPath(target)) return platform::CleanPath(target);
          return platform::JoinPath(dir, target);
        }
      }
    }
    // The parent is cut in place: a walk up a path of any depth stays linear in its length.
    if (!platform::ParentDirInPlace(dir)) return std::nullopt;
  }
}

std::string parseGitRemote(std::string_view config) {
  std::string section;
  std::string first;
  std::string origin;
  while (!config.empty()) {
    size_t nl = config.find('\n');
    std::string_view raw = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
    if (raw.size() > kMaxConfigLine) break;
    auto line = str::TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      section = std::string(str::TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    if (!section.starts_with("remote ")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || str::TrimSpace(line.substr(0, eq)) != "url") continue;
    auto url = str::TrimSpace(line.substr(eq + 1));
    if (section == R"(remote "origin")") {
      origin = std::string(url);
      break;
    }
    if (first.empty()) first = std::string(url);
  }
  return normalizeGitURL(origin.empty() ? first : origin);
}

std::string parseGitBranch(std::string_view head) {
  auto h = str::TrimSpace(head);
  if (h.starts_with("ref:")) return std::string(str::TrimPrefix(str::TrimSpace(h.substr(4)), "refs/heads/"));
  return std::string(h.substr(0, kShortCommit));  // a detached head: the short commit
}

std::string normalizeGitURL(std::string_view raw) {
  auto s = str::TrimSpace(raw);
  if (s.empty()) return {};
  if (!str::Contains(s, "://") && str::Contains(s, ":")) {
    // Short form: [user@]host:path.
    std::string_view rest = s;
    if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
      auto host = rest.substr(0, colon);
      auto path = rest.substr(colon + 1);
      if (!host.empty() && host.find_first_of("/\\") == std::string_view::npos) {
        return std::string(host) + "/" + std::string(dropGitSuffix(str::TrimPrefix(path, "/")));
      }
    }
  }
  if (auto u = parseURL(s); u && !u->host.empty()) {
    auto path = dropGitSuffix(str::TrimPrefix(u->path, "/"));
    if (path.empty()) return u->host;
    return u->host + "/" + std::string(path);
  }
  return std::string(dropGitSuffix(s));
}

}  // namespace tl::project::internal
