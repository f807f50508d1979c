// The naming of WriteFileAtomic's temporary files and the full-disk stand-in of tests, the same
// on every host.
#include <atomic>
#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace tl::platform {

namespace {
// Names the temporary files of atomic writes and recognises them again, moves and cleans up
// PendingFlush and StagedReplace, and keeps a process-wide table of handles whose flush is
// pending. PendingFlushMaker::Make enters a handle in that table, and UnregisterPendingFlush takes
// it out. The table and the full-disk counter are atomics, so no lock is taken.
constexpr size_t kTempHexDigits = 16;
constexpr std::string_view kTempSuffix = ".tmp";
std::atomic<int> full_disk_for_test{0};
}  // namespace

// A count rather than a flag: with two objects alive, the disk stays full until both are gone.
FullDiskForTest::FullDiskForTest() { full_disk_for_test.fetch_add(1); }
FullDiskForTest::~FullDiskForTest() { full_disk_for_test.fetch_sub(1); }

namespace {
// A handful at most: the hook holds one.
using internal::kMaxPendingFlushes;
// -1 marks a free slot. The list must be as long as kMaxPendingFlushes: a slot left out would
// start as 0, which counts as a handle.
std::atomic<intptr_t> pending_flushes[kMaxPendingFlushes] = {-1, -1, -1, -1, -1, -1, -1, -1};
}  // namespace

namespace internal {

PendingFlush PendingFlushMaker::Make(intptr_t handle, std::string path) {
  PendingFlush p;
  p.handle_ = handle;
  p.path_ = std::move(path);
  RegisterPendingFlush(handle);
  return p;
}

void RegisterPendingFlush(intptr_t handle) {
  for (auto& slot : pending_flushes) {
    // Set anew for each slot, as a failed exchange overwrites it with the value found.
    intptr_t empty = -1;
    if (slot.compare_exchange_strong(empty, handle)) return;
  }
  // No slot left: that flush is only waited for, never started early.
}

// A handle that found no slot is not here, and the call then changes nothing.
void UnregisterPendingFlush(intptr_t handle) {
  for (auto& slot : pending_flushes) {
    intptr_t held = handle;
    if (slot.compare_exchange_strong(held, -1)) return;
  }
}

size_t PendingFlushHandles(intptr_t* out, size_t max) {
  size_t n = 0;
  for (auto& slot : pending_flushes) {
    if (intptr_t h = slot.load(); h >= 0 && n < max) out[n++] = h;
  }
  return n;
}

}  // namespace internal

PendingFlush::PendingFlush(PendingFlush&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

PendingFlush& PendingFlush::operator=(PendingFlush&& other) noexcept {
  if (this != &other) {
    (void)Wait();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PendingFlush::~PendingFlush() { (void)Wait(); }

// tmp_ is exchanged for an empty string because the destructor removes whatever file it names, and
// a plain move does not promise to leave it empty.
StagedReplace::StagedReplace(StagedReplace&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, {})),
      data_(std::move(other.data_)),
      mode_(other.mode_) {}

StagedReplace& StagedReplace::operator=(StagedReplace&& other) noexcept {
  if (this != &other) {
    // The replacement staged here was never committed, so its file goes before its name is
    // overwritten.
    if (!tmp_.empty()) (void)RemoveFile(tmp_);
    path_ = std::move(other.path_);
    tmp_ = std::exchange(other.tmp_, {});
    data_ = std::move(other.data_);
    mode_ = other.mode_;
  }
  return *this;
}

StagedReplace::~StagedReplace() {
  if (!tmp_.empty()) (void)RemoveFile(tmp_);
}

bool IsAtomicTempName(std::string_view name) {
  // "." + base + "." + 16 hex + ".tmp", with a base of at least one byte.
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  // At least 19 bytes must remain, as in ".a.0123456789abcdef"; this also keeps the subtractions
  // below from wrapping. There the last check looks at index 19 - 16 - 1 = 2, the second dot.
  if (name.size() < 1 + 1 + 1 + kTempHexDigits) return false;
  std::string_view hex = name.substr(name.size() - kTempHexDigits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[name.size() - kTempHexDigits - 1] == '.';
}

namespace internal {

bool DiskFullForTest() { return full_disk_for_test.load(std::memory_order_relaxed) > 0; }

std::string AtomicTempPath(const std::string& path) {
  // The same folder as the target, so that the later rename stays within one file system. Each
  // random byte gives two digits, hence the half.
  return JoinPath(DirName(path), "." + BaseName(path) + "." + crypto::RandomHex(kTempHexDigits / 2) + std::string(kTempSuffix));
}

}  // namespace internal

}  // namespace tl::platform
