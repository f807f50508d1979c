// The stable copies of the executable in the data home. A copy is written only when its
// contents differ from what it should hold, always to a uniquely named temporary file in the
// same folder that then replaces the copy by a rename, so a reader (an agent starting a hook)
// sees the old file or the new one whole. Several processes may refresh at once; the last
// rename wins.
#include "installer/stable_binary.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/strings.h"
#include "installer/internal.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/opened_file.h"

namespace tl::installer {

std::string resolveUserHomeOrOS(std::string_view user_home) {
  auto t = str::TrimSpace(user_home);
  if (!t.empty()) return platform::CleanPath(t);
  auto home = platform::UserHomeDir();
  if (!home || str::TrimSpace(*home).empty()) return "";
  return platform::CleanPath(*home);
}

std::string kmHomeOrDefault(std::string_view user_home, std::string_view data_home) {
  auto d = str::TrimSpace(data_home);
  if (!d.empty()) return platform::CleanPath(d);
  // The data home named by KESTREL_METRIC_HOME is where everything the program keeps lives,
  // its copies included.
  std::string env(str::TrimSpace(platform::Getenv("KESTREL_METRIC_HOME")));
  if (!env.empty()) return platform::CleanPath(env);
  std::string home = resolveUserHomeOrOS(user_home);
  if (!home.empty()) return platform::JoinPath(home, ".kestrel-metric");
  return ".kestrel-metric";
}

namespace {

std::string InBin(std::string_view user_home, std::string_view data_home, std::string_view name) {
  return platform::JoinPath(platform::JoinPath(kmHomeOrDefault(user_home, data_home), "bin"),
                            std::string(name) + platform::ExeSuffix());
}

uint32_t U32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t U16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

std::string NormalizedForMarkers(std::string_view path) {
  return str::ToLower(str::ReplaceAll(str::TrimSpace(path), "\\", "/"));
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> markers) {
  for (auto m : markers) {
    if (str::Contains(s, m)) return true;
  }
  return false;
}

}  // namespace

std::string StableBinaryPath(std::string_view user_home, std::string_view data_home) {
  return InBin(user_home, data_home, "trace-loom");
}
std::string FallbackStableBinaryPath(std::string_view user_home, std::string_view data_home) {
  return StableBinaryPath(user_home, data_home);
}
std::string StableGUIBinaryPath(std::string_view user_home, std::string_view data_home) {
  return InBin(user_home, data_home, "trace-loom-gui");
}

namespace {

// The console patch rewrites the two bytes of the optional header's subsystem field of an
// unsigned Windows GUI image. This finds them from the DOS header (64 bytes) and the NT headers
// up to the certificate table's directory entry (176 bytes at the offset the DOS header names),
// so a copy needs those few bytes of the image and never the image whole. `read(offset, n)`
// gives exactly n bytes of the image at offset (always inside `size`); nullopt: the image keeps
// its bytes.
template <typename ReadAt>
Result<std::optional<uint64_t>> consolePatchOffset(uint64_t size, ReadAt read) {
  using Found = std::optional<uint64_t>;
  if (size < 64) return Found();
  auto dos_read = read(0, 64);
  if (!dos_read) return Fail(dos_read.error());
  std::string_view dos = *dos_read;
  if (dos[0] != 'M' || dos[1] != 'Z') return Found();
  const uint64_t p = U32(dos, 60);
  if (size < p + 120) return Found();
  // A short image ends inside these headers: the checks below only look at what it holds.
  auto nt_read = read(p, size_t(std::min<uint64_t>(size - p, 176)));
  if (!nt_read) return Fail(nt_read.error());
  std::string_view nt = *nt_read;
  if (nt.substr(0, 4) != std::string_view("PE\0\0", 4)) return Found();
  const uint16_t magic = U16(nt, 24);
  uint64_t n_at = 0, cert_at = 0;
  if (magic == 0x10B) {
    n_at = 116;
    cert_at = 156;
  } else if (magic == 0x20B) {
    n_at = 132;
    cert_at = 172;
  } else {
    return Found();
  }
  if (size < p + n_at + 4) return Found();
  // A signed image keeps its bytes: changing one would break the signature.
  if (U32(nt, n_at) > 4 && size >= p + cert_at + 4 && U32(nt, cert_at) != 0) return Found();
  if (U16(nt, 92) != 2) return Found();
  return Found(p + 92);
}

// Writes the console subsystem (3, as two little-endian bytes) into the part of the image that
// `piece` holds, which starts at `piece_at`; a piece boundary may split the two bytes.
void applyConsolePatch(std::string& piece, uint64_t piece_at, uint64_t patch_at) {
  static constexpr char kConsole[2] = {3, 0};
  for (uint64_t i = 0; i < 2; ++i) {
    const uint64_t at = patch_at + i;
    if (at >= piece_at && at - piece_at < piece.size()) piece[size_t(at - piece_at)] = kConsole[i];
  }
}

// Copies and comparisons go 1 MiB at a time, so a large executable costs a few MiB of memory.
constexpr int64_t kPiece = int64_t(1) << 20;

// Fills buf with exactly n bytes at offset; a file that ends sooner (it shrank since it was
// opened) is an error.
Status readExactlyAt(platform::OpenedFile& file, const std::string& path, int64_t offset, size_t n, std::string& buf) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    auto r = file.ReadAt(offset + int64_t(got), buf.data() + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(Errorf("read {}: unexpected EOF", path));
    got += *r;
  }
  return {};
}

// The source executable held open. Its header, the comparison with a copy and the copy itself
// all read this one handle, so they see one file even when the path is replaced meanwhile.
class SourceImage {
 public:
  static Result<SourceImage> Open(const std::string& path, bool console_patch) {
    auto file = platform::OpenedFile::Open(path);
    if (!file) return Fail(file.error());
    if (!(*file)->IsRegular()) return Fail(Errorf("open {}: not a regular file", path));
    SourceImage img(std::move(*file), path);
    if (console_patch) {
      auto at = consolePatchOffset(uint64_t(img.size_), [&](uint64_t off, size_t n) -> Result<std::string> {
        std::string buf;
        if (auto st = readExactlyAt(*img.file_, img.path_, int64_t(off), n, buf); !st) return Fail(st.error());
        return buf;
      });
      if (!at) return Fail(at.error());
      img.patch_at_ = *at;
    }
    return img;
  }

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  // Ends the reading: nothing may be read afterwards.
  void Close() { file_.reset(); }
  bool patched() const { return patch_at_.has_value(); }

