// The release manifest of the reporting server's download area, its URLs, the platform table
// and version comparison.
#include "base/strings.h"
#include "config/config.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

manifestEntry decodeEntry(const json::Value& v) {
  manifestEntry e;
  if (!v.is_object()) return e;
  e.Filename = json::GetString(v, "filename");
  e.Size = json::GetInt64(v, "size");
  e.SHA256 = json::GetString(v, "sha256");
  e.URL = json::GetString(v, "url");
  e.UpdatedAt = json::GetString(v, "updated_at");
  return e;
}

ManifestPatchEntry decodePatch(const json::Value& v) {
  ManifestPatchEntry p;
  if (!v.is_object()) return p;
  p.FromVersion = json::GetString(v, "from_version");
  p.ToVersion = json::GetString(v, "to_version");
  p.FromSHA256 = json::GetString(v, "from_sha256");
  p.ToSHA256 = json::GetString(v, "to_sha256");
  p.Filename = json::GetString(v, "filename");
  p.Size = json::GetInt64(v, "size");
  p.SHA256 = json::GetString(v, "sha256");
  p.URL = json::GetString(v, "url");
  p.Format = json::GetString(v, "format");
  p.CreatedAt = json::GetString(v, "created_at");
  return p;
}

// A member of the wrong kind fails the decode, as a typed decoder does.
Status expectKind(const json::Value& obj, std::string_view key, bool (json::Value::*is)() const noexcept) {
  const json::Value* m = json::Find(obj, key);
  if (m && !(m->*is)()) return Fail(Errorf("json: cannot unmarshal {} into manifest field {}", m->type_name(), key));
  return {};
}

}  // namespace

Result<manifestResponse> decodeManifest(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(Wrap(v.error(), "decode manifest"));
  if (!v->is_object()) return Fail(Errorf("decode manifest: json: cannot unmarshal {} into manifest", v->type_name()));
  for (auto [key, is] : {std::pair{"binaries", &json::Value::is_object}, std::pair{"helpers", &json::Value::is_object},
                         std::pair{"patches", &json::Value::is_object}, std::pair{"version", &json::Value::is_string}}) {
    if (auto st = expectKind(*v, key, is); !st) return Fail(Wrap(st.error(), "decode manifest"));
  }
  manifestResponse m;
  m.Version = json::GetString(*v, "version");
  if (const auto* b = json::Find(*v, "binaries")) {
    for (const auto& [k, e] : b->items()) m.Binaries[k] = decodeEntry(e);
  }
  if (const auto* h = json::Find(*v, "helpers")) {
    for (const auto& [k, e] : h->items()) m.Helpers[k] = decodeEntry(e);
  }
  if (const auto* p = json::Find(*v, "patches")) {
    for (const auto& [k, list] : p->items()) {
      auto& out = m.Patches[k];
      if (!list.is_array()) continue;
      for (const auto& e : list) out.push_back(decodePatch(e));
    }
  }
  return m;
}

Result<fetchedManifest> fetchManifest(const Context& ctx, const platform::HttpClient& client, const std::string& url) {
  platform::HttpRequest req;
  req.URL = url;
  req.MaxBody = kMaxManifestBytes;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "fetch manifest {}", url));
  fetchedManifest out;
  if (resp->Status == 404) return out;
  if (resp->Status < 200 || resp->Status > 299) {
    return Fail(Errorf("manifest request {} returned status {}", url, resp->Status));
  }
  // A manifest cut by the cap is no manifest: its JSON does not end.
  auto m = decodeManifest(resp->Body);
  if (!m) return Fail(m.error());
  out.manifest = std::move(*m);
  out.found = true;
  out.raw = std::move(resp->Body);
  return out;
}

std::string serverBase(std::string_view serverURL) {
  std::string_view s = str::TrimRight(str::TrimSpace(serverURL), "/");
  if (s.empty()) return std::string(str::TrimRight(str::TrimSpace(config::DefaultServerURL()), "/"));
  return std::string(s);
}

std::string resolveManifestURL(std::string_view base, std::string_view ref) {
  std::string_view r = str::TrimSpace(ref);
  if (r.empty()) return "";
  if (r.starts_with("http://") || r.starts_with("https://")) return std::string(r);
  std::string_view b = str::TrimRight(str::TrimSpace(base), "/");
  if (b.empty()) return std::string(r);
  return std::string(b) + "/" + std::string(str::TrimLeft(r, "/"));
}

std::vector<int64_t> parseSemverParts(std::string_view version) {
  std::string_view v = str::TrimSpace(version);
  v = str::TrimPrefix(v, "v");
  v = str::TrimPrefix(v, "V");
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<int64_t> out;
  if (str::TrimSpace(v).empty()) return out;
  for (std::string_view piece : str::Split(v, ".")) {
    int64_t n = 0;
    std::string_view t = str::TrimSpace(piece);
    bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || !str::ParseInt64(t, n) || n < 0) n = 0;
    out.push_back(n);
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = parseSemverParts(a), pb = parseSemverParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

Result<desktopPlatform> DesktopPlatformFor(std::string_view goos, std::string_view goarch) {
  std::string os = str::ToLowerASCII(str::TrimSpace(goos));
  std::string arch = str::ToLowerASCII(str::TrimSpace(goarch));
  // Blank means the platform this build is for: a Linux build never fetches the Windows build.
  if (os.empty()) os = hostGOOS();
  if (arch.empty()) arch = hostGOARCH();
  if (os == "windows") {
    if (arch == "amd64") return desktopPlatform{"windows-amd64", "TraceLoom-windows-amd64.exe"};
    return Fail(Errorf("unsupported windows arch {}", arch));
  }
  if (os == "linux") {
    if (arch == "amd64") return desktopPlatform{"linux-amd64", "trace-loom-linux-amd64"};
    return Fail(Errorf("unsupported linux arch {}", arch));
  }
  if (os == "darwin") return desktopPlatform{"macos-dmg", "TraceLoom-macos.dmg"};
  return Fail(Errorf("unsupported platform {}/{}", os, arch));
}

std::string hostGOOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string hostGOARCH() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace tl::updater
