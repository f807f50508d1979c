/*
 * Decides whether a local file may be offered or sent as a relay artifact, and resolves the names
 * it is called by. Each check has two stages: rules on the text of the path, then the same rules
 * on the path with its links resolved, since a link can hide the real file. Resolving a path
 * returns names and a translated message, while opening one returns a live handle with an HTTP
 * status. The path helpers take the system name as an argument, so Windows rules can be run on any
 * host, but the sensitive-name checks use the host's own rules.
 */
#include "relay/paths.h"

#include <array>

#include "base/posixpath.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "i18n/i18n.h"
#include "platform/fs.h"

namespace tl::relay {

namespace {

// Compared with a lower-cased base name, so an entry added here must be lower case or it will not
// match.
constexpr std::array kSensitiveNames = {".netrc",        ".npmrc",          ".pypirc",         ".dockercfg",
                                        ".git-credentials", "id_rsa",        "id_dsa",          "id_ecdsa",
                                        "id_ed25519",    "authorized_keys", "known_hosts",     "credentials",
                                        "credentials.json", "secrets.json", "secrets.yaml",    "secrets.yml"};
constexpr std::array kSensitiveExts = {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".kdbx"};
// Compared with whole segments of the lower-cased path: ".git" matches "/w/.git/config" but not
// "/w/my.git/config".
constexpr std::array kForbiddenSegments = {".git",     ".ssh",         ".aws",           ".kube",
                                           ".gnupg",   "node_modules", ".kestrel-metric", ".system_generated"};

// Any name other than "windows", in any letter case, selects the POSIX rules.
bool isWindows(std::string_view goos) { return str::EqualFold(goos, "windows"); }

// The rules of `goos`, whatever the host: a Windows build asked for POSIX rules reads "/" as
// the one separator and "/docs" as absolute, as the system that named the path does.
std::string cleanFor(std::string_view p, std::string_view goos) {
  return isWindows(goos) ? winpath::Clean(p) : posixpath::Clean(p);
}
bool isAbsFor(std::string_view p, std::string_view goos) {
  return isWindows(goos) ? winpath::IsAbs(p) : p.starts_with('/');
}
// An absolute second part does not replace the first under POSIX rules: "/w" and "/x" give
// "/w//x", which cleans to "/w/x".
std::string joinFor(std::string_view a, std::string_view b, std::string_view goos) {
  if (isWindows(goos)) return winpath::Join({std::string(a), std::string(b)});
  if (a.empty()) return b.empty() ? std::string() : posixpath::Clean(b);
  if (b.empty()) return posixpath::Clean(a);
  return posixpath::Clean(std::string(a) + "/" + std::string(b));
}
// Trailing slashes are dropped first, so "/a/b/" gives "b"; a path of nothing but slashes gives
// "/", and an empty one ".".
std::string baseFor(std::string_view p, std::string_view goos) {
  if (isWindows(goos)) return winpath::Base(p);
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Cleaned by the host's rules, "/" separators, lower case: the form every name rule reads.
std::string normaliseForCheck(std::string_view p) {
  std::string s = cleanFor(str::TrimSpace(p), hostOS());
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return str::ToLower(s);
}

// The character after the folder name must be a slash: "/data/homework/x.md" begins with
// "/data/home", but its character at index 10 is "w", so it is outside. A folder that already ends
// in a slash, such as the root "/", needs only the prefix.
bool underFolder(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  if (folder.back() == '/') return path.starts_with(folder);
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Empty stands for both a blank path and one that does not resolve; callers then skip the
// comparison that needs the real path.
std::string realOrEmpty(std::string_view p) {
  std::string t(str::TrimSpace(p));
  if (t.empty()) return {};
  auto r = platform::RealPath(t);
  return r ? *r : std::string();
}

// The most entries of the data home looked at for a file's twin before the answer is "maybe".
constexpr size_t kMaxDataHomeEntries = 50000;

// A file with more than one name may be a hard link, under a harmless name elsewhere, to a file
// of the data home (config.json with its key), which no check of names sees: then its identity
// is compared with every file of the data home. A data home too large to go through counts as
// holding it.
bool isDataHomeFileByIdentity(const platform::FileIdentity& id, std::string_view dataHome) {
  const std::string home(str::TrimSpace(dataHome));
  // A link count below 2 means the file has no second name, which spares the walk through the
  // folders for ordinary files.
  if (id.links < 2 || home.empty()) return false;
  std::vector<std::string> folders{home};
  size_t looked = 0;
  while (!folders.empty()) {
    // Moved out before pop_back, which destroys the element.
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      // Folders count as well as files, and the total runs across the whole walk, so entry 50001
      // ends it with true.
      if (++looked > kMaxDataHomeEntries) return true;
      std::string p = platform::JoinPath(dir, e.name);
      if (e.is_dir) {
        folders.push_back(std::move(p));
      } else if (auto other = platform::FileIdentityOf(p); other && other->SameFile(id)) {
        return true;
      }
    }
  }
  return false;
}

// Leaves both paths empty, which keeps the rule that a result has either its paths or a message.
ResolvedArtifactPath refuse(std::string msg) { return ResolvedArtifactPath{{}, {}, std::move(msg)}; }

std::string slashed(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

// Every system but Windows is reported as "linux", because the path rules tell apart just these
// two families.
std::string_view hostOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

bool isSensitiveOrForbiddenArtifactPath(std::string_view path, std::string_view dataHome) {
  std::string p = normaliseForCheck(path);
  // A blank path and one that cleans to the current folder name no file, so they are refused
  // before any other rule.
  if (str::TrimSpace(path).empty() || p == ".") return true;
  if (!str::TrimSpace(dataHome).empty()) {
    std::string home = normaliseForCheck(dataHome);
    if (home != "." && underFolder(p, home)) return true;
  }
  size_t slash = p.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  // The three template names are exempt from this rule alone: "/w/.env.example" passes, but
  // "/w/.git/.env.example" is still refused by the segment loop below. The exemption needs the
  // full name, so ".env.example.bak" is caught by the ".env." prefix, and "prod.env" by the
  // suffix.
  if (base != ".env.example" && base != ".env.sample" && base != ".env.template" &&
      (base == ".env" || base.starts_with(".env.") || base.ends_with(".env"))) {
    return true;
  }
  for (std::string_view n : kSensitiveNames) {
    if (base == n) return true;
  }
  // Only the last extension counts: "server.pem" gives ".pem", while "a.key.txt" gives ".txt". A
  // file called just ".pem" has its dot at position 0 and matches too.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (std::string_view e : kSensitiveExts) {
      if (ext == e) return true;
    }
  }
  // The last segment is included, so a file or folder itself named ".git" is refused as well as
  // what lies under it.
  for (std::string_view seg : str::Split(p, "/")) {
    for (std::string_view f : kForbiddenSegments) {
      if (seg == f) return true;
    }
  }
  return false;
}

bool isSensitiveOrForbiddenArtifactFile(std::string_view path, std::string_view dataHome) {
  // The name check needs no disk access, so it goes first; the links are resolved only for a name
  // that passes.
  if (isSensitiveOrForbiddenArtifactPath(path, dataHome)) return true;
  std::string real = realOrEmpty(path);
  std::string realHome = realOrEmpty(dataHome);
  // The name as given against the data home's real place, and the real file against both forms
  // of the data home: a link in either direction is seen through.
  if (!realHome.empty() && isSensitiveOrForbiddenArtifactPath(path, realHome)) return true;
  if (!real.empty()) {
    if (isSensitiveOrForbiddenArtifactPath(real, dataHome)) return true;
    if (!realHome.empty() && isSensitiveOrForbiddenArtifactPath(real, realHome)) return true;
  }
  return false;
}

std::string cleanAbsKeyForOS(std::string_view path, std::string_view goos) {
  std::string_view t = str::TrimSpace(path);
  // Tested before cleaning, so a blank path keeps an empty key and cannot become the key of some
  // folder.
  if (t.empty()) return {};
  return isWindows(goos) ? winpath::Key(t) : posixpath::Clean(t);
}

// On failure the caller's error code stays set along with the type none, so the two can be read
// together.
std::filesystem::file_type entryTypeNoFollow(const std::filesystem::directory_entry& e, std::error_code& ec) {
  const std::filesystem::file_status st = e.symlink_status(ec);
  if (ec) return std::filesystem::file_type::none;
#ifdef _WIN32
  if (st.type() != std::filesystem::file_type::symlink) {
    // The path is converted to UTF-8 and copied into a plain string, since u8string may return a
    // string of another character type.
    const auto u8 = e.path().u8string();
    if (platform::IsSymlink(std::string(u8.begin(), u8.end()))) return std::filesystem::file_type::symlink;
  }
#endif
  return st.type();
}

std::string cleanAbsKey(std::string_view path) { return cleanAbsKeyForOS(path, hostOS()); }

std::string relativePathForOS(std::string_view base, std::string_view target, std::string_view goos) {
  const bool win = isWindows(goos);
  std::string b = cleanFor(base, goos), t = cleanFor(target, goos);
  // An absolute and a relative path share no known starting point, so no relation can be formed
  // from their text.
  if (isAbsFor(b, goos) != isAbsFor(t, goos)) return {};
  std::string_view bv = b, tv = t;
  if (win) {
    std::string vb = winpath::VolumeName(b), vt = winpath::VolumeName(t);
    // No relative path leads from one volume to another. Once the volumes agree they are cut off,
    // and only the folders are compared.
    if (!str::EqualFold(vb, vt)) return {};
    bv.remove_prefix(vb.size());
    tv.remove_prefix(vt.size());
  }
  const std::string_view sep = win ? "\\" : "/";
  auto elems = [&](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view e : str::Split(s, sep)) {
      if (!e.empty() && e != ".") out.push_back(e);
    }
    return out;
  };
  auto be = elems(bv), te = elems(tv);
  // Counts the leading elements both paths share. For "/w/x" and "/w/y/z" that is 1; the remaining
  // "x" becomes one "..", then "y" and "z" follow, giving "../y/z".
  size_t i = 0;
  while (i < be.size() && i < te.size() && (win ? str::EqualFold(be[i], te[i]) : be[i] == te[i])) ++i;
  for (size_t j = i; j < be.size(); ++j) {
    if (be[j] == "..") return {};  // cannot climb back over an unknown name
  }
  std::vector<std::string> parts;
  for (size_t j = i; j < be.size(); ++j) parts.emplace_back("..");
  for (size_t j = i; j < te.size(); ++j) parts.emplace_back(te[j]);
  // Equal paths give "." because an empty result already means failure.
  if (parts.empty()) return ".";
  return str::Join(parts, "/");
}

// Looks just at the front of the path, so it expects the form relativePathForOS returns, where
// climbing steps come first. A whole ".." element is needed: "..x" is an ordinary name and stays
// inside. An empty path, the sign of failure, counts as outside.
bool relStaysInside(std::string_view rel) {
  if (rel.empty()) return false;
  return rel != ".." && !rel.starts_with("../");
}

ResolvedArtifactPath resolveAndValidateRelayArtifactPathForOS(std::string_view path, std::string_view workspacePath,
                                                              const std::vector<LocalArtifactCandidate>& candidates,
                                                              std::string_view dataHome, std::string_view goos) {
  std::string_view trimmed = str::TrimSpace(path);
  if (trimmed.empty()) return refuse(i18n::Pick("路径为空", "Path is empty"));
  std::string_view workspace = str::TrimSpace(workspacePath);
  std::string abs, rel;
  if (isAbsFor(trimmed, goos)) {
    abs = cleanFor(trimmed, goos);
  } else {
    // Candidates are matched without regard to separator or letter case: "abc\report.md" becomes
    // "abc/report.md" and finds "abc/Report.md". The first match wins, so the order of the list
    // matters when two candidates share a name.
    std::string key = slashed(trimmed);
    if (key.starts_with("./")) key.erase(0, 2);
    for (const auto& c : candidates) {
      if (str::EqualFold(slashed(c.RelPath), key) || str::EqualFold(c.Name, trimmed)) {
        abs = cleanFor(c.Path, goos);
        // The candidate's own relative path is kept as it is, and the fallback near the end is
        // then skipped.
        rel = c.RelPath;
        break;
      }
    }
    // Candidates come before the workspace, so a bare name such as "Report.md" can find a file
    // several folders down. With workspace "/u/work", "docs/../../outside.md" joins to
    // "/u/outside.md", whose relative path "../outside.md" is turned down.
    if (abs.empty() && !workspace.empty()) {
      std::string joined = joinFor(workspace, trimmed, goos);
      // A relative name is taken only where it stays inside the workspace: "../../x" would
      // otherwise reach any file of the disk under a harmless-looking name.
      if (relStaysInside(relativePathForOS(workspace, joined, goos))) abs = joined;
    }
  }
  // Catches a name nothing matched, one that climbs out, and a candidate or workspace path that is
  // not absolute itself.
  if (abs.empty() || !isAbsFor(abs, goos)) {
    return refuse(i18n::Pick("无法解析为有效本地路径", "Cannot resolve to a valid local path"));
  }
  // Runs before the disk is touched, so a forbidden name gets the same message whether or not the
  // file exists.
  if (isSensitiveOrForbiddenArtifactPath(abs, dataHome)) {
    return refuse(i18n::Pick("已拦截敏感或受限路径", "Blocked sensitive or restricted path"));
  }
  // The rest runs on the real file: its links resolved, checked again by name, then its facts.
  auto real = platform::RealPath(abs);
  if (!real) {
    if (real.error().Is(platform::ErrNotExist)) return refuse(i18n::Pick("文件不存在", "File does not exist"));
    return refuse(real.error().message());
  }
  // Both forms are needed: the real path shows where a link leads, while the named path may itself
  // lie in a forbidden folder.
  if (isSensitiveOrForbiddenArtifactFile(*real, dataHome) || isSensitiveOrForbiddenArtifactFile(abs, dataHome)) {
    return refuse(i18n::Pick("已拦截敏感或受限路径", "Blocked sensitive or restricted path"));
  }
  auto info = platform::Stat(*real);
  if (!info) {
    if (info.error().Is(platform::ErrNotExist)) return refuse(i18n::Pick("文件不存在", "File does not exist"));
    return refuse(info.error().message());
  }
  if (info->is_dir || !platform::IsRegularFile(*real)) return refuse(i18n::Pick("非普通文件", "Not a regular file"));
  // Both ends of the range are exact: 1 byte passes, and so does a file of exactly
  // kMaxArtifactBytes.
  if (info->size <= 0) return refuse(i18n::Pick("文件为空", "File is empty"));
  if (info->size > kMaxArtifactBytes) return refuse(i18n::Pick("超过 50MB 大小限制", "Exceeds 50MB size limit"));
  // Reached with an empty value for absolute paths and names joined to the workspace. An absolute
  // path outside the workspace is accepted, but is shown by its base name: "/u/outside.md" becomes
  // "outside.md".
  if (rel.empty()) {
    if (!workspace.empty()) {
      std::string r = relativePathForOS(workspace, abs, goos);
      if (!r.empty() && !r.starts_with("..")) rel = r;
    }
    if (rel.empty()) rel = baseFor(abs, goos);
  }
  // The path returned is the one named, with its links unresolved; openValidatedArtifactFile runs
  // its own checks when given a path.
  return ResolvedArtifactPath{std::move(abs), std::move(rel), {}};
}

ResolvedArtifactPath resolveAndValidateRelayArtifactPath(std::string_view path, std::string_view workspacePath,
                                                         const std::vector<LocalArtifactCandidate>& candidates,
                                                         std::string_view dataHome) {
  return resolveAndValidateRelayArtifactPathForOS(path, workspacePath, candidates, dataHome, hostOS());
}

ValidatedArtifactFile openValidatedArtifactFile(std::string_view path, std::string_view dataHome) {
  ValidatedArtifactFile out;
  // Keeps what was filled in so far, such as CleanPath, and drops the handle. The result must be
  // moved because it owns the file through a unique_ptr, which cannot be copied.
  auto fail = [&out](int status, std::string msg) {
    out.File.reset();
    out.Status = status;
    out.Message = std::move(msg);
    return std::move(out);
  };
  std::string_view trimmed = str::TrimSpace(path);
  if (trimmed.empty()) return fail(400, "path is required");
  out.CleanPath = platform::CleanPath(trimmed);
  if (!platform::IsAbsPath(out.CleanPath)) return fail(400, "path must be an absolute path");
  auto real = platform::RealPath(out.CleanPath);
  if (!real) {
    if (real.error().Is(platform::ErrNotExist)) return fail(404, "artifact file does not exist");
    return fail(400, real.error().message());
  }
  out.RealPath = *real;
  // Done before opening, so a file refused by its name or real path is not opened at all.
  if (isSensitiveOrForbiddenArtifactFile(out.CleanPath, dataHome) ||
      isSensitiveOrForbiddenArtifactFile(out.RealPath, dataHome)) {
    return fail(400, "path is a sensitive or restricted file");
  }
  // The facts come from the handle opened on the real path, so the file sent is the one checked.
  auto file = platform::OpenedFile::Open(out.RealPath);
  if (!file) {
    if (file.error().Is(platform::ErrNotExist)) return fail(404, "artifact file does not exist");
    return fail(400, file.error().message());
  }
  if (!(*file)->IsRegular()) return fail(400, "path must refer to a regular file");
  // Needs the open handle for the identity and link count. It comes after the name checks because
  // it may have to walk the whole data home.
  if (isDataHomeFileByIdentity((*file)->Identity(), dataHome)) return fail(400, "path is a sensitive or restricted file");
  out.Size = (*file)->Size();
  out.ModTime = (*file)->ModTime();
  if (out.Size <= 0) return fail(400, "artifact file is empty");
  if (out.Size > kMaxArtifactBytes) return fail(413, "artifact exceeds 50MB limit");
  // Handed over last, so File is set only when every check has passed and Status is still 0.
  out.File = std::move(*file);
  return out;
}

}  // namespace tl::relay
