/*
 * Opens a file once and answers questions about it from that one descriptor. Open takes a single
 * fstat snapshot, and the type, size, time and identity all come from it, so they do not follow
 * later changes to the file. Read and ReadAt go to the live descriptor and refuse anything but a
 * regular file. RealPath and FileIdentityOf work on names and keep nothing open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/opened_file.h"
#include "platform/sys_error_posix.h"

namespace tl::platform {

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_nlink)};
}

class PosixOpenedFile final : public OpenedFile {
 public:
  // Takes ownership of fd, which the destructor closes; copying is deleted because two owners
  // would close it twice.
  PosixOpenedFile(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  ~PosixOpenedFile() override { ::close(fd_); }
  PosixOpenedFile(const PosixOpenedFile&) = delete;
  PosixOpenedFile& operator=(const PosixOpenedFile&) = delete;
  bool IsRegular() const override { return S_ISREG(st_.st_mode); }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  int64_t Size() const override { return int64_t(st_.st_size); }
  Time ModTime() const override {
    return Time(std::chrono::seconds(st_.st_mtim.tv_sec) + std::chrono::nanoseconds(st_.st_mtim.tv_nsec));
  }
  FileIdentity Identity() const override { return IdentityOf(st_); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!IsRegular()) return Fail(Error("read " + path_ + ": not a regular file"));
    // A signal can interrupt the call before any data arrives; that is retried, not reported. A
    // short count is returned as it is, so callers loop until 0.
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return Fail(internal::PathError("read", path_, errno));
    }
  }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (!IsRegular()) return Fail(Error("read " + path_ + ": not a regular file"));
    if (offset < 0) return Fail(internal::PathError("read", path_, EINVAL));
    for (;;) {
      // pread leaves the descriptor's position alone, so a Read in progress is not disturbed.
      ssize_t r = ::pread(fd_, buf, n, off_t(offset));
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return Fail(internal::PathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  struct stat st_;
  std::string path_;
};

}  // namespace

Result<std::string> RealPath(const std::string& path) {
  if (path.empty()) return Fail(internal::PathError("realpath", path, ENOENT));
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(internal::PathError("realpath", path, errno));
  return std::string(buf);
}

Result<FileIdentity> FileIdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(internal::PathError("stat", path, errno));
  return IdentityOf(st);
}

Result<std::unique_ptr<OpenedFile>> OpenedFile::Open(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK lets a FIFO without a writer open at once, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(internal::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(internal::PathError("stat", path, e));
  }
  if (S_ISREG(st.st_mode)) {
    // Regular files never block; reads go back to the ordinary blocking form.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return std::unique_ptr<OpenedFile>(new PosixOpenedFile(fd, st, path));
}

}  // namespace tl::platform
