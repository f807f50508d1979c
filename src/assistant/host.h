// The few host rules the engine search and runs depend on, one file per platform.
#pragma once

namespace tl::assistant::host {

// The separator of the search-path variable: ";" on Windows, ":" elsewhere.
char PathListSeparator();
// Whether entries of the search path compare without regard to letter case (Windows).
bool PathsIgnoreCase();

// Whether desktop notifications are PowerShell balloons (Windows) rather than the
// platform notifier.
bool UsesPowerShellBalloon();

}  // namespace tl::assistant::host
