// A command-line flag parser that behaves like Go's flag package with ContinueOnError:
// one or two leading dashes; "-x=v" or "-x v" for non-boolean flags; booleans only as "-x" or
// "-x=v"; parsing stops at the first positional argument or at "--"; "-h"/"-help" (when not
// defined) give the help outcome. Error texts and the "Usage of NAME:" listing are Go's.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace tl {

inline constexpr ErrorCode ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  void Int(const std::string& name, int* target, int def, const std::string& usage);
  void Int64(const std::string& name, int64_t* target, int64_t def, const std::string& usage);

  // Where errors and the usage listing go (standard error when never set).
  void SetOutput(std::ostream* out);
  // The same texts appended to a string, with no stream built.
  void SetOutput(std::string* sink);

  // Parses args (without the program name). On a bad flag it prints the error line and the
  // usage to the output and returns the error; on -h/-help it prints the usage and returns
  // ErrHelp.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const;
  bool Parsed() const;
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of NAME:\n" followed by PrintDefaults' listing.
  std::string Usage() const;
  std::string Defaults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl
