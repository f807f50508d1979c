#include <unistd.h>

#include "updater/updater.h"

namespace tl::updater {
int64_t currentProcessID() { return static_cast<int64_t>(::getpid()); }
}  // namespace tl::updater