  // The bytes the copy holds at [offset, offset+n): the source's, with the console patch where
  // it falls.
  Status Piece(int64_t offset, int64_t n, std::string& buf) {
    if (auto st = readExactlyAt(*file_, path_, offset, size_t(n), buf); !st) return st;
    if (patch_at_) applyConsolePatch(buf, uint64_t(offset), *patch_at_);
    return {};
  }

 private:
  SourceImage(std::unique_ptr<platform::OpenedFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)), size_(file_->Size()) {}

  std::unique_ptr<platform::OpenedFile> file_;
  std::string path_;
  int64_t size_ = 0;
  std::optional<uint64_t> patch_at_;
};

// Whether the file at path holds exactly the copy's bytes: the sizes first, then a piece at a
// time, so a large executable is never hashed or held whole.
bool holdsImage(const std::string& path, SourceImage& image) {
  auto file = platform::OpenedFile::Open(path);
  if (!file || !(*file)->IsRegular() || (*file)->Size() != image.size()) return false;
  std::string got, want;
  for (int64_t off = 0; off < image.size(); off += kPiece) {
    const int64_t n = std::min(kPiece, image.size() - off);
    if (!readExactlyAt(**file, path, off, size_t(n), got) || !image.Piece(off, n, want) || got != want) return false;
  }
  return true;
}

Status atomicStreamExecutable(SourceImage& image, const std::string& target) {
  std::optional<Error> read_error;
  auto st = platform::WriteFileAtomicFrom(
      target,
      [&](const platform::AtomicPieceWriter& write) -> Status {
        std::string buf;
        for (int64_t off = 0; off < image.size(); off += kPiece) {
          if (auto r = image.Piece(off, std::min(kPiece, image.size() - off), buf); !r) {
            read_error = r.error();
            return r;
          }
          if (auto w = write(buf); !w) return w;
        }
        // Closed before the rename: Windows replaces no file that is open, and the target can
        // be the source itself (a GUI image at the copy's own path).
        image.Close();
        return {};
      },
      {.mode = 0755, .make_folder = false});
  if (read_error) return Fail(Wrap(*read_error, "read source binary {}", image.path()));
  if (!st) return Fail(Wrap(st.error(), "write binary {}", target));
  return {};
}

}  // namespace

std::pair<std::string, bool> PatchWindowsPESubsystemToConsole(std::string_view image) {
  auto at = consolePatchOffset(image.size(), [&](uint64_t off, size_t n) -> Result<std::string_view> {
    return image.substr(size_t(off), n);
  });
  std::string out(image);
  if (!at || !*at) return {std::move(out), false};
  applyConsolePatch(out, 0, **at);
  return {std::move(out), true};
}

Status atomicWriteExecutable(std::string_view data, const std::string& target) {
  if (auto st = platform::WriteFileAtomic(target, data, {.mode = 0755, .make_folder = false}); !st) {
    return Fail(Wrap(st.error(), "write binary {}", target));
  }
  return {};
}

Status atomicCopyExecutable(const std::string& source, const std::string& target) {
  auto image = SourceImage::Open(source, false);
  if (!image) return Fail(Wrap(image.error(), "open source binary {}", source));
  return atomicStreamExecutable(*image, target);
}

