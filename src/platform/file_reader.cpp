// The members of RegularFileReader that only move its handle; opening, reading and closing are
// each system's own (fs_posix.cpp, fs_windows.cpp).
#include "platform/file_reader.h"

#include <utility>

namespace tl::platform {

RegularFileReader::RegularFileReader(RegularFileReader&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)),
      pos_(other.pos_),
      size_(other.size_),
      ended_(other.ended_) {}

RegularFileReader& RegularFileReader::operator=(RegularFileReader&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    pos_ = other.pos_;
    size_ = other.size_;
    ended_ = other.ended_;
  }
  return *this;
}

RegularFileReader::~RegularFileReader() { Close(); }

}  // namespace tl::platform
