#pragma once

#include <cstdint>

namespace tl::gui {

// The id of this process, as gui.json and /api/local/ping report it.
int64_t CurrentProcessID();

}  // namespace tl::gui
