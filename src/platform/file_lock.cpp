#include "platform/file_lock.h"

#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "platform/fs.h"

namespace tl::platform {

namespace {

// A token is 32 hex digits; anything much longer is not one of our locks.
constexpr int64_t kMaxTokenRead = 256;
// Claims of claims: each level needs a holder that died within microseconds of its claim.
constexpr int kMaxClaimDepth = 3;
// A holder writes its token right after creating the file: a file without one is abandoned
// once this old.
constexpr auto kTokenlessGrace = std::chrono::seconds(2);

bool IsStale(Time mod_time, const FileLockOptions& opts) {
  auto age = Now() - mod_time;
  if (age > opts.stale_after) return true;
  return opts.future_is_stale && age < -opts.stale_after;
}

// What identifies one lock file besides its name: its time, its kind and its token (empty when
// it cannot be read or is a folder).
struct Seen {
  Time mod_time{};
  bool is_dir = false;
  std::string token;
  bool operator==(const Seen&) const = default;
};

Result<Seen> Look(const std::string& path) {
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  Seen s{info->mod_time, info->is_dir, {}};
  if (!s.is_dir) {
    if (auto data = ReadFileRange(path, 0, kMaxTokenRead)) s.token = std::move(*data);
  }
  return s;
}

// Removes a lock entry so that its name is free at once. On Windows a file deleted while another
// process still has it open (a reader of its token) stays as a pending delete, and an exclusive
// create of the same name is refused until that reader closes it: the entry is first renamed
// aside, which frees the name, and then removed. A read-only file (a lock left with its write bit
// cleared) cannot be deleted there until the bit is set again.
Status RemoveLockEntry(const std::string& path, bool is_dir) {
  std::string target = path;
  const std::string aside = fmt::format("{}.gone-{}", path, crypto::RandomHex(8));
  if (Rename(path, aside)) target = aside;
  auto removed = is_dir ? RemoveAll(target) : RemoveFile(target);
  if (!removed && !is_dir && Chmod(target, 0600)) removed = RemoveFile(target);
  return removed;
}

}  // namespace

FileLock::FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), token_(std::move(o.token_)) {
  o.path_.clear();
  o.token_.clear();
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::move(o.path_);
    token_ = std::move(o.token_);
    o.path_.clear();
    o.token_.clear();
  }
  return *this;
}

bool FileLock::StillHeld() const {
  if (path_.empty()) return false;
  auto data = ReadFileRange(path_, 0, kMaxTokenRead);
  return data && *data == token_;
}

void FileLock::Release() {
  if (path_.empty()) return;
  if (StillHeld()) (void)RemoveLockEntry(path_, false);
  path_.clear();
  token_.clear();
}

Result<FileLock> FileLock::TryAcquire(const std::string& path, const FileLockOptions& opts) {
  return TryAcquireAt(path, opts, 0);
}

Result<FileLock> FileLock::TryAcquireAt(const std::string& path, const FileLockOptions& opts, int depth) {
  std::string token = crypto::RandomHex(16);
  auto created = CreateExclusive(path, token);
  if (created) return FileLock(path, std::move(token));
  // Some systems refuse an exclusive create over a folder with another error than "exists".
  if (!created.error().Is(ErrExist) && !Exists(path)) return Fail(created.error());

  auto seen = Look(path);
  if (!seen) return FileLock{};  // released in the meantime: the next attempt may get it
  // A lock file without a token (empty or unreadable) past the moment its holder writes the
  // token holds no one: it was left by a write that failed (a full disk) or a writer that died,
  // and waiting for its stale age would stall every caller meanwhile.
  const bool abandoned = !seen->is_dir && seen->token.empty() && Now() - seen->mod_time > kTokenlessGrace;
  if ((!abandoned && !IsStale(seen->mod_time, opts)) || depth >= kMaxClaimDepth) return FileLock{};

  // Of all the processes that saw this stale lock, the one holding the claim takes it over.
  const std::string claim_path = fmt::format("{}.takeover-{}", path, UnixNano(seen->mod_time));
  auto claim = TryAcquireAt(claim_path, opts, depth + 1);
  if (!claim || !claim->Held()) return FileLock{};

  FileLock acquired;
  // Still the lock we saw: only a claim holder removes a stale lock, so it cannot have become
  // someone's fresh lock unnoticed.
  if (auto now = Look(path); now && *now == *seen) {
    auto removed = RemoveLockEntry(path, seen->is_dir);
    // A process that found no lock at all in between may have created one first: then it
    // holds the lock and we do not.
    if (removed && CreateExclusive(path, token)) acquired = FileLock(path, std::move(token));
  }
  claim->Release();
  return acquired;
}

Result<FileLock> FileLock::Acquire(const std::string& path, const FileLockOptions& opts,
                                   std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto got = TryAcquire(path, opts);
    if (!got || got->Held()) return got;
    if (std::chrono::steady_clock::now() >= give_up) return FileLock{};
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tl::platform
