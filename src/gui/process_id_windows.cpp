#include <windows.h>

#include "gui/process_id.h"

namespace tl::gui {

int64_t CurrentProcessID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace tl::gui
