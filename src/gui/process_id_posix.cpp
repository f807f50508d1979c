#include <unistd.h>

#include "gui/process_id.h"

namespace tl::gui {

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

}  // namespace tl::gui
