// The process-wide language choice and the pair-choosing helpers. Every user-visible message
// is a Chinese and an English text picked at the point of use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace tl::i18n {

inline constexpr std::string_view ZhCN = "zh-CN";
inline constexpr std::string_view En = "en";

std::string Normalize(std::string_view tag);
// (code, accepted)
std::pair<std::string, bool> ParsePreference(std::string_view value);
void SetPreference(std::string_view value);
// Sets the preference and returns the function that restores the previous one.
std::function<void()> WithLang(std::string_view value);
std::string ConfiguredLanguage();
std::string DetectSystemLang();
std::string Current();
bool IsEnglish();

inline std::string Pick(std::string_view zh, std::string_view en) {
  return std::string(IsEnglish() ? en : zh);
}
template <typename... Args>
std::string Pickf(fmt::format_string<Args...> zh, fmt::format_string<Args...> en, Args&&... args) {
  return IsEnglish() ? fmt::format(en, std::forward<Args>(args)...) : fmt::format(zh, std::forward<Args>(args)...);
}

struct CLILang {
  std::string preference;
  bool found = false;
  std::vector<std::string> rest;
};
Result<CLILang> ExtractCLILangFlag(const std::vector<std::string>& args);

}  // namespace tl::i18n
