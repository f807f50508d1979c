// Reading a large file in order through one open descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace tl::platform {

// A regular file read in order from an offset through one open descriptor, for files read
// whole in blocks (an agent's transcript of hundreds of MiB): each block goes straight into the
// caller's buffer, with no open and no copy per block. The checks are ReadRegularFileRange's:
// anything that is not a regular file counts as absent (Is(ErrNotExist)).
class RegularFileReader {
 public:
  static Result<RegularFileReader> Open(const std::string& path, int64_t offset = 0);
  RegularFileReader(RegularFileReader&& other) noexcept;
  RegularFileReader& operator=(RegularFileReader&& other) noexcept;
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;
  ~RegularFileReader();
  // Fills up to `cap` bytes of `buf` (fewer only at the end of the file); 0 means the end.
  Result<size_t> Read(char* buf, size_t cap);

 private:
  RegularFileReader(std::string path, intptr_t handle, int64_t offset, int64_t size = -1)
      : path_(std::move(path)), handle_(handle), pos_(offset), size_(size) {}
  void Close();
  std::string path_;
  intptr_t handle_ = -1;  // the descriptor, or the HANDLE on Windows
  int64_t pos_ = 0;
  int64_t size_ = -1;   // the file's size when opened; -1 where the opener did not learn it
  bool ended_ = false;  // a read met the end: the next returns 0 without asking the system
};

}  // namespace tl::platform
