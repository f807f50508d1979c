/*
 * Checks the tray drawing by reading single pixels and comparing whole drawings, then checks the
 * .ico by taking it apart again. Expected colours are written as numbers, while the favicon test
 * compares with renderTrayPixels itself and so covers the packing, not the drawing. The pixel
 * helper assumes the default side of 32.
 */
#include "tray/icon.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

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
    // The centre (2.5, 16.5) lies in bare gradient, left of the ring. There t = (1 - 16.5/32 +
    // 2.5/32) / 2 = 0.28125, so the configured blue is 43 + 95 × 0.5625 = 96.4, cut to 96.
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
    // The centres of the corner pixels lie outside the square's 1.5 inset, so they are transparent
    // in each palette.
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
  // Row 6, column 25 has its centre at (25.5, 6.5), the badge's own centre.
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
  // A disk of radius 5.5 covers about 95 pixels, less what the rounded corner cuts off, so 40 is a
  // loose lower bound.
  EXPECT_GT(changed, 40);
  EXPECT_EQ(At(badge, 0, 31), 0u);
}

TEST(TrayIcon, QueueModeAndLanguageChangeNoPixel) {
  State base = Make(false, true, 1);
  State other = base;
  other.QueueCount = 99;
  other.UploadMode = "manual";
  other.Language = "en";
  // Only Paused, ServerOnline and PendingCount reach the pixels; a drawing that starts to depend
  // on one of the three fields changed above fails here.
  EXPECT_EQ(renderTrayPixels(base), renderTrayPixels(other));
}

TEST(TrayIcon, ShapeTestsIncludeTheirBounds) {
  EXPECT_TRUE(inRoundedRect(1.5, 8, 1.5, 1.5, 29, 29, 6.5));   // on the left edge
  EXPECT_FALSE(inRoundedRect(1.6, 1.6, 1.5, 1.5, 29, 29, 6.5));  // cut by the corner
  EXPECT_TRUE(inRoundedRect(8, 8, 1.5, 1.5, 29, 29, 6.5));
  EXPECT_TRUE(inCapsule(10.5, 22 + 1.45, 10.5, 16.5, 22, 1.45));  // the bottom cap's tip
  // 1.5 to the side is past the radius of 1.45; the 1.4 of the next case is within it.
  EXPECT_FALSE(inCapsule(12, 16.5, 10.5, 16.5, 22, 1.45));
  EXPECT_TRUE(inCapsule(11.9, 19, 10.5, 16.5, 22, 1.45));
}

// The favicon is an .ico whose one entry holds a PNG; the PNG's pixels, inflated and unfiltered,
// must be the drawing itself (a wrong channel order or row length shows here).
TEST(TrayIcon, IconFileHoldsTheDrawingAsPNG) {
  auto le = [](const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    // Starts at the highest byte; the unsigned cast keeps bytes of 0x80 and above from being
    // sign-extended.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  auto be32 = [](const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  const State state = Make(false, true, 1);
  const std::string ico = IconFile(state);
  ASSERT_GT(ico.size(), 22u + 8u);
  EXPECT_EQ(le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  EXPECT_EQ(le(ico, 4, 2), 1u);  // one image
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32u);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32u);
  EXPECT_EQ(le(ico, 12, 2), 32u);  // bits per pixel
  // The directory entry starts at byte 6, and its size and offset fields are 8 and 12 bytes into
  // it.
  const uint32_t size = le(ico, 14, 4), offset = le(ico, 18, 4);
  ASSERT_EQ(offset, 22u);
  ASSERT_EQ(offset + size, ico.size());

  const std::string png = ico.substr(offset);
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Chunks: IHDR, IDAT, IEND; each length, type, data, CRC.
  std::string idat;
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t len = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, len);
    EXPECT_EQ(be32(png, at + 8 + len), crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(be32(data, 0), 32u);
      EXPECT_EQ(be32(data, 4), 32u);
    }
    if (type == "IDAT") idat += data;
    // Twelve is the length, type and CRC fields at four bytes each, none of them counted in len.
    at += 12 + len;
  }
  std::string raw(32 * (32 * 4 + 1), '\0');
  // rawLen goes in as the room and comes back as the bytes written: too much data fails
  // uncompress, too little fails the size comparison.
  uLongf rawLen = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  ASSERT_EQ(rawLen, raw.size());
  const auto pixels = renderTrayPixels(state);
  for (int row = 0; row < 32; ++row) {
    ASSERT_EQ(raw[static_cast<size_t>(row) * 129], '\0') << "filter of row " << row;
    for (int col = 0; col < 32; ++col) {
      // Row 1, column 2 starts at byte 129 + 1 + 8 = 138. The bytes are R, G, B, A and are put
      // back into 0xAARRGGBB order for the comparison.
      const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + row * 129 + 1 + col * 4;
      const uint32_t argb = (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      ASSERT_EQ(argb, At(pixels, row, col)) << row << "," << col;
    }
  }
}

}  // namespace
}  // namespace tl::tray
