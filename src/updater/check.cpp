// The update check: the signed manifest, the version comparison, where the full build comes
// from, whether a delta chain reaches it, and where the Windows patcher comes from.
#include "base/strings.h"
#include "i18n/i18n.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

std::string lowerTrim(std::string_view s) { return str::ToLowerASCII(str::TrimSpace(s)); }

// Fetches "/downloads/manifest.json.sig" and verifies the manifest's exact bytes against it.
Status verifySignedManifest(const Context& ctx, const platform::HttpClient& client, const std::string& base,
                            std::string_view raw) {
  const std::string url = base + "/downloads/manifest.json.sig";
  platform::HttpRequest req;
  req.URL = url;
  req.MaxBody = kMaxSignatureBytes;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "fetch manifest signature {}", url));
  // A missing signature gets its own message, apart from other failed requests, so that it can be
  // told from a server fault.
  if (resp->Status == 404) {
    return Fail(Error(i18n::Pick("服务端版本清单缺少签名 (/downloads/manifest.json.sig)",
                                 "release manifest signature is missing (/downloads/manifest.json.sig)")));
  }
  if (resp->Status < 200 || resp->Status > 299) {
    return Fail(Errorf("manifest signature request {} returned status {}", url, resp->Status));
  }
  // A body that was cut at the size limit is refused without being tried, since part of a
  // signature proves nothing.
  if (resp->Truncated || !verifyManifestSignature(raw, resp->Body, UpdatePublicKeys())) {
    return Fail(Error(i18n::Pick("服务端版本清单签名无效", "release manifest signature does not verify")));
  }
  return {};
}

}  // namespace

// Optional fields are left out when empty or zero, so a reader must take a missing key as "not
// known" or "does not apply". The flags and basic fields are always written, even when false or
// empty.
json::Value ToJSON(const DesktopCheckResult& r) {
  json::Value v = json::Value::object();
  v["current_version"] = r.CurrentVersion;
  v["remote_version"] = r.RemoteVersion;
  v["platform"] = r.Platform;
  v["filename"] = r.Filename;
  v["download_url"] = r.DownloadURL;
  if (!r.RemoteSHA256.empty()) v["remote_sha256"] = r.RemoteSHA256;
  if (r.RemoteSize != 0) v["remote_size"] = r.RemoteSize;
  if (!r.RemoteUpdatedAt.empty()) v["remote_updated_at"] = r.RemoteUpdatedAt;
  v["has_update"] = r.HasUpdate;
  v["up_to_date"] = r.UpToDate;
  v["can_auto_install"] = r.CanAutoInstall;
  v["manifest_found"] = r.ManifestFound;
  if (!r.UpdateMode.empty()) v["update_mode"] = r.UpdateMode;
  if (r.DeltaHops != 0) v["delta_hops"] = r.DeltaHops;
  if (r.DeltaTotalSize != 0) v["delta_total_size"] = r.DeltaTotalSize;
  if (!r.PatcherURL.empty()) v["patcher_url"] = r.PatcherURL;
  if (!r.PatcherSHA256.empty()) v["patcher_sha256"] = r.PatcherSHA256;
  return v;
}

