/*
 * Decodes percent escapes in URL parts and encodes fragments, working byte by byte without regard
 * to UTF-8 sequences. The path and host forms share one strict decoder that gives up at the first
 * bad escape, while the lenient form keeps such an escape as text and goes on.
 */
#include "base/url.h"

#include "base/strings.h"

namespace tl::url {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The one decoder behind the strict forms; host selects Go's encodeHost checks.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: in "ab%4" the sign is at 2 and 2 + 2 reaches
      // the size 4, so it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = str::HexDigitValue(s[i + 1]), lo = str::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A high digit below 8 means an ASCII byte. "%20" is refused in a host, while "%E4" passes.
      if (host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (host && !IsHostChar(c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool IsHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool IsUserinfoChar(char c) {
  return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> HostUnescape(std::string_view s) { return Unescape(s, true); }

std::string UnescapeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = str::HexDigitValue(s[i + 1]), lo = str::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // After a malformed escape only the "%" is copied, and scanning resumes right behind it, so
    // "%zz%41" gives "%zzA".
    out.push_back(s[i]);
  }
  return out;
}

std::string FragmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tl::url
