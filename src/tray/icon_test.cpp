#include "tray/icon.h"

#include <gtest/gtest.h>

namespace tl::tray {
namespace {

uint32_t At(const std::vector<uint32_t>& px, int row, int col) { return px[static_cast<size_t>(row) * 32 + col]; }
constexpr uint32_t RGB(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | (r << 16) | (g << 8) | b; }

State Make(bool paused, bool online, int pending = 0) {
  State s;
  s.Paused = paused;
  s.ServerOnline = online;
  s.PendingCount = pending;
  return s;
}

TEST(TrayIcon, FiguresOfTheThreePalettes) {
  struct Case {
    const char* name;
    State state;
    uint32_t row16col2;
  };
  const Case cases[] = {
      {"configured", Make(false, true), RGB(21, 40, 96)},
      {"paused wins over configured", Make(true, true), RGB(153, 69, 11)},
      {"neither", Make(false, false), RGB(41, 54, 73)},
  };
  for (const auto& c : cases) {
    auto px = renderTrayPixels(c.state);
    ASSERT_EQ(px.size(), 1024u);
    for (auto [r, col] : {std::pair{0, 0}, {0, 31}, {31, 0}, {31, 31}}) EXPECT_EQ(At(px, r, col), 0u) << c.name;
    EXPECT_EQ(At(px, 16, 2), c.row16col2) << c.name;
    EXPECT_EQ(At(px, 16, 16), RGB(255, 255, 255)) << c.name;  // the middle bar
    for (uint32_t p : px) EXPECT_TRUE(p == 0 || (p >> 24) == 0xFF) << c.name;
  }
  // t is exactly 0.5 on this diagonal: the middle colour.
  EXPECT_EQ(At(renderTrayPixels(Make(false, true)), 28, 28), RGB(30, 58, 138));
}

TEST(TrayIcon, TheBadgeOnlyWithPendingConsentsAndInsideTheSquare) {
  const uint32_t red = RGB(239, 68, 68);
  auto none = renderTrayPixels(Make(false, true, 0));
  for (uint32_t p : none) EXPECT_NE(p, red);
  auto badge = renderTrayPixels(Make(false, true, 3));
  EXPECT_EQ(At(badge, 6, 25), red);
  int changed = 0;
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 32; ++j) {
      if (At(none, i, j) == 0) {
        EXPECT_EQ(At(badge, i, j), 0u) << i << "," << j;  // the rim stays inside
      }
      if (At(none, i, j) != At(badge, i, j)) ++changed;
    }
  }
  EXPECT_GT(changed, 40);
  EXPECT_EQ(At(badge, 0, 31), 0u);
}

TEST(TrayIcon, QueueModeAndLanguageChangeNoPixel) {
  State base = Make(false, true, 1);
  State other = base;
  other.QueueCount = 99;
  other.UploadMode = "manual";
  other.Language = "en";
  EXPECT_EQ(renderTrayPixels(base), renderTrayPixels(other));
}

TEST(TrayIcon, ShapeTestsIncludeTheirBounds) {
  EXPECT_TRUE(inRoundedRect(1.5, 8, 1.5, 1.5, 29, 29, 6.5));   // on the left edge
  EXPECT_FALSE(inRoundedRect(1.6, 1.6, 1.5, 1.5, 29, 29, 6.5));  // cut by the corner
  EXPECT_TRUE(inRoundedRect(8, 8, 1.5, 1.5, 29, 29, 6.5));
  EXPECT_TRUE(inCapsule(10.5, 22 + 1.45, 10.5, 16.5, 22, 1.45));  // the bottom cap's tip
  EXPECT_FALSE(inCapsule(12, 16.5, 10.5, 16.5, 22, 1.45));
  EXPECT_TRUE(inCapsule(11.9, 19, 10.5, 16.5, 22, 1.45));
}

}  // namespace
}  // namespace tl::tray
