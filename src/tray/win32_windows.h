// Windows-only pieces shared by the tray's Win32 sources: UTF-16 text, the process's DPI
// awareness, the icon handle of the drawn picture and the user32 window system.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "tray/tray.h"
#include "tray/window_bounds.h"

namespace tl::tray::win32 {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view w);
// Copies the text into a fixed UTF-16 field of `units` units: cut to units - 1, zero-ended.
void copyUTF16(wchar_t* field, size_t units, std::string_view text);

// Once per process: per-monitor DPI awareness (v2), else the system-wide awareness.
void ensureDPIAwareness();
// The picture of the state as an icon handle; nullptr when any step fails. The caller owns it.
HICON createTrayIcon(const State& state);
// user32's windows: EnumWindows searches by title, placement, work areas and DPI.
std::shared_ptr<WindowSystem> User32WindowSystem();

}  // namespace tl::tray::win32
