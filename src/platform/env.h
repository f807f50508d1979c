#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace tl::platform {

// The variable's value; empty when unset.
std::string Getenv(const std::string& name);
std::optional<std::string> LookupEnv(const std::string& name);
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);
// The whole environment of this process.
std::map<std::string, std::string> Environ();

// The account's home folder (HOME on POSIX, USERPROFILE on Windows), as Go's os.UserHomeDir.
Result<std::string> UserHomeDir();
// The absolute path of the running executable.
Result<std::string> Executable();
// ".exe" on Windows, "" elsewhere.
std::string ExeSuffix();

}  // namespace tl::platform
