#include <winsock2.h>

#include "gui/listen_socket.h"

namespace tl::gui {

void setListenSocketOptions(std::intptr_t sock) {
  BOOL yes = TRUE;
  // Another process must not bind the same port over ours.
  (void)::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                     sizeof yes);
}

}  // namespace tl::gui
