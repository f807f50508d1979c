#include <sys/socket.h>

#include "gui/listen_socket.h"

namespace tl::gui {

void setListenSocketOptions(std::intptr_t sock) {
  int yes = 1;
  // SO_REUSEADDR alone: a restart may bind while old connections linger in TIME_WAIT, and a
  // port that is listened on still refuses a second listener.
  (void)::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace tl::gui
