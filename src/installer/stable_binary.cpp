// The stable copies of the executable in the data home. A copy is written only when its
// contents differ from what it should hold, always to a uniquely named temporary file in the
// same folder that then replaces the copy by a rename, so a reader (an agent starting a hook)
// sees the old file or the new one whole. Several processes may refresh at once; the last
// rename wins.
#include "installer/stable_binary.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/strings.h"
#include "installer/internal.h"
#include "platform/env.h"
#include "platform/fs.h"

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

std::pair<std::string, bool> PatchWindowsPESubsystemToConsole(std::string_view image) {
  auto unchanged = [&] { return std::pair<std::string, bool>(std::string(image), false); };
  const uint64_t size = image.size();
  if (size < 64 || image[0] != 'M' || image[1] != 'Z') return unchanged();
  const uint64_t p = U32(image, 60);
  if (size < p + 120 || image.substr(p, 4) != std::string_view("PE\0\0", 4)) return unchanged();
  const uint16_t magic = U16(image, p + 24);
  uint64_t n_at = 0, cert_at = 0;
  if (magic == 0x10B) {
    n_at = p + 116;
    cert_at = p + 156;
  } else if (magic == 0x20B) {
    n_at = p + 132;
    cert_at = p + 172;
  } else {
    return unchanged();
  }
  if (size < n_at + 4) return unchanged();
  // A signed image keeps its bytes: changing one would break the signature.
  if (U32(image, n_at) > 4 && size >= cert_at + 4 && U32(image, cert_at) != 0) return unchanged();
  if (U16(image, p + 92) != 2) return unchanged();
  std::string out(image);
  out[p + 92] = 3;
  out[p + 93] = 0;
  return {std::move(out), true};
}

// Whether the file holds exactly what `piece(offset, n)` gives for its whole length: the
// sizes first, then 1 MiB at a time, so a large executable is never hashed or held twice.
template <typename Piece>
bool fileMatches(const std::string& path, int64_t size, Piece piece) {
  auto info = platform::Stat(path);
  if (!info || info->is_dir || info->size != size) return false;
  constexpr int64_t kChunk = 1 << 20;
  for (int64_t off = 0; off < size; off += kChunk) {
    int64_t n = std::min(kChunk, size - off);
    auto got = platform::ReadFileRange(path, off, n);
    if (!got || int64_t(got->size()) != n) return false;
    auto want = piece(off, n);
    if (!want || *got != *want) return false;
  }
  return true;
}

bool fileHoldsBytes(const std::string& path, std::string_view bytes) {
  return fileMatches(path, int64_t(bytes.size()), [&](int64_t off, int64_t n) -> std::optional<std::string_view> {
    return bytes.substr(size_t(off), size_t(n));
  });
}

bool sameFileContent(const std::string& path, const std::string& source) {
  auto info = platform::Stat(source);
  if (!info) return false;
  return fileMatches(path, info->size, [&](int64_t off, int64_t n) -> std::optional<std::string> {
    auto r = platform::ReadFileRange(source, off, n);
    if (!r || int64_t(r->size()) != n) return std::nullopt;
    return std::move(*r);
  });
}

Status atomicWriteExecutable(std::string_view data, const std::string& target) {
  if (auto st = platform::WriteFileAtomic(target, data, {.mode = 0755, .make_folder = false}); !st) {
    return Fail(Wrap(st.error(), "write binary {}", target));
  }
  return {};
}

Status atomicCopyExecutable(const std::string& source, const std::string& target) {
  auto data = platform::ReadFile(source);
  if (!data) return Fail(Wrap(data.error(), "open source binary {}", source));
  return atomicWriteExecutable(*data, target);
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

  struct payload {
    std::string bytes;
    bool patched = false;
  };
  std::optional<payload> ready;
  auto prepare = [&]() -> Status {
    if (ready) return {};
    auto data = platform::ReadFile(src);
    if (!data) return Fail(Wrap(data.error(), "read source binary {}", src));
    auto [bytes, patched] = PatchWindowsPESubsystemToConsole(*data);
    payload p;
    p.bytes = std::move(bytes);
    p.patched = patched;
    ready = std::move(p);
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
        } else if (prepare() && !ready->patched) {
          done = true;
        }
      }
      if (!done) {
        bool same = false;
        if (console_patch) {
          if (auto st = prepare(); !st) return Fail(st.error());
          same = fileHoldsBytes(c, ready->bytes);
        } else {
          same = sameFileContent(c, src);
        }
        if (same) {
          if ((fileModeOr(c, 0755) & 0111) == 0) (void)platform::Chmod(c, 0755);
          done = true;
        }
      }
    }
    if (!done) {
      Status st;
      if (console_patch) {
        if (auto prep = prepare(); !prep) {
          last = prep.error();
          continue;
        }
        st = ready->patched ? atomicWriteExecutable(ready->bytes, c) : atomicCopyExecutable(src, c);
      } else {
        st = atomicCopyExecutable(src, c);
      }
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
