// Files and folders. Everything the program stores is private to the user: folders 0700,
// files 0600, enforced whatever the umask.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tl::platform {

inline constexpr ErrorCode ErrNotExist{"file does not exist"};
inline constexpr ErrorCode ErrExist{"file already exists"};

// Reads a whole file. A missing file gives an error that Is(ErrNotExist).
Result<std::string> ReadFile(const std::string& path);
// Reads at most max_bytes from offset; returns what was read.
Result<std::string> ReadFileRange(const std::string& path, int64_t offset, int64_t max_bytes);
// Reading what a workspace or an agent's folder holds, which may be anything (a FIFO named
// package.json, a transcript path of /dev/zero): the file is opened without blocking, so a FIFO
// or a device opens at once, and is read only when the opened descriptor is a regular file (a
// swap of the path between a check and the open cannot fool it), at most max_bytes from
// offset. Anything that is not a regular file counts as absent: the error Is(ErrNotExist), as
// for a missing file ("open <path>: not a regular file").
inline constexpr int64_t kSmallFileCap = int64_t(1) << 20;
Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes = kSmallFileCap);
Result<std::string> ReadRegularFileRange(const std::string& path, int64_t offset, int64_t max_bytes);
// Creates the folder and its parents with mode 0700.
Status MkdirAll(const std::string& path);
namespace internal {
struct PendingFlushMaker;
}  // namespace internal

// A file put in place whose flush to disk was started and is still to be waited for (see
// AtomicWriteOptions::pending). Its data is on disk only once Wait() has returned success; the
// destructor waits for a holder that did not. Empty where the write flushed by itself (a write
// that asked for nothing to be left, or a system whose rename waits for the flush).
class PendingFlush {
 public:
  PendingFlush() = default;
  PendingFlush(PendingFlush&& other) noexcept;
  PendingFlush& operator=(PendingFlush&& other) noexcept;
  PendingFlush(const PendingFlush&) = delete;
  PendingFlush& operator=(const PendingFlush&) = delete;
  ~PendingFlush();

  bool Active() const { return handle_ >= 0; }
  const std::string& Path() const { return path_; }
  // Waits for the data on disk. A plain file (named already) is let go; a slot's file stays
  // held for its name, which the next detached copy of this process (RunDetached) gives it at
  // its start, or else Wait() or the destructor here. Once done (or on an empty one) it
  // returns success at once.
  Status WaitOnDisk() { return Finish(false); }
  // WaitOnDisk(), then gives a slot's file its name, unless a detached copy took that over
  // (it names the file a moment later; one killed first leaves the record in its slot, for the
  // next upload to move). The file is let go either way.
  Status Wait() { return Finish(true); }

 private:
  friend struct internal::PendingFlushMaker;
  Status Finish(bool name);
  intptr_t handle_ = -1;
  std::string path_;
};

struct AtomicWriteOptions {
  int mode = 0600;           // the final file's mode, set on the temporary file before the rename
  bool make_folder = true;   // false: a missing folder fails (Is(ErrNotExist)) and is not created
  // When the data is flushed to disk:
  //  - kBeforeRename: before the rename, so a crash at any point leaves the old record or the
  //    new one, never an empty one;
  //  - kAfterRename: after it, through the same descriptor, which on Linux's file systems puts
  //    the data and the new name on disk with one flush; a crash before that flush can leave
  //    the new name on an empty or partial file (Windows flushes before its rename);
  //  - kNone: not at all, and nothing waits for the disk on its behalf; for a record that may
  //    fall back to its earlier version after a crash of the machine (or read empty, or be
  //    missing).
  enum class Sync { kBeforeRename, kAfterRename, kNone };
  Sync sync = Sync::kBeforeRename;
  // false: the folder's stale temporary files are left to a later SweepStaleTemps, for writers
  // someone waits on (the hook) whose folders another process sweeps.
  bool sweep_stale = true;
  // With kAfterRename: when set, the flush is started but not waited for; the write returns
  // once the file has its name, and *pending holds it until Wait(). The caller's own work
  // overlaps the disk's, and whatever promise the flush makes waits for Wait().
  PendingFlush* pending = nullptr;
};
// A whole-file replacement written ahead and put in place later: the data goes to the hidden
// temporary file as WriteFileAtomic writes it without a flush (Sync::kNone; opts' mode and
// make_folder apply), and only Commit() gives it the path's name, so a writer can have the
// bytes ready while it waits for something that must reach the disk first. One destroyed
// without a Commit() removes its temporary file. An empty one (default-made) commits nothing.
class StagedReplace {
 public:
  StagedReplace() = default;
  StagedReplace(StagedReplace&& other) noexcept;
  StagedReplace& operator=(StagedReplace&& other) noexcept;
  StagedReplace(const StagedReplace&) = delete;
  StagedReplace& operator=(const StagedReplace&) = delete;
  ~StagedReplace();

