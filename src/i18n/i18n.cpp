// The process-wide language preference and the chain that decides the language in force:
// preference, then the environment, then the operating system, then Chinese.
#include "i18n/i18n.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/locale.h"

namespace tl::i18n {

namespace {

// Function-local so that nothing runs at static initialisation and a message picked from
// another translation unit's static initialiser still finds the lock constructed.
struct PreferenceSlot {
  // Readers share the lock; SetPreference, WithLang and its restore function take it exclusively.
  std::shared_mutex mu;
  // Holds "", "zh-CN" or "en" and nothing else, because every writer stores a result of Normalize.
  // Empty means no preference.
  std::string value;
};

PreferenceSlot& Slot() {
  static PreferenceSlot slot;
  return slot;
}

std::string NormalizeEnv(const char* name) { return Normalize(platform::Getenv(name)); }

// The operating system's own idea of the user's language. Asking it may mean loading a system
// library, so it is done once per process.
std::string ComputeSystemLang() {
  std::string lang = Normalize(platform::UserDefaultLocaleName());
  // The UI language is asked only when the locale name is missing or names neither supported
  // language.
  if (lang.empty()) {
    switch (platform::UserDefaultUILanguagePrimary()) {
      case 4: lang = std::string(ZhCN); break;
      case 9: lang = std::string(En); break;
      default: break;
    }
  }
  return Normalize(lang);
}

// A system locale changed while the process runs is not noticed, whereas the environment is read
// again on each detection.
const std::string& SystemLang() {
  // A function-local static is initialised under the compiler's run-once guard: concurrent
  // first callers wait for the one computation.
  static const std::string kLang = ComputeSystemLang();
  return kLang;
}

constexpr std::string_view kLangOpts[] = {"--lang", "-lang"};

}  // namespace

// Reduces a locale name to "zh-CN", "en" or "" for anything else. "en_US.UTF-8" loses its charset,
// becomes "en-us" and gives "en"; "C.UTF-8" is cut to "c" and gives "".
std::string Normalize(std::string_view tag) {
  std::string_view t = str::TrimSpace(tag);
  if (t.empty()) return {};
  if (size_t cut = t.find_first_of(".@"); cut != std::string_view::npos) t = t.substr(0, cut);
  std::string s = str::ToLower(str::TrimSpace(str::ReplaceAll(t, "_", "-")));
  if (s.empty() || s == "c" || s == "posix" || s == "auto") return {};
  // The dash in the prefix keeps "zhx" out, while every regional form, "zh_TW" included, becomes
  // "zh-CN".
  if (s == "zh" || s.starts_with("zh-") || s.starts_with("chinese")) return std::string(ZhCN);
  if (s == "en" || s.starts_with("en-") || s.starts_with("english")) return std::string(En);
  return {};
}

// Separates "no preference" from "not understood", which Normalize alone reports alike as "".
// Blank and "auto" give ("", true); "fr" gives ("", false).
std::pair<std::string, bool> ParsePreference(std::string_view value) {
  std::string_view v = str::TrimSpace(value);
  if (v.empty() || str::EqualFold(v, "auto")) return {std::string(), true};
  std::string code = Normalize(v);
  if (!code.empty()) return {code, true};
  return {std::string(), false};
}

// Nothing is rejected here: an unsupported value clears the preference. Callers that need an error
// use ParsePreference.
void SetPreference(std::string_view value) {
  std::string code = Normalize(value);
  PreferenceSlot& slot = Slot();
  std::unique_lock lock(slot.mu);
  slot.value = std::move(code);
}

std::function<void()> WithLang(std::string_view value) {
  std::string code = Normalize(value);
  PreferenceSlot& slot = Slot();
  std::string previous;
  {
    std::unique_lock lock(slot.mu);
    // Reading the old value and writing the new one under a single lock keeps another thread's
    // change from falling between them and being lost on restore.
    previous = std::exchange(slot.value, std::move(code));
  }
  // Dropping this function restores nothing; it has to be called. Nested uses must be undone
  // innermost first, since each call writes back the value it captured.
  return [previous = std::move(previous)] {
    PreferenceSlot& s = Slot();
    std::unique_lock lock(s.mu);
    s.value = previous;
  };
}

std::string ConfiguredLanguage() {
  PreferenceSlot& slot = Slot();
  std::shared_lock lock(slot.mu);
  return slot.value;
}

// A variable that is set but names no supported language does not end the search:
// LC_ALL=fr_FR.UTF-8 with LANG=en_US.UTF-8 gives "en".
std::string DetectSystemLang() {
  for (const char* name : {"KESTREL_METRIC_LANG", "LC_ALL", "LC_MESSAGES"}) {
    if (std::string code = NormalizeEnv(name); !code.empty()) return code;
  }
  // Kept in a named variable because the loop works on views into this string.
  std::string language = platform::Getenv("LANGUAGE");
  for (std::string_view part : str::Split(str::TrimSpace(language), ":")) {
    if (std::string code = Normalize(part); !code.empty()) return code;
  }
  if (std::string code = NormalizeEnv("LANG"); !code.empty()) return code;
  if (const std::string& sys = SystemLang(); !sys.empty()) return sys;
  return std::string(ZhCN);
}

std::string Current() {
  std::string pref = ConfiguredLanguage();
  if (!pref.empty()) return pref;
  return DetectSystemLang();
}

bool IsEnglish() { return Current() == En; }

// Takes the language flags out of the arguments and leaves the others in order. Later flags
// overwrite earlier ones: "--lang en doctor --lang=auto" gives an empty preference, found true and
// rest {"doctor"}. The process-wide preference is not touched, so error texts use the language
// already in force.
Result<CLILang> ExtractCLILangFlag(const std::vector<std::string>& args) {
  CLILang out;
  out.rest.reserve(args.size());
  auto accept = [&](const std::string& value) -> Status {
    auto [code, ok] = ParsePreference(value);
    if (!ok) {
      std::string quoted = str::Quote(value);
      return Fail(Error(Pickf("不支持的语言 {}（支持: auto, zh-CN, en）", "unsupported language {} (supported: auto, zh-CN, en)",
                              quoted)));
    }
    out.preference = std::move(code);
    out.found = true;
    return {};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" itself is kept too, so whoever parses rest next still sees where options end.
      out.rest.insert(out.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    bool handled = false;
    for (std::string_view opt : kLangOpts) {
      if (arg == opt) {
        if (i + 1 >= args.size()) {
          return Fail(Error(Pick("--lang 缺少语言参数（支持: auto, zh-CN, en）",
                                 "--lang requires a value (supported: auto, zh-CN, en)")));
        }
        // Advancing i consumes the value, so it does not end up in rest, even if it looks like
        // another flag.
        if (auto st = accept(args[++i]); !st) return Fail(st.error());
        handled = true;
        break;
      }
      // Requiring "=" right after the name leaves "--language" alone. "--lang=" passes an empty
      // value, which is accepted like "auto".
      if (arg.size() > opt.size() && arg.starts_with(opt) && arg[opt.size()] == '=') {
        if (auto st = accept(arg.substr(opt.size() + 1)); !st) return Fail(st.error());
        handled = true;
        break;
      }
    }
    if (!handled) out.rest.push_back(arg);
  }
  return out;
}

}  // namespace tl::i18n
