#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
// The program's arguments, its name first, in UTF-8. Windows hands main its arguments in the
// ANSI code page, which cannot hold every text (a Chinese folder on an English system): there
// they are read back from the wide command line, and main's own are not used.
std::vector<std::string> CommandLine(int argc, char** argv);
// ".exe" on Windows, "" elsewhere.
std::string ExeSuffix();

}  // namespace tl::platform
