#include "platform/url_opener.h"

#include "base/strings.h"
#include "platform/process.h"

namespace tl::platform {

namespace {

// The opener program and its arguments before the URL.
StartSpec openerSpec(std::string_view url) {
  StartSpec spec;
#ifdef _WIN32
  spec.program = "rundll32";
  spec.args = {"url.dll,FileProtocolHandler", std::string(url)};
#else
  spec.program = "xdg-open";
  spec.args = {std::string(url)};
#endif
  return spec;
}

}  // namespace

Status CheckOpenableURL(std::string_view url) {
  if (url.empty()) return Fail(Error("url must not be empty"));
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '"') return Fail(Error("url holds a blank, quote or control character"));
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(Error("url must be absolute"));
  std::string scheme = str::ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return Fail(Error(fmt::format("unsupported url scheme \"{}\"", scheme)));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(Error("url must be absolute"));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return Fail(Error("url has no host"));
  return {};
}

Status OpenURL(std::string_view url) {
  if (auto st = CheckOpenableURL(url); !st) return st;
  return StartDetached(openerSpec(url));
}

}  // namespace tl::platform
