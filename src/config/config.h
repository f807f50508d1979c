// The data home and config.json: file, then environment overrides, then built-in defaults.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "model/event.h"

namespace tl::config {

struct Config {
  std::string ServerURL;      // "server_url", always written
  std::string APIKey;         // "api_key", when not empty
  std::string Org;            // "org", when not empty
  std::string InitialSyncAt;  // "initial_sync_at", when not empty
  std::string Language;       // "language", when not empty
  model::Employee Employee_;  // "employee", always written
};

// The built-in default reporting server address (a build setting; empty unless set).
std::string DefaultServerURL();

Result<std::string> HomeDir();
// Each takes a data-home override (empty: HomeDir()).
Result<std::string> ResolveHome(const std::string& home);
Result<std::string> ConfigPath(const std::string& home);
Result<std::string> QueueDir(const std::string& home);
Result<std::string> StateDir(const std::string& home);
Result<std::string> LockFilePath(const std::string& home);

// On error the record is returned beside it, as far as it was read: callers that go on
// regardless use LoadResult::config.
struct LoadResult {
  Config config;
  std::optional<Error> error;
};
LoadResult LoadFileFrom(const std::string& home);
LoadResult LoadFrom(const std::string& home);
// What LoadFrom gives, from what LoadFileFrom gave: the environment's overrides applied.
LoadResult WithEnvironment(LoadResult file);
Status Save(const std::string& home, const Config& cfg);

json::Value ToJSON(const Config& c);

// Loads config.json alone (a failure is ignored) and makes its `language` the process-wide
// preference. Lives here rather than in i18n, which sits below the configuration.
void SyncFromConfig(const std::string& home);

}  // namespace tl::config