Result<std::string> stageStableExecutable(const std::vector<std::string>& candidates, std::string_view source,
                                          bool console_patch) {
  std::string src(str::TrimSpace(source));
  if (src.empty()) return Fail(Error("source binary path is required"));
  if (auto st = platform::Stat(src); !st) return Fail(Wrap(st.error(), "stat source binary {}", src));
  if (!platform::IsRegularFile(src)) return Fail(Errorf("source binary {} is not a regular file", src));

  std::vector<std::string> cands;
  for (const auto& c : candidates) {
    auto t = str::TrimSpace(c);
    if (t.empty()) continue;
    std::string p = platform::CleanPath(t);
    if (std::find(cands.begin(), cands.end(), p) == cands.end()) cands.push_back(p);
  }
  if (cands.empty()) return Fail(Error("no candidate stable binary paths available"));

  // Opened once, on first need, and read a piece at a time by every comparison and copy.
  std::optional<SourceImage> ready;
  auto prepare = [&]() -> Status {
    if (ready) return {};
    auto image = SourceImage::Open(src, console_patch);
    if (!image) {
      return Fail(console_patch ? Wrap(image.error(), "read source binary {}", src)
                                : Wrap(image.error(), "open source binary {}", src));
    }
    ready.emplace(std::move(*image));
    return {};
  };

  std::optional<Error> last;
  for (const auto& c : cands) {
    std::string dir = platform::DirName(c);
    if (auto st = mkdirAllMode(dir, 0755); !st) {
      last = Wrap(st.error(), "create binary dir {}", dir);
      continue;
    }
    bool done = false;
    if (pathExists(c) && !isDir(c)) {
      if (SameFile(c, src) && !IsAppTranslocationOrBundlePath(c)) {
        if (!console_patch) {
          done = true;
        } else if (prepare() && !ready->patched()) {
          done = true;
        }
      }
      if (!done) {
        bool same = false;
        if (console_patch) {
          if (auto st = prepare(); !st) return Fail(st.error());
          same = holdsImage(c, *ready);
        } else if (prepare()) {
          // An unreadable source is not the same; the copy below reports why.
          same = holdsImage(c, *ready);
        }
        if (same) {
          if ((fileModeOr(c, 0755) & 0111) == 0) (void)platform::Chmod(c, 0755);
          done = true;
        }
      }
    }
    if (!done) {
      if (auto prep = prepare(); !prep) {
        last = prep.error();
        continue;
      }
      auto st = atomicStreamExecutable(*ready, c);
      ready.reset();  // read to its end (and closed) or failed: a next candidate opens it again
      if (!st) {
        last = st.error();
        continue;
      }
    }
    return tryWindowsShortPath(c);
  }
  return Fail(last ? *last : Error("no candidate stable binary paths available"));
}

Result<std::string> EnsureStableBinary(std::string_view user_home, std::string_view data_home, std::string_view source) {
  return stageStableExecutable({StableBinaryPath(user_home, data_home), FallbackStableBinaryPath(user_home, data_home)},
                               source, true);
}

Result<std::string> EnsureStableGUIBinary(std::string_view user_home, std::string_view data_home,
                                          std::string_view source) {
  return stageStableExecutable({StableGUIBinaryPath(user_home, data_home)}, source, false);
}

bool IsAppTranslocationOrBundlePath(std::string_view path) {
  if (str::TrimSpace(path).empty()) return false;
  return ContainsAny(NormalizedForMarkers(path), {"/apptranslocation/", ".app/contents/macos/", "/downloads/"});
}

bool IsUnstableBinaryPath(std::string_view path) {
  auto t = str::TrimSpace(path);
  if (t.empty()) return true;
  if (ContainsAny(NormalizedForMarkers(t), {"/apptranslocation/", "/var/folders/", "/private/var/folders/", "/tmp/",
                                            "/private/tmp/", "/appdata/local/temp/", ".app/contents/macos/",
                                            "/downloads/"})) {
    return true;
  }
  if (str::Contains(t, "/") || str::Contains(t, "\\")) return !pathExists(t) || isDir(t);
  return false;
}

std::vector<std::string> ExtractBinaryPathsFromDetail(std::string_view detail) {
  static constexpr std::string_view kMarkers[] = {
      "(warning: binary not found:", "(binary:", "（警告：未找到可执行文件：", "（可执行文件：",
      "(警告：未找到可执行文件：",   "(可执行文件：",
  };
  std::vector<std::string> out;
  for (auto marker : kMarkers) {
    size_t from = 0;
    while (true) {
      size_t at = detail.find(marker, from);
      if (at == std::string_view::npos) break;
      std::string_view rest = detail.substr(at + marker.size());
      size_t close_ascii = rest.find(')');
      size_t close_wide = rest.find("）");
      size_t close = std::min(close_ascii, close_wide);
      std::string_view piece = close == std::string_view::npos ? rest : rest.substr(0, close);
      for (auto part : str::Split(piece, ",")) {
        std::string p(str::TrimSpace(part));
        if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
      }
      if (close == std::string_view::npos) break;
      from = at + marker.size() + close;
    }
  }
  return out;
}

}  // namespace tl::installer
