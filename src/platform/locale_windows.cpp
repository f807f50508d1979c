#include "platform/locale.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

namespace {

// Looked up at run time, so the executable starts on systems that lack the newer entry points.
template <typename Fn>
Fn Kernel32(const char* name) {
  HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  if (k32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k32, name)));
}

}  // namespace

std::string UserDefaultLocaleName() {
  using Fn = int(WINAPI*)(LPWSTR, int);
  auto fn = Kernel32<Fn>("GetUserDefaultLocaleName");
  if (fn == nullptr) return {};
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  int n = fn(buf, LOCALE_NAME_MAX_LENGTH);
  if (n <= 1) return {};
  return internal::Narrow(std::wstring_view(buf, size_t(n - 1)));
}

int UserDefaultUILanguagePrimary() {
  using Fn = LANGID(WINAPI*)();
  auto fn = Kernel32<Fn>("GetUserDefaultUILanguage");
  if (fn == nullptr) return 0;
  return int(PRIMARYLANGID(fn()));
}

}  // namespace tl::platform
