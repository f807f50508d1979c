#pragma once
// The checks every local file passes before it is offered, recommended or uploaded as a relay
// artifact. A name can lie (a link called notes.md that points at a private key, a data home
// moved elsewhere by KESTREL_METRIC_HOME), so the checks that matter run on the real file: the
// path with its links resolved, and, when a file is sent, the handle actually opened.

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opened_file.h"
#include "relay/candidate.h"

namespace tl::relay {

// The name-based check: true when the path must never be offered or uploaded (blank, the data
// home or inside it, credentials and keys, repository and tool folders). Lexical only; a blank
// data home leaves out that one rule.
bool isSensitiveOrForbiddenArtifactPath(std::string_view path, std::string_view dataHome);

// The check on the file itself: the name as given, and, when it exists, its real path, both
// against the data home as given and as resolved. What every caller that offers or sends a file
// uses.
bool isSensitiveOrForbiddenArtifactFile(std::string_view path, std::string_view dataHome);

// The type of a folder entry, a symbolic link described as itself on every host (the C++
// library of the Windows build follows links in symlink_status). file_type::none on failure.
std::filesystem::file_type entryTypeNoFollow(const std::filesystem::directory_entry& e, std::error_code& ec);

// The identity of a file when paths are compared: trimmed and cleaned, blank for a blank path.
// Windows compares names without regard to letter case, so there the key is lower-cased too.
std::string cleanAbsKey(std::string_view path);
// The same under the rules of `goos` ("windows" or any other system).
std::string cleanAbsKeyForOS(std::string_view path, std::string_view goos);

// Either both paths are set and Message is empty, or Message says why the path was refused.
struct ResolvedArtifactPath {
  std::string AbsPath;
  std::string RelPath;  // relative to the workspace, "/" separators; else the base name
  std::string Message;  // in the current language
};

// Turns a path an engine named (absolute, or relative to the workspace or to a candidate) into
// an existing regular local file of 1 byte to 50 MiB that passes the sensitive check. A relative
// path that climbs out of the workspace is not resolved.
ResolvedArtifactPath resolveAndValidateRelayArtifactPath(std::string_view path, std::string_view workspacePath,
                                                         const std::vector<LocalArtifactCandidate>& candidates,
                                                         std::string_view dataHome);
// The same under the path rules of `goos`; the file itself is read with the host's calls.
ResolvedArtifactPath resolveAndValidateRelayArtifactPathForOS(std::string_view path, std::string_view workspacePath,
                                                              const std::vector<LocalArtifactCandidate>& candidates,
                                                              std::string_view dataHome, std::string_view goos);

// A local file opened for upload, or the HTTP status and English message that refuse it.
struct ValidatedArtifactFile {
  std::unique_ptr<platform::OpenedFile> File;  // set on success
  std::string CleanPath;  // the path as the caller named it, cleaned
  std::string RealPath;   // the file actually opened
  int64_t Size = 0;       // from the open handle
  Time ModTime{};
  int Status = 0;         // 0 on success
  std::string Message;
};

// Checks and opens the file a from-path upload names: absolute, existing, not sensitive (on
// its real path, the data home protected), a regular file of 1 byte to 50 MiB. The type and
// size are those of the opened handle.
ValidatedArtifactFile openValidatedArtifactFile(std::string_view path, std::string_view dataHome);

// The relative path of `target` under `base` with "/" separators, lexically (both absolute or
// both relative under the rules of `goos`); empty when none can be formed.
std::string relativePathForOS(std::string_view base, std::string_view target, std::string_view goos);
// True when the relative path stays inside its base (".", or no leading "..").
bool relStaysInside(std::string_view rel);
// The host's system name as the path rules see it ("windows" or "linux").
std::string_view hostOS();

}  // namespace tl::relay
