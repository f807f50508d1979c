#include "assistant/host.h"

namespace tl::assistant::host {

char PathListSeparator() { return ':'; }
bool PathsIgnoreCase() { return false; }

bool UsesPowerShellBalloon() { return false; }

}  // namespace tl::assistant::host
