// Files and folders on Windows. Modes are POSIX notions: a new file is private through the
// ACL inherited from the user's profile folder; only the owner-write bit maps onto the
// read-only attribute (as Go's os.Chmod does).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

namespace {

using internal::WidePath;
using internal::Widen;
using internal::WinPathError;

// Owns one Win32 handle and closes it on scope exit, so the early returns in the functions below
// leak nothing. Copying is deleted because two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Hands the handle to the caller, who must close it from then on. The destructor then finds
  // INVALID_HANDLE_VALUE and does nothing.
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  // Win32 calls report failure with either value: CreateFileW gives INVALID_HANDLE_VALUE, others
  // give null.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes early so that the caller sees the result, which the destructor discards. Returns 0 on
  // success, otherwise the Win32 error code. The handle is marked invalid even when closing fails,
  // so it is not closed a second time.
  DWORD Close() {
    BOOL r = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return r ? 0 : ::GetLastError();
  }

 private:
  HANDLE h_;
};

// Sharing everything lets other processes read, write, rename or delete a file while it is open
// here. With a narrower mask their opens would fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// On failure returns INVALID_HANDLE_VALUE, with the reason in GetLastError. The null security
// attributes give a new file the ACL inherited from its folder and keep the handle from passing to
// child processes.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return ::CreateFileW(WidePath(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

Time FromFileTime(FILETIME ft) {
  // 100-nanosecond ticks since 1601-01-01.
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  // Subtracting first moves the zero point, then each tick becomes 100 ns. For example,
  // 116444736010000000 ticks leave 10000000, which is 1000000000 ns, one second after the epoch of
  // Time.
  return Time(std::chrono::nanoseconds((int64_t(u.QuadPart) - kEpochDiff) * 100));
}

