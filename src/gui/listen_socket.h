#pragma once

#include <cstdint>

namespace tl::gui {

// Options of the listening socket. A port in use by another program (or another instance) must
// make Start fail, never be shared: SO_REUSEPORT, which httplib sets by default on POSIX, would
// let two servers take the same port and split its connections between them.
void setListenSocketOptions(std::intptr_t sock);

}  // namespace tl::gui
