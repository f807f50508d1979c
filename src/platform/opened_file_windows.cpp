/*
 * Opens a file once and answers questions about it from that one handle. Open gathers the type,
 * size, time and identity at the start and hands them to the object, so they do not follow later
 * changes, while Read and ReadAt go to the live handle and refuse anything but a regular file.
 * RealPath and FileIdentityOf open a short-lived handle of their own and close it before
 * returning.
 */
#include "platform/fs.h"
#include "platform/opened_file.h"
#include "platform/win_util_windows.h"

namespace tl::platform {

namespace {

// Lets other processes read, write, rename or delete the file while it is held open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A FILETIME counts 100-nanosecond steps, so the epoch is subtracted before scaling: kEpochDiff +
// 10000000 gives 1000000000 ns, one second after the Unix epoch.
Time TimeOfFileTime(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  return Time(std::chrono::nanoseconds((int64_t(u.QuadPart) - kEpochDiff) * 100));
}

class WinOpenedFile final : public OpenedFile {
 public:
  // Takes ownership of h, which the destructor closes; copying is deleted so that it is closed
  // once.
  WinOpenedFile(HANDLE h, bool regular, bool dir, int64_t size, Time mod, FileIdentity id, std::string path)
      : h_(h), regular_(regular), dir_(dir), size_(size), mod_(mod), id_(id), path_(std::move(path)) {}
  ~WinOpenedFile() override { ::CloseHandle(h_); }
  WinOpenedFile(const WinOpenedFile&) = delete;
  WinOpenedFile& operator=(const WinOpenedFile&) = delete;
  bool IsRegular() const override { return regular_; }
  bool IsDir() const override { return dir_; }
  int64_t Size() const override { return size_; }
  Time ModTime() const override { return mod_; }
  FileIdentity Identity() const override { return id_; }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!regular_) return Fail(Error("read " + path_ + ": not a regular file"));
    // ReadFile takes a 32-bit count. Without the cap, an n of 4 GiB would be cut to 0 and the
    // result would look like the end of the file. A larger request gets at most 1 GiB, so callers
    // loop.
    DWORD chunk = n > (1u << 30) ? DWORD(1u << 30) : DWORD(n);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, chunk, &got, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) return size_t(0);
      return Fail(internal::WinPathError("read", path_, e));
    }
    return size_t(got);
  }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (!regular_) return Fail(Error("read " + path_ + ": not a regular file"));
    if (offset < 0) return Fail(internal::WinPathError("read", path_, ERROR_NEGATIVE_SEEK));
    // A synchronous handle reads at the offset the OVERLAPPED names (and moves its position).
    OVERLAPPED at{};
    // The 64-bit offset is split in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD chunk = n > (1u << 30) ? DWORD(1u << 30) : DWORD(n);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, chunk, &got, &at)) {
      DWORD e = ::GetLastError();
      // With an OVERLAPPED, a read at or past the end fails with this code instead of succeeding
      // with 0 bytes, so it is turned into the 0 that callers expect.
      if (e == ERROR_HANDLE_EOF) return size_t(0);
      return Fail(internal::WinPathError("read", path_, e));
    }
    return size_t(got);
  }

 private:
  HANDLE h_;
  bool regular_, dir_;
  int64_t size_;
  Time mod_;
  FileIdentity id_;
  std::string path_;
};

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{uint64_t(info.dwVolumeSerialNumber), (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      uint64_t(info.nNumberOfLinks)};
}

}  // namespace

Result<FileIdentity> FileIdentityOf(const std::string& path) {
  // Access 0 is enough to query a file's facts without asking to read its data.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
  HANDLE h = ::CreateFileW(internal::WidePath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(internal::WinPathError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  // Fetched before CloseHandle, which may replace the last error; it has meaning only when ok is
  // false.
  const DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Fail(internal::WinPathError("stat", path, e));
  return IdentityOf(info);
}

Result<std::string> RealPath(const std::string& path) {
  HANDLE h = ::CreateFileW(internal::WidePath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(internal::WinPathError("realpath", path, ::GetLastError()));
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  DWORD e = ::GetLastError();
  ::CloseHandle(h);
  // On success n leaves out the terminating null; a value of the buffer size or more is the size
  // that would have been needed, not a path.
  if (n == 0 || n >= buf.size()) return Fail(internal::WinPathError("realpath", path, e));
  buf.resize(n);
  // The final path comes in the long form; the names the rest of the program uses are the plain ones.
  if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
  else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
  return internal::Narrow(buf);
}

Result<std::unique_ptr<OpenedFile>> OpenedFile::Open(const std::string& path) {
  HANDLE h = ::CreateFileW(internal::WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(internal::WinPathError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  if (!disk || !::GetFileInformationByHandle(h, &info)) {
    // Pipes and consoles come here: the object still owns the handle but reports neither a file
    // nor a directory, so Read and ReadAt refuse it.
    return std::unique_ptr<OpenedFile>(new WinOpenedFile(h, false, false, 0, Time{}, FileIdentity{}, path));
  }
  const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool regular = !dir && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  const int64_t size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return std::unique_ptr<OpenedFile>(
      new WinOpenedFile(h, regular, dir, size, TimeOfFileTime(info.ftLastWriteTime), IdentityOf(info), path));
}

}  // namespace tl::platform
