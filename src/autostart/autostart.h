// Launch at login: the per-user Run value "TraceLoom" that starts the desktop copy with
// --silent when the user logs in. The registry, not the policy, tells whether it is on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::autostart {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "TraceLoom";

// The trimmed argument when not blank, else the account's home folder (its error returned).
Result<std::string> resolveUserHome(std::string_view userHome);

// Whether the Run value exists and holds more than an empty text; which program it names is
// not compared.
bool IsEnabled(std::string_view userHome);

// Turns launch at login on with the command line of launchCommand and args, or off. Turning
// it off when it was never on (or the Run key is missing) succeeds.
Status SetEnabled(std::string_view userHome, std::string_view launchCommand, const std::vector<std::string>& args,
                  bool enabled);

// One command line: the quoted executable, then each argument quoted as the Windows command-line
// parser undoes it, joined by single blanks.
std::string FormatWindowsCommand(std::string_view executable, const std::vector<std::string>& args);
// The executable, always in double quotes (an already enclosed one unchanged).
std::string quoteWindowsCommandPart(std::string_view executable);
// An argument, quoted only when it holds a blank, tab, line feed, vertical tab or double quote.
std::string quoteWindowsArg(std::string_view arg);

}  // namespace tl::autostart
