/*
 * Builds a disk that can be made to run out of space, in one of two ways chosen by name. One holds
 * a platform-layer object for as long as the disk counts as full; the other uses up the real bytes
 * of a small tmpfs with a filler file. The factory does the mounting, and the object it returns
 * takes over the unmounting.
 */
#include "testutil/full_disk.h"

#include <optional>

#include "platform/fs.h"

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tl::testutil {

namespace {

class SeamDisk : public FullDisk {
 public:
  void Fill() override { full_.emplace(); }
  void MakeRoom() override { full_.reset(); }

 private:
  std::optional<platform::FullDiskForTest> full_;
};

#ifdef __linux__
// 1 MiB of tmpfs, filled by one file that takes all of it.
class TmpfsDisk : public FullDisk {
 public:
  explicit TmpfsDisk(std::string folder) : folder_(std::move(folder)), filler_(folder_ + "/.filler") {}
  // A lazy unmount succeeds even while a file in the folder is still open, where a plain one would
  // be refused as busy.
  ~TmpfsDisk() override { (void)::umount2(folder_.c_str(), MNT_DETACH); }
  void Fill() override {
    const std::string block(64 * 1024, '\0');
    // 64 blocks of 64 KiB are 4 MiB, four times the size of the mount, so a failed append ends the
    // loop well before its bound.
    for (int i = 0; i < 64; ++i) {
      if (!platform::AppendFile(filler_, block)) break;
    }
    // What is left is less than a block: smaller pieces, until not one byte more fits.
    const std::string small(512, '\0');
    while (platform::AppendFile(filler_, small)) {
    }
    while (platform::AppendFile(filler_, "x")) {
    }
  }
  void MakeRoom() override { (void)platform::RemoveFile(filler_); }

 private:
  // Must stay declared before filler_, whose initialiser reads this member after the parameter has
  // been moved from.
  std::string folder_;
  std::string filler_;
};
#endif

}  // namespace

std::unique_ptr<FullDisk> MakeFullDisk(const std::string& kind, const std::string& folder, std::string* why_not) {
  if (kind == "seam") return std::make_unique<SeamDisk>();
  if (kind != "tmpfs") {
    *why_not = "no full disk of kind " + kind;
    return nullptr;
  }
#ifdef __linux__
  if (::geteuid() != 0) {
    *why_not = "mounting a tmpfs needs root";
    return nullptr;
  }
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
    *why_not = std::string("mounting a tmpfs was refused: ") + std::strerror(errno);
    return nullptr;
  }
  // Made only once the mount has succeeded, because the destructor unmounts the folder without
  // checking.
  return std::make_unique<TmpfsDisk>(folder);
#else
  (void)folder;
  *why_not = "a tmpfs exists on Linux only";
  return nullptr;
#endif
}

}  // namespace tl::testutil
