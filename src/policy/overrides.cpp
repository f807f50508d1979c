// The custom folder of an agent, read by capture, the installer, the backfill and the Control
// Center alike, so that all of them look in the same place.
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "policy/policy.h"

namespace tl::policy {

std::string HostOverridePath(std::string_view stored) {
  auto raw = str::TrimSpace(stored);
  if (raw.empty()) return "";
  return platform::CleanPath(str::ReplaceAll(raw, "\\", "/"));
}

std::string CustomAgentConfigDir(const std::map<std::string, AgentOverride>* overrides, std::string_view agent,
                                 OverridePathRules rules) {
  if (!overrides) return "";
  auto it = overrides->find(str::ToLower(str::TrimSpace(agent)));
  if (it == overrides->end()) return "";
  auto raw = str::TrimSpace(it->second.ConfigPath);
  if (raw.empty()) return "";
  const bool win = rules == OverridePathRules::Windows;
  auto clean = win ? &winpath::Clean : &platform::CleanPath;
  auto dir = win ? &winpath::Dir : &platform::DirName;
  auto base = win ? &winpath::Base : &platform::BaseName;
  std::string out = win ? clean(raw) : HostOverridePath(raw);
  if (str::HasSuffix(str::ToLower(out), ".json")) out = dir(out);
  if (agent == "antigravity" && str::EqualFold(base(out), "config")) out = dir(out);
  return out;
}

}  // namespace tl::policy
