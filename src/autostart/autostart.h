// Launch at login: the per-user Run value "TraceLoom" that starts the desktop copy with
// --silent when the user logs in. The registry, not the policy, tells whether it is on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::autostart {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "TraceLoom";

// The trimmed argument when not blank, else the account's home folder (its error returned).
Result<std::string> resolveUserHome(std::string_view userHome);

// Whether the Run value exists and holds more than an empty text; which program it names is
// not compared.
bool IsEnabled(std::string_view userHome);

}  // namespace tl::autostart
