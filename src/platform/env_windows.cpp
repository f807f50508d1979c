#include <vector>

#include "platform/env.h"
#include "platform/win_util_windows.h"

#include <shellapi.h>

namespace tl::platform {

using internal::Narrow;
using internal::Widen;

std::optional<std::string> LookupEnv(const std::string& name) {
  std::wstring wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), DWORD(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(std::string()); }

void Setenv(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

void Unsetenv(const std::string& name) { ::SetEnvironmentVariableW(Widen(name).c_str(), nullptr); }

std::map<std::string, std::string> Environ() {
  std::map<std::string, std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view kv(p);
    p += kv.size() + 1;
    // Entries such as "=C:=C:\work" are the shell's per-drive folders, not variables.
    size_t eq = kv.find(L'=', 1);
    if (kv.empty() || kv[0] == L'=' || eq == std::wstring_view::npos) continue;
    out.emplace(Narrow(kv.substr(0, eq)), Narrow(kv.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::string> UserHomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return Fail(Error("%userprofile% is not defined"));
  return home;
}

Result<std::string> Executable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return Fail(Error("GetModuleFileName: " + internal::WinErrorText(::GetLastError())));
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLine(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) return args;
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

std::string ExeSuffix() { return ".exe"; }

}  // namespace tl::platform
