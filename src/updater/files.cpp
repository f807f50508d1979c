// The file operations every update path shares: a streamed download with progress and a
// running hash, hashing a file, finding the executable to update and replacing it.
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "updater/updater.h"

namespace tl::updater {
namespace {

// Upper bound for one step of work, used for both downloading and hashing. In a download it also
// sets how often the size limit and the progress are looked at.
constexpr size_t kReadChunk = 32768;

// A running SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  // The object owns its OpenSSL context from here to the destructor. Copying is deleted because
  // two objects would otherwise free the same context.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  // Finalizes the digest, so it may be called once and only after the last Update. SHA-256 yields
  // 32 bytes, hence 64 hex digits.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return crypto::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// A replaceable function object, so the code that launches a process can be swapped at run time
// without touching the callers.
std::function<Status(const platform::StartSpec&)> startProcess = [](const platform::StartSpec& spec) {
  return platform::StartDetached(spec);
};

// The two callbacks run inside client.Do and stop the transfer by returning false. They leave the
// reason in status, fileErr or tooLarge, which are read in that order once Do has returned. On
// success dest stays in place and the caller gets the byte count and the hash.
Result<downloadResult> downloadWithProgress(const Context& ctx, const platform::HttpClient& client,
                                            const std::string& url, const std::string& dest, int64_t expectedSize,
                                            const ProgressFunc& progress) {
  // Never more than the manifest announces: with a known size one byte more fails the transfer,
  // without one the format's own limit applies.
  const int64_t cap = expectedSize > 0 ? expectedSize : kMaxUnsizedDownload;
  int status = 0;
  std::optional<Error> fileErr;
  bool tooLarge = false;
  std::ofstream out;
  bool opened = false;
  int64_t written = 0, total = 0;
  int lastPercent = 0;
  bool reported = false;
  auto lastAt = std::chrono::steady_clock::now();
  Sha256 hash;

  platform::HttpRequest req;
  req.URL = url;
  req.OnResponse = [&](const platform::HttpResponse& head) {
    status = head.Status;
    if (status < 200 || status > 299) return false;
    // The destination is made only for a successful reply, so a 404 leaves no file.
    if (auto st = platform::WriteFile(dest, "", 0600); !st) {
      fileErr = st.error();
      return false;
    }
    // WriteFile has already created the file with mode 0600, so opening it again with trunc only
    // attaches the stream and leaves the mode alone.
    out.open(dest, std::ios::binary | std::ios::trunc);
    if (!out) {
      fileErr = Errorf("open {}: cannot write", dest);
      return false;
    }
    opened = true;
    int64_t length = 0;
    // A missing or unreadable Content-Length counts as 0. The total then falls back to
    // expectedSize, and if that is 0 too, the percentage stays at 0 until the end.
    if (!str::ParseInt64(head.Header("Content-Length"), length)) length = 0;
    total = length > 0 ? length : expectedSize;
    // An announced length above the limit is refused before any of the body is stored; a reply
    // without a length is caught chunk by chunk in OnBody.
    if (length > 0 && length > cap) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  req.OnBody = [&](std::string_view piece) {
    // The client may deliver pieces of any size, so they are cut up here: one piece of 70000 bytes
    // becomes chunks of 32768, 32768 and 4464.
    while (!piece.empty()) {
      std::string_view chunk = piece.substr(0, kReadChunk);
      piece.remove_prefix(chunk.size());
      // Tested before the write, so the file never grows past the limit, not even by part of a
      // chunk.
      if (written + static_cast<int64_t>(chunk.size()) > cap) {
        tooLarge = true;
        return false;
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) {
        fileErr = Errorf("write {}: write failed", dest);
        return false;
      }
      hash.Update(chunk);
      written += static_cast<int64_t>(chunk.size());
      // A download fills the scale only up to 88. With a total of 200000, the first 32768 bytes
      // give 32768 * 88 / 200000 = 14. The min keeps the value at 88 if more arrives than total
      // says.
      int percent = total > 0 ? static_cast<int>(std::min<int64_t>(written * 88 / total, 88)) : 0;
      auto now = std::chrono::steady_clock::now();
      // The first chunk is reported at once; after that a report needs a gain of two points or 120
      // ms since the last one, so fast transfers don't flood the callback.
      if (progress && (!reported || percent - lastPercent >= 2 || now - lastAt >= std::chrono::milliseconds(120))) {
        progress(written, total, percent);
        reported = true;
        lastPercent = percent;
        lastAt = now;
      }
    }
    return true;
  };
  auto resp = client.Do(ctx, req);
  // The stream has to be closed before any of the removals below, since Windows refuses to delete
  // a file that is open.
  if (opened) out.close();
  // opened tells the two messages apart: once the destination is open the failure happened while
  // reading the body, before that no usable reply had arrived.
  if (!resp) {
    if (opened) (void)platform::RemoveFile(dest);
    if (opened) return Fail(Wrap(resp.error(), "{}", i18n::Pick("读取下载流失败", "failed to read download stream")));
    return Fail(Wrap(resp.error(), "{}", i18n::Pick("下载更新包失败", "failed to download update")));
  }
  if (status < 200 || status > 299) {
    return Fail(Error(i18n::Pickf("下载更新包返回状态码 {}", "update download returned status {}", status)));
  }
  if (fileErr) {
    if (opened) (void)platform::RemoveFile(dest);
    return Fail(*fileErr);
  }
  // tooLarge is set only after the destination was opened, so there is a file to remove and opened
  // need not be asked.
  if (tooLarge) {
    (void)platform::RemoveFile(dest);
    return Fail(Error(i18n::Pick("下载内容超过版本清单声明的大小", "download is larger than the release manifest says")));
  }
  // Reported regardless of the throttle, so the caller sees the final byte count and 88 even for
  // an empty body or an unknown total.
  if (progress) progress(written, total, 88);
  return downloadResult{written, hash.Hex()};
}

Result<std::string> resolveDesktopBinaryTarget(std::string_view path) {
  std::string_view p = str::TrimSpace(path);
  // A given path is only cleaned, with links left as they are. Links are resolved just for the
  // running executable, so that an update replaces the real file and not the link to it.
  if (!p.empty()) return platform::CleanPath(p);
  auto exe = platform::Executable();
  if (!exe) return Fail(Wrap(exe.error(), "{}", i18n::Pick("无法定位当前程序路径", "cannot locate current executable")));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*exe, ec);
  // If the links cannot be resolved, for instance because the file has since been moved, the path
  // as reported by the system is used instead of failing.
  if (!ec && !resolved.string().empty()) return platform::CleanPath(resolved.string());
  return platform::CleanPath(*exe);
}

// Exclusive creation guarantees that the returned file is new and was not someone else's. Only a
// name collision is retried, up to 16 times; any other error, such as a missing folder, ends the
// loop at once.
Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, int mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = platform::JoinPath(dir, std::string(prefix) + crypto::RandomHex(8));
    auto st = platform::CreateExclusive(path, "");
    if (st) {
      // Setting the mode explicitly makes it exact, since chmod is not reduced by the umask.
      if (auto c = platform::Chmod(path, mode); !c) return Fail(c.error());
      return path;
    }
    if (!st.error().Is(platform::ErrExist)) return Fail(st.error());
  }
  return Fail(Errorf("create temporary file in {}: too many attempts", dir));
}