// Fills the result step by step and returns it together with any error, so a failed check still
// carries what was known by then. Only the platform, the manifest and its signature can make it
// fail; a missing delta chain or patcher just leaves those fields at their defaults.
checkOutcome checkDesktopUpdate(const Context& ctx, std::string_view serverURL, std::string_view currentVersion,
                                std::string_view binaryPath, std::string_view goos, std::string_view goarch,
                                HttpClientPtr client) {
  checkOutcome out;
  auto plat = DesktopPlatformFor(goos, goarch);
  if (!plat) {
    out.error = plat.error();
    return out;
  }
  if (!client) {
    platform::HttpClientOptions o;
    o.Timeout = std::chrono::seconds(15);
    client = std::make_shared<platform::HttpClient>(o);
  }
  DesktopCheckResult& r = out.result;
  const std::string base = serverBase(serverURL);
  r.CurrentVersion = std::string(str::TrimSpace(currentVersion));
  r.Platform = plat->key;
  // Set before the manifest is fetched, so that even a failed check can offer a download address.
  // A matching manifest entry replaces both values later.
  r.Filename = plat->defaultFilename;
  r.DownloadURL = base + "/downloads/" + plat->defaultFilename;

  auto fetched = fetchManifest(ctx, *client, base + "/downloads/manifest.json");
  if (!fetched) {
    out.error = fetched.error();
    return out;
  }
  r.ManifestFound = fetched->found;
  if (!fetched->found) {
    out.error = Error(i18n::Pick("服务端暂未开放版本清单 (/downloads/manifest.json)",
                                 "server version manifest is unavailable (/downloads/manifest.json)"));
    return out;
  }
  const bool signingKeys = !UpdatePublicKeys().empty();
  // The signature is checked over the raw bytes before any manifest field is used. A build without
  // keys skips this and can still report a new version, but CanAutoInstall then stays false.
  if (signingKeys) {
    if (auto st = verifySignedManifest(ctx, *client, base, fetched->raw); !st) {
      out.error = st.error();
      return out;
    }
  }
  const manifestResponse& m = fetched->manifest;
  r.RemoteVersion = std::string(str::TrimSpace(m.Version));

  if (auto it = m.Binaries.find(r.Platform); it != m.Binaries.end()) {
    const manifestEntry& e = it->second;
    if (!str::TrimSpace(e.Filename).empty()) r.Filename = std::string(str::TrimSpace(e.Filename));
    // Without a url the build is fetched under its own name from the download area.
    r.DownloadURL = !str::TrimSpace(e.URL).empty() ? resolveManifestURL(base, e.URL)
                                                   : resolveManifestURL(base, "/downloads/" + r.Filename);
    r.RemoteSHA256 = lowerTrim(e.SHA256);
    r.RemoteSize = e.Size;
    r.RemoteUpdatedAt = std::string(str::TrimSpace(e.UpdatedAt));
    // Only a signed manifest may install anything by itself.
    r.CanAutoInstall = !r.DownloadURL.empty() && signingKeys;
  }
  // Without a remote version neither flag is set, so "not up to date" does not mean that there is
  // an update. For remote 0.2.32 and current 0.2.31 the comparison is above 0 and HasUpdate is
  // set; equal or older remote versions set UpToDate.
  if (!r.RemoteVersion.empty()) {
    int c = CompareVersions(r.RemoteVersion, r.CurrentVersion);
    r.HasUpdate = c > 0;
    r.UpToDate = c <= 0;
  }

  if (r.Platform == "windows-amd64" || r.Platform == "linux-amd64") {
    // Full download is the starting point, and anything that fails in this block leaves it
    // standing: an executable that is not found, a hash that cannot be computed or no suitable
    // chain.
    r.UpdateMode = "full";
    if (auto path = resolveDesktopBinaryTarget(binaryPath)) {
      out.resolvedPath = *path;
      auto hash = fileSHA256(*path);
      if (hash && !r.RemoteSHA256.empty()) {
        auto patches = m.Patches.find(r.Platform);
        // Gives both sides of the choice below the same type, so the manifest's list is used in
        // place and not copied. Static, so it is built only once.
        static const std::vector<ManifestPatchEntry> none;
        auto chain = ResolvePatchChain(patches == m.Patches.end() ? none : patches->second, *hash, r.RemoteSHA256,
                                       r.RemoteSize, 8, 0.75);
        if (chain.found) {
          r.UpdateMode = "delta";
          // The counts are read before the plan is moved out, since a moved-from plan no longer
          // holds its hops.
          r.DeltaHops = static_cast<int>(chain.plan.Hops.size());
          r.DeltaTotalSize = chain.plan.TotalSize;
          out.plan = std::move(chain.plan);
        }
      }
    }
  }

  // Without a helper entry both patcher fields stay empty, and the update then replaces the
  // executable itself.
  if (r.Platform == "windows-amd64") {
    if (auto it = m.Helpers.find("windows-amd64-patcher"); it != m.Helpers.end()) {
      std::string ref(str::TrimSpace(it->second.URL));
      // As with patch files, a bare name is looked up in the download area, with leading slashes
      // dropped so that the path has just one.
      if (ref.empty() && !str::TrimSpace(it->second.Filename).empty()) {
        ref = "/downloads/" + std::string(str::TrimLeft(str::TrimSpace(it->second.Filename), "/"));
      }
      r.PatcherURL = resolveManifestURL(base, ref);
      r.PatcherSHA256 = lowerTrim(it->second.SHA256);
    }
  }
  return out;
}

}  // namespace tl::updater
