// POSIX path rules on every host: one separator "/", lexical clean-up as Go's path.Clean. Used
// for paths that are POSIX paths whatever machine reads them (a folder an agent reports from a
// Linux or macOS machine), and by the POSIX side of the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace tl::posixpath {

// "/" separates; repeated separators collapse, "." and ".." elements are resolved, a trailing
// separator is dropped (except on the root). Clean("") is ".".
std::string Clean(std::string_view p);
// Whether Clean gives p back as it is (no empty, "." or ".." element, no separator at the end).
bool IsClean(std::string_view p);

}  // namespace tl::posixpath