  // Puts the file at its path (the old one is replaced as by WriteFileAtomic); done once.
  // With `defer_old`, where the old file is swapped out rather than replaced, its removal (a
  // hidden temporary file, which SweepStaleTemps would also take) waits for
  // RemoveDeferredFiles or the next detached copy of this process (RunDetached), so that a
  // caller someone waits on answers first.
  Status Commit(bool defer_old = false);

 private:
  friend Result<StagedReplace> StageReplace(const std::string& path, std::string_view data, const AtomicWriteOptions& opts);
  std::string path_, tmp_;
  std::string data_;  // where the system stages nothing ahead, the bytes Commit writes
  int mode_ = 0600;
};

// The one way every file of the data home is replaced whole. The data goes to a temporary file
// in the same folder with a unique random name (".<name>.<16 hex>.tmp", hidden, so no listing
// sees it), created exclusively with the final mode, written, flushed to disk and renamed over
// path. Two writers at once each write their own temporary file, so a reader sees one complete
// record, never a mix; the last rename wins. On any failure the temporary file is removed.
// Temporary files of this kind older than kStaleTempAge in the folder (left by a writer that
// was killed) are removed afterwards, unless sweep_stale is false.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});
// The same replacement with the contents handed over in pieces, so a large file (an executable
// copied to its stable place) never has to be held in memory whole. `produce` is called once
// with a writer and passes it each piece in order. An error of the writer, or any error
// `produce` returns (a failed read of the source), fails the replacement the way a failed
// write does: the target stays as it was, the temporary file is removed, and the writer's error
// is the one returned. The guarantees are WriteFileAtomic's, which is the one-piece case.
using AtomicPieceWriter = std::function<Status(std::string_view piece)>;
Status WriteFileAtomicFrom(const std::string& path, const std::function<Status(const AtomicPieceWriter& write)>& produce,
                           const AtomicWriteOptions& opts = {});
// Removes what a StagedReplace::Commit(true) left, unless a detached copy (RunDetached) made
// since took that over (it removes them at its start). For a single-threaded caller.
void RemoveDeferredFiles();
// Stages a replacement of `path` by `data` (see StagedReplace).
Result<StagedReplace> StageReplace(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});
inline constexpr std::chrono::minutes kStaleTempAge{5};
// Removes WriteFileAtomic's temporary files in `dir` older than kStaleTempAge; a folder that
// cannot be read is left alone. Only names of that form are looked at.
void SweepStaleTemps(const std::string& dir);
// Slots: files written whole with blanks and flushed to disk ahead of need, so that a small
// record written over a slot's start and flushed is on disk without any change of the file
// system's metadata (no new file, name, size or block to commit), which is what makes a flush
// slow. A slot is taken under a system lock on its open file, so two writers never share one,
// and only while it is still whole and blank. Where this gains nothing (Windows, whose
// renames and creations cost the same either way) there are no slots: SlotsSupported() is
// false, CreateSlot makes none and WriteThroughSlot always answers "not written".
// One block of the usual file systems: cutting a slot to its record's length then frees no
// block, which would cost a few times the rename.
inline constexpr int64_t kSlotSize = 4 << 10;
bool SlotsSupported();
// Creates a blank slot of kSlotSize bytes at `path` and flushes it to disk; a file already
// there Is(ErrExist). The folder must exist.
Status CreateSlot(const std::string& path);
// Takes the slot at `slot` when no one else holds it and it is whole and blank, writes `data`
// over its start and flushes that to disk: the data is on disk when this returns true. It
// then cuts the file to the data's length and renames it to `path` (0600), neither waited for
// on disk: a crash leaves the data either at `path` or in the slot, followed by blanks, for
// EmptySlot to move. False: nothing of the slot was changed (missing, held, not blank, data
// longer than a slot, or no slots here); the caller writes another way.
// With `pending`, the flush is only started and left to pending->Wait(), which then cuts and
// renames the file (or leaves that to a detached copy, see PendingFlush). No file system orders this data before later changes of other files: a
// write that must not reach the disk before it waits first.
bool WriteThroughSlot(const std::string& slot, std::string_view data, const std::string& path,
                      PendingFlush* pending = nullptr);
