/*
 * Creates a new folder under the system's temporary path and keeps its cleaned UTF-8 path. When
 * none can be made the process aborts, so no test runs without a folder of its own.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tl::testutil {

TempDir::TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // The system's path ends in a backslash, as the fallback does, so the name can be appended
  // directly.
  std::wstring base = n > 0 ? std::wstring(buf, n) : std::wstring(L".\\");
  // A random name, created exclusively so two tests never share a folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[32];
    std::swprintf(name, 32, L"tl-test-%08x%04x", unsigned(::GetTickCount64()), unsigned(std::rand() & 0xffff));
    std::wstring p = base + name;
    // This fails on a name already taken, and the next attempt draws another random part.
    if (::CreateDirectoryW(p.c_str(), nullptr)) {
      int len = ::WideCharToMultiByte(CP_UTF8, 0, p.c_str(), int(p.size()), nullptr, 0, nullptr, nullptr);
      path_.resize(size_t(len));
      ::WideCharToMultiByte(CP_UTF8, 0, p.c_str(), int(p.size()), path_.data(), len, nullptr, nullptr);
      path_ = platform::CleanPath(path_);
      return;
    }
  }
  std::fprintf(stderr, "testutil: cannot create a temporary folder\n");
  std::abort();
}

}  // namespace tl::testutil
