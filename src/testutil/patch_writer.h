// Test-only writer of "TLD1" delta patches, never shipped: patches from given tuples and
// streams (to build broken ones on purpose), and from an old and a new file by a simple block
// match (to build good ones for the updater's tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl::testutil {

struct PatchTuple {
  uint64_t add = 0;
  uint64_t copy = 0;
  int64_t seek = 0;
};

// One gzip member holding the bytes.
std::string Gzip(std::string_view data);
// The raw control stream: 24 little-endian bytes per tuple.
std::string CtrlBytes(const std::vector<PatchTuple>& tuples);

// Every field of a patch, set by hand. The three streams are the compressed fields as they go
// into the file; the lengths written are theirs unless overridden.
struct PatchParts {
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  std::string oldSHA256;  // raw, 32 bytes
  std::string newSHA256;
  std::string ctrl, diff, extra;
  std::string magic = "TLD1";
};
// Parts for rebuilding `newFile` from `oldFile` with the given tuples and uncompressed streams.
PatchParts PartsFor(std::string_view oldFile, std::string_view newFile, const std::vector<PatchTuple>& tuples,
                    std::string_view diffRaw, std::string_view extraRaw);
std::string Assemble(const PatchParts& parts);

// A working patch from old to new: runs of 64-byte blocks found in the old file are added
// (zero diff bytes), everything else is copied from the extra stream.
std::string MakePatch(std::string_view oldFile, std::string_view newFile);

}  // namespace tl::testutil