FILETIME ToFileTime(Time t) {
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  ULARGE_INTEGER u;
  // The inverse of FromFileTime. Whatever is finer than 100 ns is lost in the division: 250 ns
  // becomes 2 ticks and reads back as 200 ns.
  u.QuadPart = uint64_t(t.time_since_epoch().count() / 100 + kEpochDiff);
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return ft;
}

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  // Lets a test simulate a full disk. Empty data is exempt, as it would need no write.
  if (!data.empty() && internal::DiskFullForTest()) return Fail(WinPathError("write", path, ERROR_DISK_FULL));
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so a larger size would be cut off by the cast. At most 1
    // GiB goes out per call: 2.5 GiB is written as 1, 1 and 0.5 GiB.
    DWORD chunk = DWORD(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(WinPathError("write", path, ::GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

// Opens, writes and closes in one go; the disposition decides whether an existing file is an
// error, is emptied or is kept. When the write fails, the destructor has closed the handle by the
// time the caller gets the status, so the caller can delete the file right away.
Status WriteNew(const std::string& path, std::string_view data, DWORD disposition, DWORD access = GENERIC_WRITE) {
  Handle h(Open(path, access, disposition));
  if (!h.ok()) return Fail(WinPathError("open", path, ::GetLastError()));
  if (auto s = WriteAll(h.get(), data, path); !s) return s;
  // Closed explicitly because an error reported at this point means the data may not have been
  // stored, and the destructor would drop it.
  if (DWORD e = h.Close(); e != 0) return Fail(WinPathError("close", path, e));
  return {};
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(WidePath(path).c_str()); }

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileRange(path, 0, INT64_MAX);
}

namespace {

// Appends up to max_bytes from offset on, until the end of the file (or of a pipe).
Status appendRange(HANDLE h, const std::string& path, int64_t offset, int64_t max_bytes, std::string& out) {
  LARGE_INTEGER pos;
  pos.QuadPart = offset;
  // Offset 0 skips the seek, as a fresh handle already stands there. This also keeps pipes
  // readable from the start, since they cannot seek.
  if (offset > 0 && !::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
    return Fail(WinPathError("seek", path, ::GetLastError()));
  }
  char buf[65536];
  while (int64_t(out.size()) < max_bytes) {
    // The size of out counts toward the limit, so out must be empty on entry. With max_bytes
    // 100000 the first request is 65536 bytes and, if that is filled, the second is 34464.
    DWORD want = DWORD(std::min<int64_t>(int64_t(sizeof buf), max_bytes - int64_t(out.size())));
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      // A pipe whose writer has closed reports ERROR_BROKEN_PIPE; that is its normal end, and the
      // bytes read so far are kept.
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
      return Fail(WinPathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return {};
}

}  // namespace

Result<std::string> ReadFileRange(const std::string& path, int64_t offset, int64_t max_bytes) {
  if (offset < 0) return Fail(WinPathError("seek", path, ERROR_NEGATIVE_SEEK));
  Handle h(Open(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return Fail(WinPathError("open", path, ::GetLastError()));
  std::string out;
  // Checked after the open, so a missing or unreadable file is still reported when no bytes are
  // asked for.
  if (max_bytes <= 0) return out;
  if (auto read = appendRange(h.get(), path, offset, max_bytes, out); !read) return Fail(read.error());
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes) {
  return ReadRegularFileRange(path, 0, max_bytes);
}

Result<std::string> ReadRegularFileRange(const std::string& path, int64_t offset, int64_t max_bytes) {
  if (offset < 0) return Fail(WinPathError("seek", path, ERROR_NEGATIVE_SEEK));
  Handle h(Open(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return Fail(WinPathError("open", path, ::GetLastError()));
  // Pipes, consoles and devices are no files to read here; the test is on the open handle.
  BY_HANDLE_FILE_INFORMATION info;
  // The order matters: the information is requested only for disk handles, and info is read only
  // once that call has filled it.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    // Carries ErrNotExist, so callers testing for that error treat a device or pipe like a file
    // that is absent.
    return Fail(Error("open " + path + ": not a regular file", &ErrNotExist));
  }
  std::string out;
  if (max_bytes <= 0) return out;
  if (auto read = appendRange(h.get(), path, offset, max_bytes, out); !read) return Fail(read.error());
  return out;
}

Result<RegularFileReader> RegularFileReader::Open(const std::string& path, int64_t offset) {
  if (offset < 0) return Fail(WinPathError("seek", path, ERROR_NEGATIVE_SEEK));
  // The qualification is needed: inside this member function a plain Open would find
  // RegularFileReader::Open itself, not the helper above.
  Handle h(platform::Open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
  if (!h.ok()) return Fail(WinPathError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return Fail(Error("open " + path + ": not a regular file", &ErrNotExist));
  }
  // release() passes ownership to the reader. Without it the Handle destructor would close the
  // file as this function returns, leaving the reader with a dead handle.
  return RegularFileReader(path, reinterpret_cast<intptr_t>(h.release()), offset);
}

void RegularFileReader::Close() {
  // -1 is INVALID_HANDLE_VALUE as an integer and marks a closed reader, so calling Close() again
  // does nothing.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

// Fills buf as far as possible: a successful result smaller than cap means the end of the file was
// reached, and 0 with a nonzero cap means nothing was left. pos_ advances with the bytes read, so
// the next call continues there.
Result<size_t> RegularFileReader::Read(char* buf, size_t cap) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  size_t got = 0;
  while (got < cap) {
    // Positioned reads: the handle's own position is never relied on.
    OVERLAPPED at{};
    // The 64-bit position is split into two 32-bit halves: 0x100000005 gives Offset 5 and
    // OffsetHigh 1.
    at.Offset = DWORD(uint64_t(pos_) & 0xffffffffu);
    at.OffsetHigh = DWORD(uint64_t(pos_) >> 32);
    const DWORD want = DWORD(std::min<size_t>(cap - got, size_t(1) << 30));
    DWORD n = 0;
    if (!::ReadFile(h, buf + got, want, &n, &at)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return Fail(WinPathError("read", path_, e));
    }
    if (n == 0) break;
    got += n;
    pos_ += n;
  }
  return got;
}

// Creates missing parents first by recursion: for a\b\c with only a present, the inner call makes
// a\b and the outer one then makes c. A folder that already exists is success; a file in its place
// is an error.
Status MkdirAll(const std::string& path) {
  std::string p = CleanPath(path);
  DWORD a = Attributes(p);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return Fail(WinPathError("mkdir", p, ERROR_DIRECTORY));
  }
  std::string parent = DirName(p);
  // At a root DirName gives its argument back. Without this test a missing drive would recurse
  // without end.
  if (parent != p) {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (!::CreateDirectoryW(WidePath(p).c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    // Another process may have created the folder since the attributes were read. That counts as
    // success, but only if the thing there now is a folder.
    if (e == ERROR_ALREADY_EXISTS && IsDir(p)) return {};
    return Fail(WinPathError("mkdir", p, e));
  }
  return {};
}

// Best effort: a folder that cannot be listed or a file that cannot be deleted is passed over
// silently. The age limit protects recent temporary files, which may belong to a write still in
// progress elsewhere.
void SweepStaleTemps(const std::string& dir) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  const Time cutoff = Now() - kStaleTempAge;
  for (const auto& e : *entries) {
    if (!e.is_dir && IsAtomicTempName(e.name) && e.mod_time < cutoff) (void)::DeleteFileW(WidePath(JoinPath(dir, e.name)).c_str());
  }
}

namespace {

// Moves the finished temporary file onto `to`. While another process reads `to` (even with
// every share mode) Windows refuses the replacement; readers hold these files for one read, so
// it is tried again for a short while. A target that is a folder or read-only is refused at once.
BOOL MoveOnto(const std::wstring& from, const std::wstring& to) {
  constexpr auto kRetryFor = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kRetryFor;
  DWORD pause_ms = 1;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return TRUE;
    // Saved at once, because GetFileAttributesW below can overwrite the last error. It is put back
    // before returning FALSE, since the caller reads GetLastError.
    const DWORD e = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(to.c_str());
    // Access denied alone is ambiguous: it is also what a folder or read-only target gives, and
    // waiting would not help there. The attributes tell these cases from a target that is merely
    // in use.
    const bool held = (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) && attrs != INVALID_FILE_ATTRIBUTES &&
                      (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
    if (!held || std::chrono::steady_clock::now() >= until) {
      ::SetLastError(e);
      return FALSE;
    }
    ::Sleep(pause_ms);
    // The pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms, so a brief reader costs little
    // delay and a long one little CPU.
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

}  // namespace

// Never made active here: the atomic write flushes before its rename.
Status PendingFlush::Finish(bool) {
  handle_ = -1;
  return {};
}

// Nothing is written ahead here: the replacement is made whole at Commit().
Result<StagedReplace> StageReplace(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  if (opts.make_folder) {
    if (auto s = MkdirAll(DirName(path)); !s) return Fail(s.error());
  }
  StagedReplace staged;
  staged.path_ = path;
  // Copied, because the caller's buffer may be gone by the time Commit() runs.
  staged.data_ = std::string(data);
  staged.mode_ = opts.mode;
  return staged;
}

// Nothing is left over here for later: the replacement leaves no old file behind.
void RemoveDeferredFiles() {}

Status StagedReplace::Commit(bool) {
  if (path_.empty()) return {};
  // Emptying path_ first makes Commit() single-use: a later call returns success without writing,
  // whatever the first one returned.
  const std::string path = std::exchange(path_, {});
  return WriteFileAtomic(path, data_, {.mode = mode_, .make_folder = false, .sync = AtomicWriteOptions::Sync::kNone, .sweep_stale = false});
}

// A producer with a single piece; the temporary file, flush and rename are all handled in
// WriteFileAtomicFrom.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  return WriteFileAtomicFrom(path, [&](const AtomicPieceWriter& write) { return write(data); }, opts);
}

Status WriteFileAtomicFrom(const std::string& path, const std::function<Status(const AtomicPieceWriter& write)>& produce,
                           const AtomicWriteOptions& opts) {
  const std::string dir = DirName(path);
  if (opts.make_folder) {
    if (auto s = MkdirAll(dir); !s) return s;
  }
  std::string tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  DWORD open_err = 0;
  // CREATE_NEW refuses a name already taken, so another writer's temporary file is not
  // overwritten. Only that collision is retried, with a fresh AtomicTempPath and at most three
  // tries; other errors, such as a missing folder, end the loop at once.
  for (int attempt = 0; attempt < 3 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = internal::AtomicTempPath(path);
    raw = Open(tmp, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    open_err = raw == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (raw == INVALID_HANDLE_VALUE && open_err != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) return Fail(WinPathError("open", tmp, open_err));
  Handle h(raw);
  // Closes before deleting, since Windows keeps a deleted file's entry until its last handle is
  // closed. The Error argument is built before this runs, so the cleanup calls cannot disturb the
  // GetLastError value in it.
  auto fail = [&](Error e) {
    if (h.ok()) (void)h.Close();
    (void)::DeleteFileW(WidePath(tmp).c_str());
    return Fail(std::move(e));
  };
  // A failed write fails the replacement even when the producer goes on or reports success,
  // so a short file can never take the target's name.
  std::optional<Error> write_error;
  const AtomicPieceWriter write = [&](std::string_view piece) -> Status {
    if (write_error) return Fail(*write_error);
    auto s = WriteAll(h.get(), piece, tmp);
    if (!s) write_error = s.error();
    return s;
  };
  auto produced = produce(write);
  if (write_error) return fail(*write_error);
  if (!produced) return fail(produced.error());
  // Flushed before the rename, whatever opts.pending asks: *opts.pending stays empty here.
  if (opts.sync != AtomicWriteOptions::Sync::kNone && !::FlushFileBuffers(h.get())) return fail(WinPathError("sync", tmp, ::GetLastError()));
  // A close error must surface before the move, while the target still has its old contents.
  if (DWORD e = h.Close(); e != 0) return fail(WinPathError("close", tmp, e));
  if (!MoveOnto(WidePath(tmp), WidePath(path))) {
    return fail(internal::WinLinkError("rename", tmp, path, ::GetLastError()));
  }
  // The mode's owner-write bit maps onto the read-only attribute, as Chmod does.
  if ((opts.mode & 0200) == 0) (void)Chmod(path, opts.mode);
  if (opts.sweep_stale) SweepStaleTemps(dir);
  return {};
}

// No slots here: every durable write takes the plain path of WriteFileAtomic.
bool SlotsSupported() { return false; }
Status CreateSlot(const std::string& path) { return Fail(Error("create slot " + path + ": not supported")); }
bool WriteThroughSlot(const std::string&, std::string_view, const std::string&, PendingFlush*) { return false; }
bool EmptySlot(const std::string&, const std::function<std::string(std::string_view)>&) { return false; }

Status CreateExclusive(const std::string& path, std::string_view data) {
  // CREATE_NEW makes the existence check and the creation one step, so of two processes racing for
  // the name just one succeeds.
  auto st = WriteNew(path, data, CREATE_NEW);
  // A write that failed (a full disk) leaves no file behind; a file of someone else's is never
  // there, as the create itself fails then.
  if (!st && !st.error().Is(ErrExist)) (void)::DeleteFileW(WidePath(path).c_str());
  return st;
}

// Not atomic: CREATE_ALWAYS empties an existing file on opening, so a failure midway leaves it
// short. WriteFileAtomic keeps the old contents in that case.
Status WriteFile(const std::string& path, std::string_view data, int mode) {
  if (auto s = WriteNew(path, data, CREATE_ALWAYS); !s) return s;
  if ((mode & 0200) == 0) return Chmod(path, mode);
  return {};
}

Status AppendFile(const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA without general write access makes the system put each write at the current
  // end of the file, so no seek is needed. OPEN_ALWAYS creates the file if it is missing.
  return WriteNew(path, data, OPEN_ALWAYS, FILE_APPEND_DATA | SYNCHRONIZE);
}

Status Rename(const std::string& from, const std::string& to) {
  // Tried once, without the waiting that MoveOnto does. As MOVEFILE_COPY_ALLOWED is not set,
  // moving a file to another volume fails.
  if (!::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(internal::WinLinkError("rename", from, to, ::GetLastError()));
  }
  return {};
}

// Removes a file or an empty folder; something already gone counts as success. If both attempts
// fail, the error reported is the one from DeleteFileW, so a non-empty folder shows that code.
Status RemoveFile(const std::string& path) {
  std::wstring w = WidePath(path);
  if (::DeleteFileW(w.c_str())) return {};
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
  if (::RemoveDirectoryW(w.c_str())) return {};
  return Fail(WinPathError("remove", path, e));
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  // The error_code overload reports failure without throwing. Entries removed before an error stay
  // removed.
  std::filesystem::remove_all(std::filesystem::path(Widen(path)), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error("remove " + path + ": " + ec.message()));
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &d)) {
    return Fail(WinPathError("GetFileAttributesEx", path, ::GetLastError()));
  }
  FileInfo fi;
  fi.name = BaseName(path);
  fi.is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The low half is unsigned, so it cannot spill sign bits into the high half: high 1 and low 5
  // give 4294967301.
  fi.size = (int64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  fi.mod_time = FromFileTime(d.ftLastWriteTime);
  return fi;
}

// Any failure to read the attributes counts as absent, including a lack of access, so false does
// not prove that the name is free.
bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDir(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const std::string& path) {
  DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool IsSymlink(const std::string& path) {
  // The kind of reparse point is in the find data (a mount point or a cloud file is none).
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(WidePath(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  // dwReserved0 holds the reparse tag only when the reparse attribute is set, so the attribute is
  // tested first.
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

Result<std::vector<FileInfo>> ReadDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(WidePath(JoinPath(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // An existing but empty folder cannot happen ("." is always there); a missing one can.
    if (e == ERROR_FILE_NOT_FOUND) e = ERROR_PATH_NOT_FOUND;
    return Fail(WinPathError("open", path, e));
  }
  std::vector<FileInfo> out;
  do {
    std::wstring_view name(fd.cFileName);
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances.
    if (name == L"." || name == L"..") continue;
    FileInfo fi;
    fi.name = internal::Narrow(name);
    // A link or junction to a folder is listed as not a folder, which keeps a recursive walk from
    // following it out of the tree or into a loop. IsDir looks at the directory bit alone and says
    // true for the same entry.
    fi.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    fi.size = (int64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    fi.mod_time = FromFileTime(fd.ftLastWriteTime);
    out.push_back(std::move(fi));
  } while (::FindNextFileW(h, &fd));
  // Taken before FindClose can change it. ERROR_NO_MORE_FILES is the normal end; with any other
  // code the partial listing is discarded.
  DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return Fail(WinPathError("readdir", path, e));
  // The system's order depends on the file system; sorting by name makes it the same everywhere.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<FileInfo>> ReadDirMatching(const std::string& path, bool (*keep)(std::string_view name)) {
  // The listing gives every entry's information at once: only the filter is left to do.
  auto all = ReadDir(path);
  if (!all) return all;
  // Folders stay without asking keep. Links to folders have is_dir false here, so the filter does
  // apply to them.
  std::erase_if(*all, [keep](const FileInfo& e) { return !e.is_dir && !keep(e.name); });
  return all;
}

OpenFolder::~OpenFolder() { Close(); }

OpenFolder::OpenFolder(OpenFolder&& o) noexcept : path_(std::move(o.path_)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& o) noexcept {
  if (this != &o) path_ = std::move(o.path_);
  return *this;
}

void OpenFolder::Close() {}

// Only the path is held: the listing goes by it.
Result<OpenFolder> OpenFolderAt(const OpenFolder*, const std::string&, std::string path) {
  OpenFolder f;
  f.path_ = std::move(path);
  return f;
}

bool FolderUnchangedAt(const OpenFolder&, const std::string&, const FolderListing&) { return false; }

Status RelistFolder(OpenFolder& folder, bool (*keep)(std::string_view name), FolderListing& listing,
                    std::chrono::nanoseconds) {
  auto all = ReadDirMatching(folder.path_, keep);
  if (!all) return Fail(all.error());
  // Reset only after the listing succeeded: on failure the caller's old listing is untouched, and
  // on success no field of it survives beside the new entries.
  listing = FolderListing{};
  listing.entries = std::move(*all);
  return {};
}

// No notices here: every walk looks at its folders.
FolderChanges::FolderChanges(int) {}
FolderChanges::~FolderChanges() = default;
bool FolderChanges::Covers(const std::string&) const { return false; }
int FolderChanges::Watch(const std::string&) const { return -1; }
void FolderChanges::Drain(const std::function<void(int, bool)>&, const std::function<void()>&) const {}

Status Chmod(const std::string& path, int mode) {
  std::wstring w = WidePath(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(WinPathError("chmod", path, ::GetLastError()));
  // Only the read-only bit changes; the others are carried over. With attributes 0x21 (archive and
  // read-only), mode 0644 gives 0x20, and mode 0444 leaves 0x21, so no call is made. Group and
  // other write bits have no effect.
  DWORD want = (mode & 0200) != 0 ? (a & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
  if (want != a && !::SetFileAttributesW(w.c_str(), want)) return Fail(WinPathError("chmod", path, ::GetLastError()));
  return {};
}

Status SetModTime(const std::string& path, Time t) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder, so this works on
  // folders too. Asking only for attribute access avoids needing the right to write the contents.
  Handle h(Open(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h.ok()) return Fail(WinPathError("chtimes", path, ::GetLastError()));
  FILETIME ft = ToFileTime(t);
  // The null leaves the creation time alone; the access time is set to the same value as the
  // modification time.
  if (!::SetFileTime(h.get(), nullptr, &ft, &ft)) return Fail(WinPathError("chtimes", path, ::GetLastError()));
  return {};
}

}  // namespace tl::platform
