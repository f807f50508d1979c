#include "base/winpath.h"

#include "base/strings.h"

namespace tl::winpath {

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string FromSlash(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Whether s starts with prefix (slashes of either kind alike, letters in any case) followed
// by the end or a separator.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSlash(prefix[i])) {
      if (!IsSlash(s[i])) return false;
    } else if (Upper(prefix[i]) != Upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSlash(s[prefix.size()]);
}

// The length of the volume of a UNC path: the host and the share after `prefixLen` bytes.
size_t UncLen(std::string_view p, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < p.size(); ++i) {
    if (IsSlash(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t VolumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;  // a drive letter, not checked further as Windows doesn't
  if (p.empty() || !IsSlash(p[0])) return 0;
  if (HasPrefixFold(p, R"(\\.\UNC)")) return UncLen(p, 8);
  if (HasPrefixFold(p, R"(\\.)") || HasPrefixFold(p, R"(\\?)") || HasPrefixFold(p, R"(\??)")) {
    // Local device paths: the component after the prefix belongs to the volume.
    if (p.size() == 3) return 3;
    std::string_view rest = p.substr(4);
    size_t cut = std::string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsSlash(rest[i])) {
        cut = i;
        break;
      }
    }
    if (cut == std::string_view::npos) return p.size();
    return 4 + cut;
  }
  if (p.size() >= 2 && IsSlash(p[1])) return UncLen(p, 2);
  return 0;
}

// The output buffer of Clean: it only starts to differ from the input once a byte differs,
// which postClean needs to know (an unchanged path is never rewritten).
struct LazyBuf {
  std::string_view path;
  std::string buf;
  bool copied = false;
  size_t w = 0;

  char Index(size_t i) const { return copied ? buf[i] : path[i]; }
  void Append(char c) {
    if (!copied) {
      if (w < path.size() && path[w] == c) {
        ++w;
        return;
      }
      buf.assign(path.substr(0, w));
      copied = true;
    }
    buf.resize(w);
    buf.push_back(c);
    ++w;
  }
  void Prepend(std::string_view s) {
    buf.resize(w);
    buf.insert(0, s);
    w += s.size();
  }
};

}  // namespace

std::string Clean(std::string_view original) {
  size_t volLen = VolumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && IsSlash(original[0]) && IsSlash(original[1])) return FromSlash(original);  // UNC root
    return std::string(original) + ".";
  }
  bool rooted = IsSlash(path[0]);
  size_t n = path.size();
  LazyBuf out;
  out.path = path;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSlash(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSlash(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSlash(path[r + 2]))) {
      r += 2;
      if (out.w > dotdot) {
        --out.w;
        while (out.w > dotdot && !IsSlash(out.Index(out.w))) --out.w;
      } else if (!rooted) {
        if (out.w > 0) out.Append('\\');
        out.Append('.');
        out.Append('.');
        dotdot = out.w;
      }
    } else {
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.Append('\\');
      for (; r < n && !IsSlash(path[r]); ++r) out.Append(path[r]);
    }
  }
  if (out.w == 0) out.Append('.');

  // A rewritten relative path must not turn into a drive path ("a/../c:" is ".\c:") or a
  // device path ("\a\..\??\c:" is "\.\??\c:").
  if (volLen == 0 && out.copied) {
    std::string_view cur(out.buf.data(), out.w);
    for (char c : cur) {
      if (IsSlash(c)) break;
      if (c == ':') {
        out.Prepend(".\\");
        break;
      }
    }
    cur = std::string_view(out.buf.data(), out.w);
    if (cur.size() >= 3 && IsSlash(cur[0]) && cur[1] == '?' && cur[2] == '?') out.Prepend("\\.");
  }
  std::string result(original.substr(0, volLen));
  if (out.copied) {
    result.append(out.buf, 0, out.w);
  } else {
    result.append(path.substr(0, out.w));
  }
  return FromSlash(result);
}

bool IsAbs(std::string_view p) {
  size_t l = VolumeNameLen(p);
  if (l == 0) return false;
  if (IsSlash(p[0]) && IsSlash(p[1])) return true;
  p.remove_prefix(l);
  return !p.empty() && IsSlash(p[0]);
}

std::string VolumeName(std::string_view p) { return FromSlash(p.substr(0, VolumeNameLen(p))); }

std::string Join(const std::vector<std::string>& parts) {
  std::string b;
  char last = 0;
  for (const auto& part : parts) {
    std::string_view e = part;
    if (b.empty()) {
      // the first non-empty element goes in unchanged
    } else if (IsSlash(last)) {
      // Never build a UNC path out of non-UNC elements.
      while (!e.empty() && IsSlash(e[0])) e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || IsSlash(e[2]))) b += ".\\";
    } else if (last == ':') {
      // "C:" + "f" stays drive-relative: "C:f".
    } else {
      b.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

std::string Dir(std::string_view p) {
  size_t volLen = VolumeNameLen(p);
  std::string vol = FromSlash(p.substr(0, volLen));
  size_t i = p.size();
  while (i > volLen && !IsSlash(p[i - 1])) --i;
  std::string dir = Clean(p.substr(volLen, i - volLen));
  if (dir == "." && volLen > 2) return vol;  // a UNC root
  return vol + dir;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSlash(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeNameLen(p));
  size_t i = p.size();
  while (i > 0 && !IsSlash(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

bool Equal(std::string_view a, std::string_view b) { return str::EqualFold(Clean(a), Clean(b)); }

bool IsWithin(std::string_view child, std::string_view parent) {
  if (child.empty() || parent.empty()) return false;
  std::string c = Key(child);
  std::string p = Key(parent);
  if (c == p) return true;
  // A root such as "c:\" already ends in the separator.
  if (p.back() != '\\') p.push_back('\\');
  return c.starts_with(p);
}

std::string Key(std::string_view p) { return str::ToLower(Clean(p)); }

}  // namespace tl::winpath
