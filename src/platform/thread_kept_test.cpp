#include "platform/thread_kept.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tl::platform {
namespace {

std::atomic<int> gMade{0};
std::atomic<int> gDestroyed{0};

struct counted {
  counted() { ++gMade; }
  ~counted() {
    // A destructor that reads its own members: where the thread's storage was already handed
    // back, this reads freed memory (and the sanitizer build says so).
    EXPECT_EQ(text, std::string(64, 'k'));
    ++gDestroyed;
  }
  std::string text = std::string(64, 'k');
  int uses = 0;
};

// Each thread gets its own object, the same one on every use, and each is destroyed, whole, as
// its thread ends; threads started and ended by the hundred leave none behind.
TEST(ThreadKept, OnePerThreadDestroyedAsItEnds) {
  gMade = gDestroyed = 0;
  constexpr int kThreads = 8, kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> separate{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        counted& first = ThreadKept<counted>();
        for (int i = 0; i < 3; ++i) ++ThreadKept<counted>().uses;
        if (&first == &ThreadKept<counted>() && first.uses == 3) ++separate;
        // Freed and reused blocks between the thread's last use and its end.
        std::vector<std::string> churn(32, std::string(40, 'x'));
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(separate.load(), kThreads);
  }
  EXPECT_EQ(gMade.load(), kThreads * kRounds);
  EXPECT_EQ(gDestroyed.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace tl::platform
