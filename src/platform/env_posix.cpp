#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/env.h"
#include "platform/sys_error_posix.h"

extern char** environ;

namespace tl::platform {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Setenv(const std::string& name, const std::string& value) {
  // An empty name or one holding '=' cannot be stored; setenv refuses it with EINVAL and the
  // environment is left unchanged, which is all a void setter can do.
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

std::map<std::string, std::string> Environ() {
  std::map<std::string, std::string> out;
  if (environ == nullptr) return out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // getenv answers with the first of duplicate entries, so the map keeps the first too.
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home;
}

std::vector<std::string> CommandLine(int argc, char** argv) { return {argv, argv + argc}; }

Result<std::string> Executable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Fail(internal::PathError("readlink", "/proc/self/exe", errno));
  std::string path(buf, size_t(n));
  // The kernel marks an executable replaced or removed since start; the name is still the
  // one the program was started as.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string ExeSuffix() { return ""; }

}  // namespace tl::platform
