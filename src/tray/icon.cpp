#include "tray/icon.h"

#include <algorithm>
#include <cmath>

namespace tl::tray {
namespace {

struct RGB {
  double r, g, b;
};
struct Palette {
  RGB start, middle, end;
};

constexpr Palette kPaused{{120, 53, 15}, {180, 83, 9}, {245, 158, 11}};
constexpr Palette kOnline{{11, 19, 43}, {30, 58, 138}, {6, 182, 212}};
constexpr Palette kOffline{{30, 41, 59}, {51, 65, 85}, {100, 116, 139}};

constexpr uint32_t opaque(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | (r << 16) | (g << 8) | b; }
constexpr uint32_t kWhite = opaque(255, 255, 255);
constexpr uint32_t kDot = opaque(103, 232, 249);
constexpr uint32_t kRing = opaque(224, 242, 254);
constexpr uint32_t kBadge = opaque(239, 68, 68);

// A channel of the gradient: truncated toward zero, low eight bits.
uint32_t channel(double v) { return static_cast<uint32_t>(static_cast<int64_t>(v)) & 0xFFu; }

uint32_t gradient(const Palette& p, double t) {
  auto mix = [&](double a, double b, double c) { return t < 0.5 ? a + (b - a) * 2 * t : b + (c - b) * (2 * t - 1); };
  return opaque(channel(mix(p.start.r, p.middle.r, p.end.r)), channel(mix(p.start.g, p.middle.g, p.end.g)),
                channel(mix(p.start.b, p.middle.b, p.end.b)));
}

}  // namespace

bool inRoundedRect(double px, double py, double x, double y, double w, double h, double r) {
  if (px < x || px > x + w || py < y || py > y + h) return false;
  double qx = std::max(x + r, std::min(px, x + w - r));
  double qy = std::max(y + r, std::min(py, y + h - r));
  return std::hypot(px - qx, py - qy) <= r;
}

bool inCapsule(double px, double py, double cx, double top, double bottom, double r) {
  if (px < cx - r || px > cx + r || py < top - r || py > bottom + r) return false;
  return std::hypot(px - cx, py - std::max(top, std::min(py, bottom))) <= r;
}

void renderTrayPixels(uint32_t* pixels, int size, const State& state) {
  const double n = size;
  const double c = n / 2;
  const Palette& palette = state.Paused ? kPaused : state.ServerOnline ? kOnline : kOffline;
  const double dotX = c + 9 * std::cos(0.74), dotY = c - 9 * std::sin(0.74);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      const double u = j + 0.5, v = i + 0.5;
      uint32_t& px = pixels[static_cast<size_t>(i) * size + j];
      if (!inRoundedRect(u, v, 1.5, 1.5, n - 3, n - 3, 6.5)) {
        px = 0;
        continue;
      }
      if (inCapsule(u, v, 10.5, 16.5, 22, 1.45) || inCapsule(u, v, 15.5, 13.5, 22, 1.45) ||
          inCapsule(u, v, 20.5, 11, 22, 1.45)) {
        px = kWhite;
      } else if (std::hypot(u - dotX, v - dotY) <= 2.1) {
        px = kDot;
      } else {
        double d = std::hypot(u - c, v - c);
        double theta = std::atan2(-(v - c), u - c);
        if (d >= 8.2 && d <= 9.8 && !(theta > 0.25 && theta < 1.15)) {
          px = kRing;
        } else {
          px = gradient(palette, (1 - v / n + u / n) / 2);
        }
      }
      if (state.PendingCount > 0) {
        double e = std::hypot(u - 25.5, v - 6.5);
        if (e <= 4.3) {
          px = kBadge;
        } else if (e <= 5.5) {
          px = kWhite;
        }
      }
    }
  }
}

std::vector<uint32_t> renderTrayPixels(const State& state, int size) {
  std::vector<uint32_t> out(static_cast<size_t>(size) * size);
  renderTrayPixels(out.data(), size, state);
  return out;
}

}  // namespace tl::tray