// Looks at the slot at `slot` when no one holds it: a slot that holds data (what a writer
// stopped before its rename left) has `place` called with that data, trailing blanks removed;
// the data is flushed to disk, cut to its length and renamed to the path `place` returns. A
// blank slot of the wrong size (a creation that was cut short) is removed. A whole blank slot
// and a slot held by a writer are left alone. True when the slot was moved or removed.
bool EmptySlot(const std::string& slot, const std::function<std::string(std::string_view data)>& place);
// A name WriteFileAtomic gives its temporary files.
bool IsAtomicTempName(std::string_view name);
// Creates the file only when it does not exist (Is(ErrExist) otherwise), mode 0600. The
// folder must exist. A write that fails (a full disk) removes the file again.
Status CreateExclusive(const std::string& path, std::string_view data);
// Creates or truncates the file and sets exactly `mode` (the umask does not apply); the folder
// must exist. Not atomic: settings and records go through WriteFileAtomic.
Status WriteFile(const std::string& path, std::string_view data, int mode = 0600);
// Appends, creating the file with mode 0600 when it is missing; the folder must exist.
Status AppendFile(const std::string& path, std::string_view data);
// Replaces `to` when it exists (a rename within one file system).
Status Rename(const std::string& from, const std::string& to);
// Removing a missing file is not an error.
Status RemoveFile(const std::string& path);
Status RemoveAll(const std::string& path);

struct FileInfo {
  std::string name;  // the last element of the path
  bool is_dir = false;
  int64_t size = 0;
  Time mod_time{};
};
Result<FileInfo> Stat(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);
// The path itself is a symbolic link (the link is not followed).
bool IsSymlink(const std::string& path);
// Entries of a folder sorted by name (byte order); a missing folder Is(ErrNotExist). A
// symbolic link is described as itself (is_dir false), as Go's os.ReadDir does; Stat follows it.
Result<std::vector<FileInfo>> ReadDir(const std::string& path);
// As ReadDir, but only the sub-folders (by name alone: their size and time are left out) and
// the other entries whose name `keep` accepts: a walk that wants a few names of a large tree
// looks up no other entry.
Result<std::vector<FileInfo>> ReadDirMatching(const std::string& path, bool (*keep)(std::string_view name));
// A folder's listing as ReadDirMatching gives it, with what tells whether a later listing of
// the same folder may take its names from this one: the folder's identity and times. Adding,
// removing or renaming an entry moves a folder's times; writing to a file in it does not.
struct FolderListing {
  std::vector<FileInfo> entries;
  // The folder had not changed for `settle` when it was read, so any later change moves its
  // times (a change within the same tick of the file system's clock would not).
  bool reusable = false;
  bool names_kept = false;  // the names were taken from the kept listing
  uint64_t device = 0, inode = 0;
  Time mod_time{}, change_time{};
};
// A folder held open while a walk lists it and looks at what lies below it. On POSIX it is a
// descriptor that the names below it are resolved from, so the walk of a deep tree does not
// resolve each folder's whole path again from the top; on Windows it is only the path, and
// everything goes by whole paths.
class OpenFolder {
 public:
  OpenFolder() = default;
  ~OpenFolder();
  OpenFolder(OpenFolder&& o) noexcept;
  OpenFolder& operator=(OpenFolder&& o) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  friend Result<OpenFolder> OpenFolderAt(const OpenFolder* base, const std::string& relative, std::string path);
  friend bool FolderUnchangedAt(const OpenFolder& base, const std::string& relative, const FolderListing& kept);
  friend Status RelistFolder(OpenFolder& folder, bool (*keep)(std::string_view name), FolderListing& listing,
                             std::chrono::nanoseconds settle);
  void Close();
  std::string path_;
  int fd_ = -1;           // POSIX only
  void* dir_ = nullptr;   // POSIX only: the listing stream, once the folder was listed
};
// Opens the folder `path`; given `base`, it is found as `relative` (plain names joined by the
// separator) below that folder, and `path` is its whole path (for messages and for Windows).
Result<OpenFolder> OpenFolderAt(const OpenFolder* base, const std::string& relative, std::string path);
// Whether the folder `relative` below `base` still has the identity and times of `kept`, a
// reusable listing of it, looked up without opening it: then it holds the same names. Always
// false on Windows, where no listing is reusable.
bool FolderUnchangedAt(const OpenFolder& base, const std::string& relative, const FolderListing& kept);
// Lists the open folder into `listing` as ReadDirMatching with the same `keep` lists it. When
// `listing` holds a reusable listing of this folder whose identity and times are still the
// folder's, only its files' sizes and times are read again, in place (names_kept). On Windows
// the listing gives every entry's information at once: it is always read whole and never
// reusable.
Status RelistFolder(OpenFolder& folder, bool (*keep)(std::string_view name), FolderListing& listing,
                    std::chrono::nanoseconds settle);
