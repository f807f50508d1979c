// Percent-decoding of URL parts, with the rules of Go's net/url: a malformed escape ("%" not
// followed by two hex digits) makes the whole text no URL part, and a host admits fewer escapes
// and characters than a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tl::url {

// Characters a URL host may hold as written: RFC 3986 unreserved and sub-delims, the brackets
// and port colon, the few that browsers let through, and every non-ASCII byte.
bool IsHostChar(char c);
// Characters the user information before "@" may hold as written ("%" starts an escape).
bool IsUserinfoChar(char c);

// Go's url.PathUnescape: decodes every "%XX"; nullopt on a malformed escape. "+" stays "+".
std::optional<std::string> PathUnescape(std::string_view s);

// Go's host-mode unescape: also refuses an escape of an ASCII byte other than "%25", and any
// byte that IsHostChar refuses.
std::optional<std::string> HostUnescape(std::string_view s);

// Decodes the well-formed escapes and keeps a malformed one as written; never fails. For the
// parts where a stray "%" must not lose the rest (user names of a proxy URL).
std::string UnescapeLenient(std::string_view s);

// A URL fragment as the desktop hands it to a browser's command line: letters, digits and "-",
// "_", ".", "~" stay, every other byte is percent-encoded, so no blank, quote or control
// character can reach the command line.
std::string FragmentEscape(std::string_view s);

}  // namespace tl::url
