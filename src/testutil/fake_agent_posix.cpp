#include <csignal>

#include "platform/fs.h"
#include "testutil/fake_agent.h"

namespace tl::testutil {

bool ProcessEnded(int pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return true;
  // A zombie still answers kill(0); its state in /proc says it has ended.
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace tl::testutil
