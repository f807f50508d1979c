// The notification-area icon, drawn from the tray State at every change: a rounded square with
// a diagonal gradient telling the connection state, an orbit ring with a dot in its gap, three
// white bars, and a red badge while consents wait. Portable: the Windows side only wraps the
// pixels in an icon handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace tl::tray {

inline constexpr int kTrayIconSize = 32;

// size × size pixels, rows from the top, 0xAARRGGBB; alpha is 0 or 255 (no blending).
void renderTrayPixels(uint32_t* pixels, int size, const State& state);
std::vector<uint32_t> renderTrayPixels(const State& state, int size = kTrayIconSize);

// An RGBA PNG of size × size pixels as renderTrayPixels gives them; empty when compression
// fails.
std::string EncodeIconPNG(const std::vector<uint32_t>& pixels, int size);

// The icon of the given state as an .ico file (one 32 × 32 image held as PNG, which every
// browser and Windows since Vista read): the Control Center's favicon.
std::string IconFile(const State& state);

// Whether (px, py) lies in the rectangle at (x, y) of w × h with corners of radius r.
bool inRoundedRect(double px, double py, double x, double y, double w, double h, double r);
// Whether (px, py) lies within r of the vertical segment from (cx, top) to (cx, bottom).
bool inCapsule(double px, double py, double cx, double top, double bottom, double r);

}  // namespace tl::tray
