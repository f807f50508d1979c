// Delta patches of the "TLD1" kind: a 108-byte header naming the old and the new build by
// size and SHA-256, then three gzip streams (control tuples, diff bytes, extra bytes). Applying
// one is done in memory and checked at every step, so a damaged or foreign patch can only fail,
// never produce a wrong build.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::delta {

inline constexpr ErrorCode ErrInvalidMagic{"delta: invalid patch magic (expected TLD1)"};
inline constexpr ErrorCode ErrTruncated{"delta: patch data is truncated"};
inline constexpr ErrorCode ErrCorrupt{"delta: patch framing or payload is corrupt"};
inline constexpr ErrorCode ErrOldSizeMismatch{"delta: old file size mismatch"};
inline constexpr ErrorCode ErrOldHashMismatch{"delta: old file sha256 mismatch"};
inline constexpr ErrorCode ErrNewSizeMismatch{"delta: reconstructed file size mismatch"};
inline constexpr ErrorCode ErrNewHashMismatch{"delta: reconstructed file sha256 mismatch"};
inline constexpr ErrorCode ErrOutputLimit{"delta: patch output exceeds safety limit"};

inline constexpr size_t kHeaderSize = 108;
inline constexpr uint64_t kMaxNewSize = uint64_t{512} << 20;
inline constexpr uint64_t kMaxCtrlBytes = uint64_t{128} << 20;
inline constexpr size_t kInitialOutputCap = size_t{4} << 20;
inline constexpr size_t kChunk = size_t{64} << 10;

struct patchHeader {
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  std::array<unsigned char, 32> oldSHA256{};
  std::array<unsigned char, 32> newSHA256{};
  uint64_t ctrlLen = 0;
  uint64_t diffLen = 0;
  uint64_t extraLen = 0;
};

struct ctrlTuple {
  uint64_t addLen = 0;
  uint64_t copyLen = 0;
  int64_t seek = 0;
};

struct validatedCtrl {
  std::vector<ctrlTuple> tuples;
  uint64_t addTotal = 0;
  uint64_t copyTotal = 0;
};

// The new file's bytes rebuilt from the old file and the patch.
Result<std::string> Apply(std::string_view oldFile, std::string_view patch);

// Internals, exposed for tests.
Result<patchHeader> parseHeader(std::string_view patch);
Result<validatedCtrl> decodeAndValidateCtrl(std::string_view ctrlField, uint64_t oldSize, uint64_t newSize);

// A reader of one gzip field: consecutive members are one stream, each member's CRC-32 and
// length checked by zlib as it ends. Anything after a member must be another member.
class GzipReader {
 public:
  GzipReader() = default;
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  // Checks the first member's header, as opening a gzip reader does.
  Status Open(std::string_view field);
  // Reads up to n bytes into out (replacing it). Fewer only at the end of the stream or on an
  // error; a clean end with nothing read gives an empty string and no error.
  Status Read(size_t n, std::string& out);
  // True once the last member ended with no input left.
  bool AtEOF() const { return eof_; }
  Status Close();

 private:
  void* zs_ = nullptr;  // z_stream
  bool eof_ = false;
  bool memberEnded_ = false;
};

// Nothing left in the reader; else "unexpected trailing compressed bytes" or its read error.
Status ensureGzipEOF(GzipReader& reader);

}  // namespace tl::delta
