/*
 * Turns the portable drawing into a Windows icon handle. renderTrayPixels writes straight into the
 * memory of a 32-bit bitmap whose channel masks and top-down rows match its layout, and that
 * bitmap is then joined with a mask. A failed step returns null after freeing what was made. The
 * caller owns the returned handle and has to destroy it.
 */
#include "tray/icon.h"
#include "tray/win32_windows.h"

namespace tl::tray::win32 {

HICON createTrayIcon(const State& state) {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof(BITMAPV5HEADER);  // 124
  h.bV5Width = kTrayIconSize;
  h.bV5Height = -kTrayIconSize;  // rows from the top
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  h.bV5CSType = 0x73524742;  // LCS_sRGB ("sRGB")
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) {
    if (color != nullptr) DeleteObject(color);
    return nullptr;
  }
  renderTrayPixels(static_cast<uint32_t*>(bits), kTrayIconSize, state);
  // An all-zero mask: the colour bitmap's alpha alone decides transparency.
  static const BYTE zeros[128] = {};
  // One bit a pixel: 32 rows of 4 bytes, 128 in all.
  HBITMAP mask = CreateBitmap(kTrayIconSize, kTrayIconSize, 1, 1, zeros);
  if (mask == nullptr) {
    DeleteObject(color);
    return nullptr;
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are freed whether or not it succeeded.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

}  // namespace tl::tray::win32
