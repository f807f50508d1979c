// Strips secrets from free text before it is queued, held, uploaded or shown. Pure: never
// fails, keeps everything outside a match byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tl::redact {

std::string Text(std::string_view text);
// Text, then each of the user's terms in order: literals in any letter case, or "re:" and an
// RE2 pattern.
std::string TextWithTerms(std::string_view text, const std::vector<std::string>& terms);

}  // namespace tl::redact