// Change notices for folders: from the moment a folder is watched, the system tells of every
// entry added, removed or renamed in it, every write to a file in it and every change of an
// entry's times, until the folder itself goes. A walk that keeps listings can trust a watched
// folder that told of nothing, without looking at it again. Only where the system has such
// notices and the folder lies on a file system whose every change passes through this machine
// (local disks; not network shares, whose other clients' changes are never told): elsewhere
// (Windows here) nothing is watched and the walk looks as before.
class FolderChanges {
 public:
  // `most`: the watches this may hold at once; 0 for a quarter of what the system lets the user
  // have.
  explicit FolderChanges(int most = 0);
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;
  // False where there are no notices to be had.
  bool Ok() const { return fd_ >= 0; }
  // Whether changes below `path` are told in full (its file system is a local one).
  bool Covers(const std::string& path) const;
  // Starts watching the folder `path` (a link is not followed) and gives the watch's number, the
  // same for the same folder; -1 when it cannot be watched (gone, not a folder, too many
  // watches). The watches a user may have are shared by all their programs: at most a quarter
  // of them are held at once (a watch whose folder went no longer counts once Drain told of it).
  int Watch(const std::string& path) const;
  // Hands on what was told since the last call: `changed(watch, gone)` for each notice (gone:
  // the watch has ended, as when its folder was removed), and `lost()` when the system dropped
  // notices (then any watch may have missed a change). Never waits.
  void Drain(const std::function<void(int watch, bool gone)>& changed, const std::function<void()>& lost) const;

 private:
  int fd_ = -1;
  int limit_ = 0;
  // Watch numbers are handed out one after the other and not soon again, so the highest seen
  // is the count of watches made; less those Drain saw end, the count held.
  mutable std::atomic<int> highest_{0};
  mutable std::atomic<int> ended_{0};
};
Status Chmod(const std::string& path, int mode);
Status SetModTime(const std::string& path, Time t);

// Host path helpers (the host's own rules; see base/winpath.h for policy paths).
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
// Whether CleanPath(p) == p, found without building the cleaned path where the rules allow.
bool IsCleanPath(std::string_view p);
std::string DirName(std::string_view p);
std::string BaseName(std::string_view p);
bool IsAbsPath(std::string_view p);
// Moves a cleaned path to its parent in place and says whether it moved (false at a root or at
// "."). A walk from a folder up to its root costs time linear in the path's length, where
// repeated DirName calls would copy the whole path at every step.
bool ParentDirInPlace(std::string& cleaned);
// The longest path the host opens; a walk need not try to open anything longer.
inline constexpr size_t kMaxOpenPathLength =
#ifdef _WIN32
    32767;
#else
    4095;
#endif
Result<std::string> AbsPath(std::string_view p);

// Tests of a full disk without one: while an instance lives, every write of file data in this
// process fails with the host's "no space" error after its file was opened or created, as a
// full disk fails it; creating files and writing nothing still succeed, as there.
class FullDiskForTest {
 public:
  FullDiskForTest();
  ~FullDiskForTest();
  FullDiskForTest(const FullDiskForTest&) = delete;
  FullDiskForTest& operator=(const FullDiskForTest&) = delete;
};

}  // namespace tl::platform
