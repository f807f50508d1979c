#include "platform/browser.h"

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tl::platform {
namespace {

// A file that exists and is not a folder.
bool isFile(const std::string& path) {
  auto st = Stat(path);
  return st && !st->is_dir;
}

}  // namespace

// findWindowsAppBrowser: Edge, then Chrome, on the search path, then in the installation
// folders under ProgramFiles(x86), ProgramFiles and LocalAppData.
std::string FindAppBrowser() {
  for (const char* exe : {"msedge.exe", "chrome.exe"}) {
    if (auto p = LookPath(exe); p && isFile(*p)) return *p;
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    std::string base = Getenv(var);
    if (str::TrimSpace(base).empty()) continue;
    for (const char* rel : {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe"}) {
      std::string candidate = JoinPath(base, rel);
      if (isFile(candidate)) return candidate;
    }
  }
  return "";
}

}  // namespace tl::platform
