// Windows path rules on every host: both "/" and "\" separate, the cleaned form uses "\",
// drive ("C:") and UNC ("\\server\share") roots, and comparison ignores letter case. Used for
// the folder paths stored in the policy (project rules, agent overrides), which are Windows
// paths whatever machine reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tl::winpath {

// Lexical clean as Go's path/filepath.Clean on Windows: separators become "\", repeated
// separators collapse, "." and ".." elements are resolved, a trailing separator is dropped
// (except on a root). Clean("") is ".".
std::string Clean(std::string_view p);
bool IsAbs(std::string_view p);
// The volume name: "C:" or "\\server\share" (empty when none).
std::string VolumeName(std::string_view p);
std::string Join(const std::vector<std::string>& parts);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
// Clean both and compare ignoring letter case.
bool Equal(std::string_view a, std::string_view b);
// True when `child` is `parent` or lies inside it (cleaned, case-insensitive, on element
// boundaries: C:\work does not contain C:\workspace).
bool IsWithin(std::string_view child, std::string_view parent);
// The cleaned form, lower-cased: a key for maps of paths.
std::string Key(std::string_view p);

}  // namespace tl::winpath
