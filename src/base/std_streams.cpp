#include "base/std_streams.h"

#include <atomic>
#include <cstdio>

namespace tl {
namespace {
std::atomic<bool> built{false};
}  // namespace

void EnsureStdStreams() {
  // The object's destructor flushes the streams at exit, as the one <iostream> holds does.
  static std::ios_base::Init init;
  built.store(true, std::memory_order_release);
}

void FlushStdStreams() {
  if (built.load(std::memory_order_acquire)) {
    std::cout.flush();
    std::cerr.flush();
  }
  std::fflush(nullptr);
}

}  // namespace tl
