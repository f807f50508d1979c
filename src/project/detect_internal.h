// Helpers shared by the detection sources and their tests; not part of the package's interface.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "model/event.h"

namespace tl::project::internal {

// How a folder may be read on this host.
enum class FolderKind {
  Local,   // a host path: its files are read
  Remote,  // names another machine (\\server\share, //server/share): never opened
  Foreign, // a Windows drive path seen on another host: kept as text, never opened
};

// Two separators followed by a host name: a UNC path. Opening anything below it on Windows
// connects to that machine with the user's credentials, so detection treats it as text only.
bool namesRemoteHost(std::string_view path);
FolderKind classifyFolder(std::string_view trimmed);
// The folder trimmed and cleaned: the cache key and the workspace_path.
std::string cleanFolder(std::string_view folder);
// Empty, ".", a lone separator or a drive root: no project there.
bool isNoProjectFolder(std::string_view cleaned);

std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::string dirBaseName(std::string_view cleaned);
std::string repoBaseName(std::string_view remote);

model::Project detectWithHome(std::string_view folder, std::string_view home);

struct Override {
  std::string key, project_key, name, project_name, git_repo, git_branch;
};
// Decodes one override file's text; nullopt when it is not a JSON object of strings.
std::optional<Override> decodeOverride(std::string_view text);
std::optional<Override> loadOverride(const std::string& folder);

// The git folder of the folder or its nearest ancestor; nullopt when none (or when it lies on
// another machine).
std::optional<std::string> findGitDir(const std::string& folder);
std::string parseGitRemote(std::string_view config);
std::string parseGitBranch(std::string_view head);
std::string normalizeGitURL(std::string_view raw);

std::string detectManifestProjectName(const std::string& folder, std::string_view home);
std::string readManifestNameInDir(const std::string& dir);
std::string parsePackageJSONName(std::string_view text);
std::string parseGoModName(std::string_view text);
std::string parseTomlSectionName(std::string_view text, std::initializer_list<std::string_view> tables);
std::string parsePomXMLName(std::string_view text);
std::string parseSettingsGradleName(std::string_view text);

}  // namespace tl::project::internal
