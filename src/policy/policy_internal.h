// Helpers shared by the policy package's sources (and its tests); not part of the interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tl::policy::detail {

// The data home an operation works in: a blank argument is the default data home, any other
// is trimmed and cleaned by the host's rules.
Result<std::string> resolveHome(const std::string& home);

// Rule paths follow Windows rules on every host: trimmed, empty stays empty, otherwise the
// lexical clean of winpath (both separators, backslash form).
std::string cleanRulePath(std::string_view p);
// Both clean to the same non-empty path ignoring letter case, or both clean to empty.
bool equalRulePath(std::string_view a, std::string_view b);
// The workspace is the rule folder or lies below it (cleaned, case ignored).
bool isSameOrChildPath(std::string_view workspace, std::string_view rule_path);
// A folder a rule may only match exactly: the user's home, a drive root, the users folder, one
// user's folder, a network server or share. `user_home` empty skips the home test.
bool isBroadRulePath(std::string_view cleaned, std::string_view user_home);

// The file write of settings and meta records: indented JSON plus "\n", mode 0600, by rename;
// the temporary file is removed when the write fails.
Status writeJSONAtomic(const std::string& path, const json::Value& v);

}  // namespace tl::policy::detail
