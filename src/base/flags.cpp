/*
 * Parses command lines by the rules of Go's flag package and prints the matching usage text.
 * Registering a flag stores its default in the caller's variable and records where that variable
 * is; Parse then takes arguments off the front one flag at a time and writes through the recorded
 * pointer. Parsing stops at the first argument that is not a flag, after "--", or at the first
 * error, and what is left stays available as the positional arguments. Errors are both written to
 * the chosen output, with the usage, and returned.
 */
#include "base/flags.h"
#include "base/std_streams.h"

#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/strings.h"

namespace tl {

namespace {

// Tells what type `target` points to, so it must match the pointer given at registration. The two
// integer kinds differ in range only and are both listed as "int".
enum class Kind { kBool, kString, kInt, kInt64 };

struct Flag {
  Kind kind = Kind::kString;
  // Not owned: the caller's variable must outlive every Parse that may set it.
  void* target = nullptr;
  std::string usage;
  std::string def;  // the default as text, as Go's Value.String() gives it
};

// strconv.ParseBool.
bool ParseBool(const std::string& s, bool& out) {
  // Only these exact spellings count, so "yes" or "tRUE" is refused, and `out` is left untouched
  // then.
  static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(s)) {
    out = true;
    return true;
  }
  if (kFalse.contains(s)) {
    out = false;
    return true;
  }
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Underscores may only separate digits (or follow a base prefix), as Go's literals allow.
bool UnderscoreOK(std::string_view s) {
  // The class of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_ff" passes while "_1" and "1__2" do not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): an empty string means success; otherwise "parse error" or
// "value out of range", the texts Go's flag package reports.
std::string ParseIntBase0(std::string_view s0, int64_t lo, int64_t hi, int64_t& out) {
  const std::string kSyntax = "parse error";
  const std::string kRange = "value out of range";
  std::string_view s = s0;
  if (s.empty()) return kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntax;
  unsigned base = 10;
  // A leading zero selects the base: "0x1F" is 31 and "010" is 8. A bare "0x" is too short for a
  // prefix, falls to octal and fails at the 'x'; a plain "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char ch : s) {
    unsigned d = 0;
    char c = Lower(ch);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return kSyntax;
    }
    if (d >= base) return kSyntax;
    // Tests before multiplying, since the product could wrap. In base 10, 1844674407370955161 may
    // still take a 5, giving the largest 64-bit value, but not a 6.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return kRange;
    n = n * base + d;
  }
  // Needs the whole text, as the sign and prefix removed above decide where an underscore may
  // stand.
  if (underscores && !UnderscoreOK(s0)) return kSyntax;
  if (neg) {
    // The magnitude of `lo` is built without negating it, which would overflow for the smallest
    // int64_t. For a 32-bit int, lo + 1 is -2147483647, so the limit becomes 2147483648.
    if (n > static_cast<uint64_t>(-(lo + 1)) + 1) return kRange;
    // Subtracting 1 before the cast lets 2^63 become the smallest int64_t; zero is split off
    // because n - 1 would wrap.
    out = n == 0 ? 0 : -static_cast<int64_t>(n - 1) - 1;
  } else {
    if (n > static_cast<uint64_t>(hi)) return kRange;
    out = static_cast<int64_t>(n);
  }
  return {};
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  std::ostream* out = nullptr;
  std::string* sink = nullptr;
  std::map<std::string, Flag> formal;  // sorted by name, the order of the listing
  // Names set by an argument, not by a default. Parse does not clear it, so names from an earlier
  // call stay.
  std::set<std::string> actual;
  std::vector<std::string> args;
  bool parsed = false;

  void Write(const std::string& text) const {
    if (sink != nullptr) {
      sink->append(text);
      return;
    }
    // Standard error is the fallback when neither a stream nor a string was chosen.
    if (out == nullptr) EnsureStdStreams();
    std::ostream& o = out != nullptr ? *out : std::cerr;
    o << text;
    o.flush();
  }

  // The usage goes to the output only; the returned error carries just the message.
  Error Failf(const std::string& msg, const FlagSet& fs) const {
    Write(msg + "\n" + fs.Usage());
    return Error(msg);
  }