Result<std::string> createTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = platform::JoinPath(dir, std::string(prefix) + crypto::RandomHex(8));
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists. That case
    // goes on to the next random name, while a real error is returned below.
    if (std::filesystem::create_directory(path, ec)) return path;
    if (ec) return Fail(Errorf("mkdir {}: {}", path, ec.message()));
  }
  return Fail(Errorf("create temporary folder in {}: too many attempts", dir));
}

// Copies staged into a temporary file beside target and renames that into place. Being in the same
// folder keeps the rename on one file system, and target is never seen half written. The staged
// file is left for the caller to delete.
Status installBinaryFromDownloadedFile(const std::string& staged, const std::string& target, std::string_view goos) {
  const std::string dir = platform::DirName(target);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", dir, ec.message()));
  auto tmp = createTempFile(dir, ".trace-loom-update-", 0600);
  if (!tmp) {
    return Fail(Wrap(tmp.error(), "{}", i18n::Pickf("无法在目标目录写入更新 ({})", "cannot write update to target directory ({})", dir)));
  }
  auto fail = [&](const Error& e) {
    (void)platform::RemoveFile(*tmp);
    return Fail(e);
  };
  {
    std::ifstream in(staged, std::ios::binary);
    if (!in) return fail(Errorf("open {}: cannot read", staged));
    std::ofstream out(*tmp, std::ios::binary | std::ios::trunc);
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty staged
    // file ends as a write error and never replaces the target.
    out << in.rdbuf();
    // Pushes buffered data out now, so that a full disk shows up in the check below and not after
    // the rename.
    out.flush();
    if (!out) return fail(Errorf("write {}: write failed", *tmp));
  }
  // Both streams are closed at this point, which Windows needs for the rename. The file turns
  // executable only once its content is complete.
  if (auto st = platform::Chmod(*tmp, 0755); !st) return fail(st.error());
  if (auto st = replaceBinary(*tmp, target, goos); !st) return fail(st.error());
  return {};
}

Result<std::string> fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The not-found case carries ErrNotExist, so callers can recognise it with Is instead of
    // comparing text.
    if (!platform::Exists(path)) return Fail(Error(fmt::format("open {}: no such file or directory", path), &platform::ErrNotExist));
    return Fail(Errorf("open {}: cannot read", path));
  }
  Sha256 h;
  std::string buf(kReadChunk, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit although it delivered bytes, so
    // gcount decides what is hashed and not the stream state.
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // End of file also sets the fail bit, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) return Fail(Errorf("read {}: read failed", path));
  return h.Hex();
}

// staged is consumed by a rename, so it has to lie on the same file system as target. The system
// name is a parameter, which lets the Windows branch run on any host.
Status replaceBinary(const std::string& staged, const std::string& target, std::string_view goos) {
  if (str::EqualFold(goos, "windows") && platform::Exists(target)) {
    // A running Windows executable cannot be overwritten, but it can be renamed.
    const std::string old = target + ".old";
    (void)platform::RemoveFile(old);
    if (auto st = platform::Rename(target, old); !st) return Fail(Wrap(st.error(), "move existing windows binary aside"));
  }
  // On POSIX systems this replaces an existing target in one step, and a process already running
  // from the old file keeps it open undisturbed.
  if (auto st = platform::Rename(staged, target); !st) return Fail(Wrap(st.error(), "replace binary {}", target));
  return {};
}

}  // namespace tl::updater
