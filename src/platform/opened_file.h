// A file held open for reading in pieces, and the real path of a name. An upload streams a file
// from disk and must send the very file its checks looked at: the checks run on the real path,
// and the type and size come from the open handle, so a link or a swap of the name between the
// check and the read cannot put another file in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace tl::platform {

// The absolute path with every link, "." and ".." resolved; the file must exist.
Result<std::string> RealPath(const std::string& path);

// What tells one file from another whatever it is named: its device and its number there (the
// volume serial and the file index on Windows), and how many names (hard links) it has.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t links = 0;
  bool SameFile(const FileIdentity& o) const { return device == o.device && file == o.file; }
};

// The identity of the file a path names (links followed).
Result<FileIdentity> FileIdentityOf(const std::string& path);

class OpenedFile {
 public:
  // Opens for reading without blocking (a FIFO or a device opens at once and is reported by
  // IsRegular, never read). A missing file Is(ErrNotExist).
  static Result<std::unique_ptr<OpenedFile>> Open(const std::string& path);
  virtual ~OpenedFile() = default;
  // Facts of the open handle.
  virtual bool IsRegular() const = 0;
  virtual bool IsDir() const = 0;
  virtual int64_t Size() const = 0;
  virtual Time ModTime() const = 0;
  virtual FileIdentity Identity() const = 0;
  // The next bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Up to n bytes from offset on, whatever Read has taken (0 at or past the end); where Read
  // then goes on from is unspecified. For a file looked at in several places through the one
  // handle, so every look sees the same file.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
};

}  // namespace tl::platform
