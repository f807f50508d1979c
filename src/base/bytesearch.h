// Substring tests over large texts (the lines of agent transcripts, up to MiB each), where a
// search per needle, or a stop at every quote of a JSON line, costs more than the decision
// they feed.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace tl::bytes {

// Whether any of the needles occurs in text, in one pass over it: a block of bytes is tested for
// the first two bytes of every needle at once, and only those places are compared whole. An
// empty needle occurs in every text.
bool ContainsAny(std::string_view text, std::span<const std::string_view> needles);
inline bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return ContainsAny(text, std::span<const std::string_view>(needles.begin(), needles.size()));
}

}  // namespace tl::bytes
