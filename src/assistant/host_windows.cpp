#include "assistant/host.h"

namespace tl::assistant::host {

char PathListSeparator() { return ';'; }
bool PathsIgnoreCase() { return true; }

bool UsesPowerShellBalloon() { return true; }

}  // namespace tl::assistant::host