  // Returns the error that ends parsing; `seen` tells whether a flag was consumed.
  std::optional<Error> ParseOne(bool& seen, const FlagSet& fs);
};

std::optional<Error> FlagSet::Impl::ParseOne(bool& seen, const FlagSet& fs) {
  seen = false;
  if (args.empty()) return std::nullopt;
  const std::string s = args.front();
  // A lone "-" is a positional argument and stays in the list.
  if (s.size() < 2 || s[0] != '-') return std::nullopt;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args.erase(args.begin());
      return std::nullopt;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Failf("bad flag syntax: " + s, fs);

  // The flag leaves the list before it is looked up, so after an unknown flag the remaining
  // arguments start behind it.
  args.erase(args.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=', so "-o=a=b" gives the value "a=b", and "-o=" gives an empty value
  // that still counts as given.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal.find(name);
  if (it == formal.end()) {
    // Reached only when the caller has not registered a flag of that name, so a program can define
    // its own -h.
    if (name == "help" || name == "h") {
      Write(fs.Usage());
      return Error(ErrHelp);
    }
    return Failf("flag provided but not defined: -" + name, fs);
  }
  Flag& f = it->second;

  // A boolean does not take the next argument: in "-v false" the flag becomes true and "false"
  // ends the flags as a positional argument.
  if (f.kind == Kind::kBool) {
    bool v = true;
    if (hasValue && !ParseBool(value, v)) {
      return Failf("invalid boolean value " + str::Quote(value) + " for -" + name + ": parse error", fs);
    }
    *static_cast<bool*>(f.target) = v;
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" works and "-o -v" stores "-v".
    if (!hasValue && !args.empty()) {
      hasValue = true;
      value = args.front();
      args.erase(args.begin());
    }
    if (!hasValue) return Failf("flag needs an argument: -" + name, fs);
    if (f.kind == Kind::kString) {
      *static_cast<std::string*>(f.target) = value;
    } else {
      int64_t v = 0;
      std::string err = f.kind == Kind::kInt
                            ? ParseIntBase0(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v)
                            : ParseIntBase0(value, std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max(), v);
      if (!err.empty()) {
        return Failf("invalid value " + str::Quote(value) + " for flag -" + name + ": " + err, fs);
      }
      if (f.kind == Kind::kInt) {
        *static_cast<int*>(f.target) = static_cast<int>(v);
      } else {
        *static_cast<int64_t*>(f.target) = v;
      }
    }
  }
  // Reached only after the value was accepted, so a flag that failed to parse is not reported as
  // set.
  actual.insert(name);
  seen = true;
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }

FlagSet::~FlagSet() = default;

// Like the other registrations, writes the default at once, so the variable is usable without a
// Parse. Registering a name again replaces the earlier entry.
void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  impl_->formal[name] = Flag{Kind::kBool, target, usage, def ? "true" : "false"};
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  impl_->formal[name] = Flag{Kind::kString, target, usage, def};
}

void FlagSet::Int(const std::string& name, int* target, int def, const std::string& usage) {
  *target = def;
  impl_->formal[name] = Flag{Kind::kInt, target, usage, std::to_string(def)};
}

void FlagSet::Int64(const std::string& name, int64_t* target, int64_t def, const std::string& usage) {
  *target = def;
  impl_->formal[name] = Flag{Kind::kInt64, target, usage, std::to_string(def)};
}

// Each overload clears the other's pointer, so the last call decides; a null stream brings back
// standard error.
void FlagSet::SetOutput(std::ostream* out) {
  impl_->out = out;
  impl_->sink = nullptr;
}
void FlagSet::SetOutput(std::string* sink) {
  impl_->sink = sink;
  impl_->out = nullptr;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Set before any argument is read, so it is true even when parsing fails.
  impl_->parsed = true;
  impl_->args = args;
  while (true) {
    bool seen = false;
    auto err = impl_->ParseOne(seen, *this);
    // A consumed flag means more may follow. Otherwise parsing is over, and `err` tells a failure
    // from a normal stop.
    if (seen) continue;
    if (err) return Fail(*err);
    return {};
  }
}

const std::vector<std::string>& FlagSet::Args() const { return impl_->args; }

bool FlagSet::Parsed() const { return impl_->parsed; }

bool FlagSet::IsSet(const std::string& name) const { return impl_->actual.contains(name); }

std::string FlagSet::Usage() const {
  std::string out = impl_->name.empty() ? "Usage:\n" : "Usage of " + impl_->name + ":\n";
  return out + Defaults();
}

// Builds one entry per flag in name order. An integer flag n with default 5 gives "  -n int", then
// an indented line with its usage and "(default 5)".
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : impl_->formal) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value (and loses its quotes); otherwise
    // the type does, and booleans need none.
    std::string usage = f.usage;
    std::string typeName;
    // Kept apart from `typeName` because an empty pair of back quotes also counts, and then no
    // type is shown.
    bool quoted = false;
    if (auto i = usage.find('`'); i != std::string::npos) {
      if (auto j = usage.find('`', i + 1); j != std::string::npos) {
        typeName = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + typeName + usage.substr(j + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (f.kind) {
        case Kind::kBool: typeName = ""; break;
        case Kind::kString: typeName = "string"; break;
        case Kind::kInt:
        case Kind::kInt64: typeName = "int"; break;
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // One-letter booleans keep their usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Further lines of a usage text get the same indent as the first.
    line += str::ReplaceAll(usage, "\n", "\n    \t");
    // A default that is false, empty or 0 is left out of the listing.
    bool zero = false;
    switch (f.kind) {
      case Kind::kBool: zero = f.def == "false"; break;
      case Kind::kString: zero = f.def.empty(); break;
      case Kind::kInt:
      case Kind::kInt64: zero = f.def == "0"; break;
    }
    if (!zero) {
      line += " (default " + (f.kind == Kind::kString ? str::Quote(f.def) : f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tl
