// Files and folders on POSIX, straight on the system calls so that every error keeps its errno
// text and path the way Go prints them ("open /x/y: no such file or directory").
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/sys_error_posix.h"

namespace tl::platform {

namespace {

using internal::PathError;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close's errno (0 on success); a failed close can mean lost data.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  if (!data.empty() && internal::DiskFullForTest()) return Fail(PathError("write", path, ENOSPC));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Writes data into a descriptor just opened for path, then closes it.
Status FinishWrite(Fd& fd, std::string_view data, const std::string& path) {
  if (auto st = WriteAll(fd.get(), data, path); !st) return st;
  if (int e = fd.Close(); e != 0) return Fail(PathError("close", path, e));
  return {};
}

Time ModTime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

FileInfo InfoFrom(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.size = int64_t(st.st_size);
  fi.mod_time = ModTime(st);
  return fi;
}

Status MkdirAllImpl(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first, then this one.
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAllImpl(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    int e = errno;
    // Another process may have made it in the meantime, or path names ".." and the like.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  // The umask may have taken bits away (harmless) or the mode may differ on odd file systems;
  // either way the folder ends up private to the user.
  if (::chmod(path.c_str(), kDirMode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

}  // namespace

namespace {

// Appends what the file holds from `offset` on (read from the current position for -1), at most
// max_bytes in all, until its end. The bytes go straight into out's storage: a read buffer on
// the stack lies below every frame the call has touched, a fresh page or two of stack for each
// file a short-lived process reads. `expect` is what the file held from there when it was
// opened (0: not known). That much and one byte more are asked for in one read: a regular file
// reads short only at its end, so a short count that reaches `expect` is the end, with no
// further read that returns nothing. A file that grew, or one of no known size, is read on 64
// KiB at a time until a read returns nothing.
Status appendRange(int fd, const std::string& path, int64_t offset, int64_t max_bytes, size_t expect, std::string& out) {
  constexpr size_t kPiece = 65536;
  int64_t pos = offset;
  int err = 0;
  const size_t start = out.size();
  while (int64_t(out.size() - start) < max_bytes) {
    const size_t got = out.size() - start;
    const size_t want = std::min(got < expect ? expect - got + 1 : kPiece, size_t(max_bytes - int64_t(got)));
    const size_t have = out.size();
    ssize_t n = 0;
    out.resize_and_overwrite(have + want, [&](char* p, size_t) {
      for (;;) {
        n = pos >= 0 ? ::pread(fd, p + have, want, off_t(pos)) : ::read(fd, p + have, want);
        if (n >= 0 || errno != EINTR) break;
      }
      if (n < 0) err = errno;
      return have + size_t(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return Fail(PathError("read", path, err));
    if (n == 0) break;
    if (pos >= 0) pos += n;
    if (size_t(n) < want && got + size_t(n) >= expect && expect > 0) break;
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(OpenRetry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st;
  size_t expect = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expect = size_t(st.st_size);
  if (auto read = appendRange(fd.get(), path, -1, INT64_MAX, expect, out); !read) return Fail(read.error());
  return out;
}

Result<std::string> ReadFileRange(const std::string& path, int64_t offset, int64_t max_bytes) {
  if (offset < 0) return Fail(PathError("seek", path, EINVAL));
  Fd fd(OpenRetry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  if (max_bytes <= 0) return out;
  struct stat st;
  size_t expect = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    int64_t avail = int64_t(st.st_size) - offset;
    if (avail <= 0) return out;
    expect = size_t(std::min(avail, max_bytes));
  }
  if (auto read = appendRange(fd.get(), path, offset, max_bytes, expect, out); !read) return Fail(read.error());
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes) {
  return ReadRegularFileRange(path, 0, max_bytes);
}

namespace {

// Opens `path` for reading when it is a regular file (a FIFO or device is never waited on:
// it counts as missing): the descriptor, and the file's size in `size`.
Result<int> OpenRegular(const std::string& path, int64_t offset, int64_t& size) {
  if (offset < 0) return Fail(PathError("seek", path, EINVAL));
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file", &ErrNotExist));
  size = int64_t(st.st_size);
  return fd.release();
}

}  // namespace

Result<std::string> ReadRegularFileRange(const std::string& path, int64_t offset, int64_t max_bytes) {
  int64_t size = 0;
  auto opened = OpenRegular(path, offset, size);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  std::string out;
  int64_t avail = size - offset;
  if (max_bytes <= 0 || avail <= 0) return out;
  if (auto read = appendRange(fd.get(), path, offset, max_bytes, size_t(std::min(avail, max_bytes)), out); !read) {
    return Fail(read.error());
  }
  return out;
}

Result<RegularFileReader> RegularFileReader::Open(const std::string& path, int64_t offset) {
  int64_t size = 0;
  auto opened = OpenRegular(path, offset, size);
  if (!opened) return Fail(opened.error());
  return RegularFileReader(path, *opened, offset, size);
}

void RegularFileReader::Close() {
  if (handle_ >= 0) ::close(int(handle_));
  handle_ = -1;
}

Result<size_t> RegularFileReader::Read(char* buf, size_t cap) {
  if (ended_) return size_t{0};
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::pread(int(handle_), buf + got, cap - got, off_t(pos_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    got += size_t(n);
    pos_ += n;
    // A regular file reads short only at its end: a short read that reached the size seen at
    // the open is taken as the end, where asking again would only return nothing (twice per
    // file: once here and once for the caller's next block). A file that grew meanwhile reads
    // whole blocks past that size and goes on to its new end.
    if (got < cap && size_ >= 0 && pos_ >= size_) {
      ended_ = true;
      break;
    }
  }
  return got;
}

Status MkdirAll(const std::string& path) {
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  return MkdirAllImpl(CleanPath(path));
}

namespace {

// fdatasync (or, with `all`, fsync) of `fd`, again when a signal cut it short; 0 or -1 with errno.
int FlushData(int fd, bool all = false) {
  int rc;
  do {
    rc = all ? ::fsync(fd) : ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The slots written through whose cut and rename still follow their flush, by descriptor.
// `on_disk` once the holder's flush has put the data on disk; `handed` once a detached copy
// (RunDetached) holds the slot too and gives the file its name there, so the holder only lets
// go of it. A copy that finds the data not yet on disk flushes it itself first.
struct PendingMove {
  std::atomic<int> fd{-1};  // -2 while being filled in
  std::string from, to;
  off_t length = 0;
  std::atomic<bool> on_disk{false}, handed{false};
};
PendingMove pending_moves[internal::kMaxPendingFlushes];

bool RegisterPendingMove(int fd, const std::string& from, const std::string& to, off_t length) {
  for (auto& m : pending_moves) {
    int empty = -1;
    if (!m.fd.compare_exchange_strong(empty, -2)) continue;
    m.from = from;
    m.to = to;
    m.length = length;
    m.on_disk.store(false);
    m.handed.store(false);
    m.fd.store(fd);
    return true;
  }
  return false;
}

PendingMove* FindPendingMove(int fd) {
  for (auto& m : pending_moves) {
    if (m.fd.load() == fd) return &m;
  }
  return nullptr;
}

void MoveSlot(const PendingMove& m) {
  (void)::ftruncate(m.fd.load(), m.length);
  // A failed rename leaves the record in the slot, which EmptySlot moves later.
  (void)::rename(m.from.c_str(), m.to.c_str());
}

}  // namespace

namespace internal {

size_t PendingMoveHandles(int* out, size_t max) {
  size_t n = 0;
  for (auto& m : pending_moves) {
    if (const int fd = m.fd.load(); fd >= 0 && !m.handed.load() && n < max) out[n++] = fd;
  }
  return n;
}

bool IsPendingMove(intptr_t handle) { return handle >= 0 && FindPendingMove(int(handle)) != nullptr; }

void HandOverPendingMoves() {
  for (auto& m : pending_moves) {
    if (m.fd.load() >= 0) m.handed.store(true);
  }
}

void RunPendingMoves() {
  for (auto& m : pending_moves) {
    const int fd = m.fd.load();
    if (fd < 0 || m.handed.load()) continue;
    // The name never comes before the data: what the holder has not flushed yet is flushed here.
    if (!m.on_disk.load()) (void)FlushData(fd);
    MoveSlot(m);
    (void)::close(fd);
    m.fd.store(-1);
  }
}

}  // namespace internal

Status PendingFlush::Finish(bool name) {
  if (handle_ < 0) return {};
  const int fd = int(handle_);
  PendingMove* m = FindPendingMove(fd);
  int sync_errno = 0;
  if (m == nullptr || !m->on_disk.load()) {
    internal::UnregisterPendingFlush(handle_);
    const int rc = FlushData(fd);
    // Taken before the slot's move, whose calls may set errno themselves.
    sync_errno = rc != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
    // A failed flush still names the file (a later upload finds it there, as with any queued
    // file); a copy made later flushes it once more before naming it.
    if (m != nullptr && rc == 0) m->on_disk.store(true);
  }
  if (m != nullptr) {
    // Left for its name: a copy made next names it at its start, else a later Wait() here.
    if (!name) {
      if (sync_errno != 0) return Fail(PathError("sync", path_, sync_errno));
      return {};
    }
    // Named only now: the queue never shows a file whose record may still be blanks on disk.
    if (!m->handed.load()) MoveSlot(*m);
    m->fd.store(-1);
  }
  handle_ = -1;
  // The file is in place: a failed flush or close is the caller's error, the record stays.
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (sync_errno != 0) return Fail(PathError("sync", path_, sync_errno));
  if (close_errno != 0) return Fail(PathError("close", path_, close_errno));
  return {};
}

// What a killed or failed writer left would otherwise hold disk space for good; a large folder
// (the queue) costs one read of its names.
void SweepStaleTemps(const std::string& dir) {
  int raw = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (raw < 0) return;
  DIR* d = ::fdopendir(raw);
  if (d == nullptr) {
    ::close(raw);
    return;
  }
  const Time cutoff = Now() - kStaleTempAge;
  while (struct dirent* ent = ::readdir(d)) {
    if (!IsAtomicTempName(ent->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ModTime(st) < cutoff) (void)::unlinkat(::dirfd(d), ent->d_name, 0);
  }
  ::closedir(d);
}

namespace {

// Files whose removal waits until the caller has answered (DeferRemoval). Filled in before a
// detached copy exists, so the copy finds them as the caller left them; after the copy the
// caller only marks them handed over, writing one word.
struct DeferredRemoval {
  std::string path;
  bool used = false;
};
DeferredRemoval deferred_removals[2];
bool deferred_handed = false;

bool DeferRemoval(const std::string& path) {
  if (deferred_handed) {
    // What was handed over is the copy's to remove.
    for (auto& d : deferred_removals) d.used = false;
    deferred_handed = false;
  }
  for (auto& d : deferred_removals) {
    if (d.used) continue;
    d.path = path;
    d.used = true;
    return true;
  }
  return false;
}

void RemoveDeferred() {
  if (deferred_handed) return;
  for (auto& d : deferred_removals) {
    if (!d.used) continue;
    (void)::unlink(d.path.c_str());
    d.used = false;
  }
}

}  // namespace

void RemoveDeferredFiles() { RemoveDeferred(); }

namespace internal {

void HandOverDeferredRemovals() { deferred_handed = true; }
void RunDeferredRemovals() { RemoveDeferred(); }

}  // namespace internal

namespace {

// Gives an open file the mode asked for, which the umask may have narrowed at its creation (or
// an existing file may not have). fstat reads the inode in memory; the change itself, a
// journaled write on most file systems, is made only when the mode differs.
Status EnsureMode(int fd, mode_t mode, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == (mode & 07777)) return {};
  if (::fchmod(fd, mode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

// Puts the finished temporary file `tmp` at `path` for a write that asked for no flush; 0 or the
// errno of the failed rename. Over an existing file, ext4 flushes a renamed file's data before a
// rename that replaces another one (so that a crash finds the old record or the new one, not an
// empty one): a wait of a millisecond or more that such a write was never meant to pay. The
// files swapped instead (the old one then goes under the temporary name) keep the same atomic
// replacement for readers without that flush. Where swapping is not supported, or the target
// is no regular file, it is a plain rename.
//
// With `defer_old`, the old file swapped out under the temporary name is left to
// RemoveDeferredFiles (or the next detached copy) rather than removed here.
int SwapOnto(const std::string& tmp, const std::string& path, bool defer_old = false) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      if (!defer_old || !DeferRemoval(tmp)) (void)::unlink(tmp.c_str());
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return errno;
  }
#endif
  return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// A new temporary file beside `path`, its name in `tmp`; -1 with errno set when none could be
// made. A clash of 64 random bits is not expected: the retry only keeps it from being an error.
int OpenFreshTemp(const std::string& path, mode_t mode, std::string& tmp) {
  int raw = -1;
  for (int attempt = 0; attempt < 3 && raw < 0; ++attempt) {
    tmp = internal::AtomicTempPath(path);
    raw = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (raw < 0 && errno != EEXIST) break;
  }
  return raw;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  return WriteFileAtomicFrom(path, [&](const AtomicPieceWriter& write) { return write(data); }, opts);
}

Status WriteFileAtomicFrom(const std::string& path, const std::function<Status(const AtomicPieceWriter& write)>& produce,
                           const AtomicWriteOptions& opts) {
  const std::string dir = DirName(path);
  if (opts.make_folder) {
    if (auto s = MkdirAll(dir); !s) return s;
  }
  const mode_t mode = mode_t(opts.mode);
  std::string tmp;
  const int raw = OpenFreshTemp(path, mode, tmp);
  if (raw < 0) return Fail(PathError("open", tmp, errno));
  Fd fd(raw);
  auto fail = [&](Error e) {
    if (fd.get() >= 0) (void)fd.Close();
    (void)::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask can only narrow the mode: set it outright, before the file has a public name.
  if (auto s = EnsureMode(fd.get(), mode, tmp); !s) return fail(s.error());
  // A failed write fails the replacement even when the producer goes on or reports success,
  // so a short file can never take the target's name.
  std::optional<Error> write_error;
  const AtomicPieceWriter write = [&](std::string_view piece) -> Status {
    if (write_error) return Fail(*write_error);
    auto s = WriteAll(fd.get(), piece, tmp);
    if (!s) write_error = s.error();
    return s;
  };
  auto produced = produce(write);
  if (write_error) return fail(*write_error);
  if (!produced) return fail(produced.error());
  auto sync = [&]() -> Status {
    const int rc = FlushData(fd.get());
    if (rc != 0 && errno != EINVAL && errno != EROFS) return Fail(PathError("sync", tmp, errno));
    return {};
  };
  using Sync = AtomicWriteOptions::Sync;
  const bool leave_flush = opts.sync == Sync::kAfterRename && opts.pending != nullptr;
#if defined(__linux__)
  // The disk starts writing the data now; the flush that is waited for later then mostly
  // commits the name, and whatever the caller does in between overlaps the write.
  if (leave_flush) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  // On disk before the rename: a crash right after it must not leave an empty record.
  if (opts.sync == Sync::kBeforeRename) {
    if (auto st = sync(); !st) return fail(st.error());
  }
  if (opts.sync != Sync::kAfterRename) {
    if (int e = fd.Close(); e != 0) return fail(PathError("close", tmp, e));
  }
  if (opts.sync == Sync::kNone) {
    if (auto swapped = SwapOnto(tmp, path); swapped != 0) return fail(internal::LinkError("rename", tmp, path, swapped));
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(internal::LinkError("rename", tmp, path, errno));
  }
  if (leave_flush) {
    *opts.pending = internal::PendingFlushMaker::Make(fd.release(), path);
  } else if (opts.sync == Sync::kAfterRename) {
    // The file is in place: a failed flush or close is the caller's error, the record stays.
    auto st = sync();
    int e = fd.Close();
    if (!st) return st;
    if (e != 0) return Fail(PathError("close", path, e));
  }
  if (opts.sweep_stale) SweepStaleTemps(dir);
  return {};
}

Result<StagedReplace> StageReplace(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  if (opts.make_folder) {
    if (auto s = MkdirAll(DirName(path)); !s) return Fail(s.error());
  }
  const mode_t mode = mode_t(opts.mode);
  std::string tmp;
  const int raw = OpenFreshTemp(path, mode, tmp);
  if (raw < 0) return Fail(PathError("open", tmp, errno));
  Fd fd(raw);
  Status st = EnsureMode(fd.get(), mode, tmp);
  if (st) st = WriteAll(fd.get(), data, tmp);
  if (st) {
    if (int e = fd.Close(); e != 0) st = Fail(PathError("close", tmp, e));
  }
  if (!st) {
    (void)fd.Close();
    (void)::unlink(tmp.c_str());
    return Fail(st.error());
  }
  StagedReplace staged;
  staged.path_ = path;
  staged.tmp_ = std::move(tmp);
  return staged;
}

Status StagedReplace::Commit(bool defer_old) {
  if (tmp_.empty()) return {};
  const std::string tmp = std::exchange(tmp_, {});
  if (int e = SwapOnto(tmp, path_, defer_old); e != 0) {
    (void)::unlink(tmp.c_str());
    return Fail(internal::LinkError("rename", tmp, path_, e));
  }
  return {};
}

namespace {

// Creates the file in place and writes it; a failed write removes the file again.
Status CreateExclusiveInPlace(const std::string& path, std::string_view data) {
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kFileMode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  Status st = EnsureMode(fd.get(), kFileMode, path);
  if (st) st = FinishWrite(fd, data, path);
  if (!st) {
    (void)fd.Close();
    (void)::unlink(path.c_str());
  }
  return st;
}

}  // namespace

Status CreateExclusive(const std::string& path, std::string_view data) { return CreateExclusiveInPlace(path, data); }

namespace {

constexpr char kSlotBlank = ' ';

bool AllBlank(const char* p, size_t n) {
  static const std::string blanks(size_t(kSlotSize), kSlotBlank);
  while (n > 0) {
    const size_t k = std::min(n, blanks.size());
    if (std::memcmp(p, blanks.data(), k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

// Reads the whole open slot of `size` bytes into `buf`; false on a short or failed read.
bool ReadSlot(int fd, std::string& buf, size_t size) {
  buf.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf.data() + got, size - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Opens the slot at `path` and takes its lock without waiting; -1 when it is missing, held by
// another process or not a regular file.
int OpenHeldSlot(const std::string& path, struct stat& st) {
  int fd = OpenRetry(path.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool SlotsSupported() { return true; }

Status CreateSlot(const std::string& path) {
  Fd fd(OpenRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  // Held while it is written: a writer that opens it meanwhile finds it held or short, and
  // takes another.
  (void)::flock(fd.get(), LOCK_EX);
  auto fail = [&](Error e) {
    (void)::unlink(path.c_str());
    return Fail(std::move(e));
  };
  if (auto st = EnsureMode(fd.get(), kFileMode, path); !st) return fail(st.error());
  // Written for real, not allocated: blocks a file system only reserves would be converted on
  // the first write over them, a metadata change that the writer's flush would have to commit.
  if (auto st = WriteAll(fd.get(), std::string(size_t(kSlotSize), kSlotBlank), path); !st) return fail(st.error());
  // The size, the blocks and the name reach the disk here, long before a writer needs them.
  if (FlushData(fd.get(), /*all=*/true) != 0 && errno != EINVAL && errno != EROFS) {
    return fail(PathError("sync", path, errno));
  }
  return {};
}

bool WriteThroughSlot(const std::string& slot, std::string_view data, const std::string& path, PendingFlush* pending) {
  if (data.empty() || int64_t(data.size()) > kSlotSize || internal::DiskFullForTest()) return false;
  struct stat st;
  Fd fd(OpenHeldSlot(slot, st));
  if (fd.get() < 0) return false;
  // Only a whole blank slot is written over: anything else may hold another writer's record.
  if (st.st_size != kSlotSize || st.st_nlink != 1) return false;
  std::string buf;
  if (!ReadSlot(fd.get(), buf, size_t(kSlotSize)) || !AllBlank(buf.data(), buf.size())) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Blank again what went in, so the slot stays usable; if even that fails, it is left
      // as it is, for EmptySlot to set aside.
      if (done > 0 && ::pwrite(fd.get(), buf.data(), done, 0) == ssize_t(done)) (void)FlushData(fd.get());
      return false;
    }
    done += size_t(n);
  }
  // The one flush waited for: the blocks and the size are the slot's already, so it writes
  // the data and nothing else. A failed flush still puts the record in place, where a later
  // upload finds it, as a failed flush of any queued file does. Left pending, its write-back
  // starts now and the cut and the rename wait for it (see PendingFlush::Wait).
  if (pending != nullptr && RegisterPendingMove(fd.get(), slot, path, off_t(data.size()))) {
#if defined(__linux__)
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    *pending = internal::PendingFlushMaker::Make(fd.release(), path);
    return true;
  }
  (void)FlushData(fd.get());
  (void)::ftruncate(fd.get(), off_t(data.size()));
  // A failed rename leaves the record in the slot, which EmptySlot moves later.
  (void)::rename(slot.c_str(), path.c_str());
  return true;
}

bool EmptySlot(const std::string& slot, const std::function<std::string(std::string_view data)>& place) {
  struct stat st;
  Fd fd(OpenHeldSlot(slot, st));
  if (fd.get() < 0) return false;
  // A writer may have renamed it away between our open and our lock: act only on the file
  // that still has the slot's name.
  struct stat named;
  if (::lstat(slot.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) return false;
  if (st.st_size > 4 * kSlotSize) return false;  // nothing a writer makes: left for a look
  std::string buf;
  if (!ReadSlot(fd.get(), buf, size_t(st.st_size))) return false;
  size_t len = buf.size();
  while (len > 0 && (buf[len - 1] == kSlotBlank || buf[len - 1] == '\n' || buf[len - 1] == '\t' || buf[len - 1] == '\r')) --len;
  if (len == 0) {
    if (st.st_size == kSlotSize) return false;
    return ::unlink(slot.c_str()) == 0;
  }
  const std::string to = place(std::string_view(buf.data(), len));
  if (to.empty()) return false;
  // A writer killed before its flush left the data only in memory.
  (void)FlushData(fd.get());
  if (::ftruncate(fd.get(), off_t(len)) != 0) return false;
  return ::rename(slot.c_str(), to.c_str()) == 0;
}


Status WriteFile(const std::string& path, std::string_view data, int mode) {
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode_t(mode)));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (auto st = EnsureMode(fd.get(), mode_t(mode), path); !st) return st;
  return FinishWrite(fd, data, path);
}

Status AppendFile(const std::string& path, std::string_view data) {
  // Create it private when it is new; an existing file keeps its mode.
  bool created = true;
  int raw = OpenRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, kFileMode);
  if (raw < 0 && errno == EEXIST) {
    created = false;
    raw = OpenRetry(path.c_str(), O_WRONLY | O_APPEND);
  }
  Fd fd(raw);
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (created) {
    if (auto st = EnsureMode(fd.get(), kFileMode, path); !st) return st;
  }
  return FinishWrite(fd, data, path);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(internal::LinkError("rename", from, to, errno));
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  // As Go's os.Remove: an empty folder goes too.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return Fail(PathError("remove", path, e));
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec && ec.value() != ENOENT) return Fail(PathError("remove", path, ec.value()));
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoFrom(BaseName(path), st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// The entries of the listing stream `d` from where it stands (it is left open).
Result<std::vector<FileInfo>> ListStream(DIR* d, const std::string& path, bool (*keep)(std::string_view name)) {
  std::vector<FileInfo> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (keep != nullptr) {
      // The entry's type from the listing itself; unknown types and links are looked up.
      if (ent->d_type == DT_DIR) {
        FileInfo fi;
        fi.name = std::string(name);
        fi.is_dir = true;
        out.push_back(std::move(fi));
        continue;
      }
      if (ent->d_type != DT_UNKNOWN && !keep(name)) continue;
    }
    struct stat st;
    // As Go's DirEntry: a symbolic link is described as itself, not as what it points at.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed between listing and looking
      return Fail(PathError("lstat", JoinPath(path, name), errno));
    }
    if (keep != nullptr && !S_ISDIR(st.st_mode) && !keep(name)) continue;
    out.push_back(InfoFrom(std::string(name), st));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<FileInfo>> ListDir(const std::string& path, bool (*keep)(std::string_view name)) {
  int raw = OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (raw < 0) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(raw);
  if (d == nullptr) {
    int e = errno;
    ::close(raw);
    return Fail(PathError("open", path, e));
  }
  auto out = ListStream(d, path, keep);
  ::closedir(d);
  return out;
}

Time ChangeTime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
}

// The folder `st` describes has the kept listing's identity and times.
bool SameFolder(const FolderListing& kept, const struct stat& st) {
  return S_ISDIR(st.st_mode) && kept.device == uint64_t(st.st_dev) && kept.inode == uint64_t(st.st_ino) &&
         kept.mod_time == ModTime(st) && kept.change_time == ChangeTime(st);
}

}  // namespace

OpenFolder::~OpenFolder() { Close(); }

OpenFolder::OpenFolder(OpenFolder&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), dir_(std::exchange(o.dir_, nullptr)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& o) noexcept {
  if (this != &o) {
    Close();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    dir_ = std::exchange(o.dir_, nullptr);
  }
  return *this;
}

void OpenFolder::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));  // closes the descriptor too
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  dir_ = nullptr;
  fd_ = -1;
}

Result<OpenFolder> OpenFolderAt(const OpenFolder* base, const std::string& relative, std::string path) {
  int fd;
  do {
    fd = base != nullptr ? ::openat(base->fd_, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  OpenFolder f;
  f.path_ = std::move(path);
  f.fd_ = fd;
  return f;
}

bool FolderUnchangedAt(const OpenFolder& base, const std::string& relative, const FolderListing& kept) {
  struct stat st;
  return kept.reusable && ::fstatat(base.fd_, relative.c_str(), &st, 0) == 0 && SameFolder(kept, st);
}

Status RelistFolder(OpenFolder& folder, bool (*keep)(std::string_view name), FolderListing& listing,
                    std::chrono::nanoseconds settle) {
  // The clock is read before the folder: a change after this moment is a later tick.
  const Time now = Time(std::chrono::system_clock::now().time_since_epoch());
  struct stat dst;
  if (::fstat(folder.fd_, &dst) != 0) return Fail(PathError("stat", folder.path_, errno));
  const bool sameTimes = listing.reusable && SameFolder(listing, dst);
  if (sameTimes) {
    bool same = true;
    for (auto& e : listing.entries) {
      if (e.is_dir) continue;
      struct stat st;
      // A name that is gone or became a folder: the folder did change after all.
      if (::fstatat(folder.fd_, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
        same = false;
        break;
      }
      e.size = int64_t(st.st_size);
      e.mod_time = ModTime(st);
    }
    if (same) {
      listing.names_kept = true;
      return {};
    }
  }
  FolderListing out;
  out.device = uint64_t(dst.st_dev);
  out.inode = uint64_t(dst.st_ino);
  out.mod_time = ModTime(dst);
  out.change_time = ChangeTime(dst);
  // The change time moves with the modification time and cannot be set back by a program. A
  // folder that changed without moving its times is not told apart by them: never kept.
  out.reusable = !sameTimes && now - std::max(out.mod_time, out.change_time) >= settle;
  auto* d = static_cast<DIR*>(folder.dir_);
  if (d != nullptr) {
    ::rewinddir(d);
  } else {
    d = ::fdopendir(folder.fd_);
    if (d == nullptr) return Fail(PathError("open", folder.path_, errno));
    folder.dir_ = d;
  }
  auto entries = ListStream(d, folder.path_, keep);
  if (!entries) return Fail(entries.error());
  out.entries = std::move(*entries);
  listing = std::move(out);
  return {};
}

#ifdef __linux__
namespace {

// What a watched folder tells of: its entries added, removed, renamed, written to, truncated or
// given new times, and its own removal or move.
constexpr uint32_t kFolderChangeMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// File systems every change of which is made through this machine's own kernel, so that its
// notices are complete. Network and user-space file systems (NFS, SMB, FUSE, 9p, virtiofs) are
// left out: a change made by another client or the host is never told.
bool LocalFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
    case 0xCA451A4EUL:  // bcachefs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
      return true;
    default:
      return false;
  }
}

}  // namespace

FolderChanges::FolderChanges(int most_watches) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (most_watches > 0) {
    limit_ = most_watches;
    return;
  }
  long most = 8192;  // the system's old default
  if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    if (std::fscanf(f, "%ld", &most) != 1) most = 8192;
    std::fclose(f);
  }
  limit_ = static_cast<int>(std::clamp<long>(most / 4, 0, 65536));
}

FolderChanges::~FolderChanges() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderChanges::Covers(const std::string& path) const {
  struct statfs fs;
  return fd_ >= 0 && ::statfs(path.c_str(), &fs) == 0 && LocalFileSystem(static_cast<long>(fs.f_type));
}

int FolderChanges::Watch(const std::string& path) const {
  if (fd_ < 0) return -1;
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kFolderChangeMask);
  if (wd < 0) return -1;
  int seen = highest_.load(std::memory_order_relaxed);
  if (wd > seen) {
    // The watches held: those made (the highest number) less those that ended. By the highest
    // number alone, a desktop that runs for weeks while session folders come and go would reach
    // the limit holding few watches.
    if (wd - ended_.load(std::memory_order_relaxed) > limit_) {
      ::inotify_rm_watch(fd_, wd);  // its end is told, and counted, like any other
      return -1;
    }
    while (wd > seen && !highest_.compare_exchange_weak(seen, wd, std::memory_order_relaxed)) {
    }
  }
  return wd;
}

void FolderChanges::Drain(const std::function<void(int watch, bool gone)>& changed,
                          const std::function<void()>& lost) const {
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: nothing more is told. Any other failure: what was told cannot be known.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) lost();
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        lost();
        continue;
      }
      if (ev->wd < 0) continue;
      if ((ev->mask & IN_IGNORED) != 0) ended_.fetch_add(1, std::memory_order_relaxed);
      changed(ev->wd, (ev->mask & (IN_IGNORED | IN_UNMOUNT)) != 0);
    }
  }
}
#else
FolderChanges::FolderChanges() = default;
FolderChanges::~FolderChanges() = default;
bool FolderChanges::Covers(const std::string&) const { return false; }
int FolderChanges::Watch(const std::string&) const { return -1; }
void FolderChanges::Drain(const std::function<void(int, bool)>&, const std::function<void()>&) const {}
#endif

Result<std::vector<FileInfo>> ReadDir(const std::string& path) { return ListDir(path, nullptr); }

Result<std::vector<FileInfo>> ReadDirMatching(const std::string& path, bool (*keep)(std::string_view name)) {
  return ListDir(path, keep);
}

Status Chmod(const std::string& path, int mode) {
  if (::chmod(path.c_str(), mode_t(mode)) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

Status SetModTime(const std::string& path, Time t) {
  auto ns = t.time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = time_t(ns / 1'000'000'000);
  ts[0].tv_nsec = long(ns % 1'000'000'000);
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_nsec += 1'000'000'000;
    ts[0].tv_sec -= 1;
  }
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Fail(PathError("chtimes", path, errno));
  return {};
}

}  // namespace tl::platform
