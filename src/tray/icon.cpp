/*
 * Draws the tray icon from a State and packs it as PNG or .ico. renderTrayPixels decides each
 * pixel on its own by testing its centre against the shapes, so edges are hard and alpha is 0 or
 * 255. EncodeIconPNG turns such pixels into scanlines and PNG chunks, and IconFile puts an .ico
 * header before the result. An empty string is passed up when compression fails. Nothing is kept
 * between calls.
 */
#include "tray/icon.h"

#include <zlib.h>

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

// Two straight pieces that meet at the middle colour, for t from 0 to 1. With kOnline and t =
// 0.28125 the red is 11 + 19 × 0.5625 = 21.69, truncated to 21.
uint32_t gradient(const Palette& p, double t) {
  auto mix = [&](double a, double b, double c) { return t < 0.5 ? a + (b - a) * 2 * t : b + (c - b) * (2 * t - 1); };
  return opaque(channel(mix(p.start.r, p.middle.r, p.end.r)), channel(mix(p.start.g, p.middle.g, p.end.g)),
                channel(mix(p.start.b, p.middle.b, p.end.b)));
}

void appendBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void appendLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The length counts the data alone, while the CRC covers type and data. type must have at least
// four characters.
void appendChunk(std::string& out, const char* type, const std::string& data) {
  appendBE32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  appendBE32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

}  // namespace

// pixels must hold size × size entries. Each row is a filter byte and then four bytes a pixel, so
// a side of 32 gives 129 bytes a row and 4128 in all.
std::string EncodeIconPNG(const std::vector<uint32_t>& pixels, int size) {
  std::string raw;
  raw.reserve(static_cast<size_t>(size) * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < size; ++x) {
      uint32_t p = pixels[static_cast<size_t>(y) * size + x];
      raw += static_cast<char>((p >> 16) & 0xFF);
      raw += static_cast<char>((p >> 8) & 0xFF);
      raw += static_cast<char>(p & 0xFF);
      raw += static_cast<char>((p >> 24) & 0xFF);
    }
  }
  // len goes in as the room available and comes back as the bytes used; without the resize below,
  // unused zeros would end up in IDAT.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(len, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK) {
    return "";
  }
  packed.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  appendBE32(ihdr, static_cast<uint32_t>(size));
  appendBE32(ihdr, static_cast<uint32_t>(size));
  // The length is given because the literal holds zero bytes and would otherwise end after two.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  appendChunk(png, "IHDR", ihdr);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  return png;
}

std::string IconFile(const State& state) {
  std::string png = EncodeIconPNG(renderTrayPixels(state, kTrayIconSize), kTrayIconSize);
  if (png.empty()) return "";
  // ICONDIR (reserved, type 1 = icon, one image), then its ICONDIRENTRY, then the image.
  constexpr uint32_t kHeaderSize = 6 + 16;
  std::string ico;
  appendLE(ico, 0, 2);
  appendLE(ico, 1, 2);
  appendLE(ico, 1, 2);
  ico += static_cast<char>(kTrayIconSize);  // width
  ico += static_cast<char>(kTrayIconSize);  // height
  ico += '\0';                              // no palette
  ico += '\0';                              // reserved
  appendLE(ico, 1, 2);                      // colour planes
  appendLE(ico, 32, 2);                     // bits per pixel
  appendLE(ico, static_cast<uint32_t>(png.size()), 4);
  appendLE(ico, kHeaderSize, 4);
  return ico + png;
}

// Clamps the point into the rectangle shrunk by r and measures the distance to the result, so only
// the corners are cut. In the icon's square (1.6, 1.6) clamps to (8, 8), 9.05 away and over the
// 6.5 allowed.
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

// pixels must have room for size × size entries. The bars and the badge sit at fixed coordinates
// laid out for 32; only the square and the gradient stretch with size.
void renderTrayPixels(uint32_t* pixels, int size, const State& state) {
  const double n = size;
  const double c = n / 2;
  const Palette& palette = state.Paused ? kPaused : state.ServerOnline ? kOnline : kOffline;
  // Rows grow downward, so the sine is subtracted. Radius 9 at angle 0.74 puts the dot at about
  // (22.65, 9.93), in the middle of the ring's band and inside its gap from 0.25 to 1.15.
  const double dotX = c + 9 * std::cos(0.74), dotY = c - 9 * std::sin(0.74);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      const double u = j + 0.5, v = i + 0.5;
      uint32_t& px = pixels[static_cast<size_t>(i) * size + j];
      if (!inRoundedRect(u, v, 1.5, 1.5, n - 3, n - 3, 6.5)) {
        px = 0;
        // Skipping the rest also keeps the badge, which is drawn last over everything, from
        // spilling past the rounded corner.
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
          // t is near 0 at the lower left and near 1 at the upper right.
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
