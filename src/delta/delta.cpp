// Patch application. Nothing is written until the whole control stream has been validated, and
// the validation guarantees every old byte read lies inside the old file; the result must then
// hash to the header's digest, so a patch can only rebuild the build it was made for.
#include "delta/delta.h"

#include <cstring>
#include <limits>

#include "base/crypto.h"

namespace tl::delta {
namespace {

uint64_t le64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

template <typename... Args>
Error wrapf(const ErrorCode& code, fmt::format_string<Args...> f, Args&&... args) {
  return Error(std::string(code.message) + ": " + fmt::format(f, std::forward<Args>(args)...), &code);
}

bool sameDigest(const std::string& raw, const std::array<unsigned char, 32>& want) {
  return raw.size() == 32 && std::memcmp(raw.data(), want.data(), 32) == 0;
}

}  // namespace

Result<patchHeader> parseHeader(std::string_view patch) {
  if (patch.size() < kHeaderSize) return Fail(ErrTruncated);
  if (patch.substr(0, 4) != "TLD1") return Fail(ErrInvalidMagic);
  patchHeader h;
  h.oldSize = le64(patch, 4);
  h.newSize = le64(patch, 12);
  std::memcpy(h.oldSHA256.data(), patch.data() + 20, 32);
  std::memcpy(h.newSHA256.data(), patch.data() + 52, 32);
  h.ctrlLen = le64(patch, 84);
  h.diffLen = le64(patch, 92);
  h.extraLen = le64(patch, 100);
  const uint64_t body = patch.size() - kHeaderSize;
  // Unsigned comparisons against what is left, so no sum of the lengths can wrap.
  if (h.ctrlLen > body || h.diffLen > body - h.ctrlLen || h.extraLen > body - h.ctrlLen - h.diffLen) {
    return Fail(ErrTruncated);
  }
  if (h.ctrlLen + h.diffLen + h.extraLen != body) return Fail(ErrCorrupt);
  return h;
}

Result<validatedCtrl> decodeAndValidateCtrl(std::string_view ctrlField, uint64_t oldSize, uint64_t newSize) {
  GzipReader r;
  if (auto st = r.Open(ctrlField); !st) return Fail(wrapf(ErrCorrupt, "open ctrl stream: {}", st.error().message()));
  validatedCtrl out;
  uint64_t newPos = 0;
  int64_t oldPos = 0;
  uint64_t read = 0;
  std::string buf;
  for (;;) {
    if (read + 24 > kMaxCtrlBytes) {
      // One more tuple would pass the limit: refuse only when the stream really goes on.
      auto st = r.Read(1, buf);
      if (st && buf.empty()) {
        // Clean end exactly at the limit: fall through to the end-of-stream checks below.
      } else {
        return Fail(wrapf(ErrOutputLimit, "ctrl stream exceeds limit"));
      }
    } else {
      auto st = r.Read(24, buf);
      if (!st) return Fail(wrapf(ErrCorrupt, "read ctrl tuple: {}", st.error().message()));
      if (!buf.empty() && buf.size() < 24) return Fail(wrapf(ErrCorrupt, "read ctrl tuple: unexpected EOF"));
    }
    if (buf.empty()) {
      if (auto st = r.Close(); !st) return Fail(wrapf(ErrCorrupt, "ctrl crc/trailer: {}", st.error().message()));
      if (newPos != newSize) return Fail(wrapf(ErrCorrupt, "ctrl total bytes {} != newSize {}", newPos, newSize));
      return out;
    }
    read += 24;
    ctrlTuple t;
    t.addLen = le64(buf, 0);
    t.copyLen = le64(buf, 8);
    t.seek = static_cast<int64_t>(le64(buf, 16));
    if (t.addLen == 0 && t.copyLen == 0 && t.seek == 0 && !out.tuples.empty()) {
      return Fail(wrapf(ErrCorrupt, "redundant zero ctrl tuple"));
    }
    if (t.addLen > newSize - newPos) return Fail(wrapf(ErrCorrupt, "addLen overflows newSize"));
    if (t.copyLen > newSize - newPos - t.addLen) return Fail(wrapf(ErrCorrupt, "copyLen overflows newSize"));
    if (oldPos < 0 || static_cast<uint64_t>(oldPos) > oldSize || t.addLen > oldSize - static_cast<uint64_t>(oldPos)) {
      return Fail(wrapf(ErrCorrupt, "ctrl oldPos/addLen out of bounds"));
    }
    int64_t next = 0;
    if (t.addLen > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_add_overflow(oldPos, static_cast<int64_t>(t.addLen), &next) ||
        __builtin_add_overflow(next, t.seek, &next)) {
      return Fail(wrapf(ErrCorrupt, "seek overflow"));
    }
    newPos += t.addLen + t.copyLen;
    oldPos = next;
    if (newPos < newSize && (oldPos < 0 || static_cast<uint64_t>(oldPos) > oldSize)) {
      return Fail(wrapf(ErrCorrupt, "seek moves oldPos out of bounds"));
    }
    out.tuples.push_back(t);
    out.addTotal += t.addLen;
    out.copyTotal += t.copyLen;
  }
}

Result<std::string> Apply(std::string_view oldFile, std::string_view patch) {
  auto h = parseHeader(patch);
  if (!h) return Fail(h.error());
  if (oldFile.size() != h->oldSize) {
    return Fail(wrapf(ErrOldSizeMismatch, "got {}, want {}", oldFile.size(), h->oldSize));
  }
  if (!sameDigest(crypto::Sha256Raw(oldFile), h->oldSHA256)) return Fail(ErrOldHashMismatch);
  if (h->newSize > kMaxNewSize) return Fail(wrapf(ErrOutputLimit, "new size {}", h->newSize));

  std::string_view ctrlField = patch.substr(kHeaderSize, h->ctrlLen);
  std::string_view diffField = patch.substr(kHeaderSize + h->ctrlLen, h->diffLen);
  std::string_view extraField = patch.substr(kHeaderSize + h->ctrlLen + h->diffLen, h->extraLen);
  auto ctrl = decodeAndValidateCtrl(ctrlField, h->oldSize, h->newSize);
  if (!ctrl) return Fail(ctrl.error());

  GzipReader diff, extra;
  if (auto st = diff.Open(diffField); !st) return Fail(wrapf(ErrCorrupt, "open diff stream: {}", st.error().message()));
  if (auto st = extra.Open(extraField); !st) {
    return Fail(wrapf(ErrCorrupt, "open extra stream: {}", st.error().message()));
  }

  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(h->newSize, kInitialOutputCap)));
  std::string chunk;
  uint64_t oldPos = 0;  // validated: never negative while bytes are still added
  for (const ctrlTuple& t : ctrl->tuples) {
    for (uint64_t left = t.addLen; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      auto st = diff.Read(n, chunk);
      if (!st) return Fail(wrapf(ErrCorrupt, "read diff stream: {}", st.error().message()));
      if (chunk.size() < n) return Fail(wrapf(ErrCorrupt, "read diff stream: {}", chunk.empty() ? "EOF" : "unexpected EOF"));
      for (size_t i = 0; i < n; ++i) {
        chunk[i] = static_cast<char>(static_cast<unsigned char>(chunk[i]) +
                                     static_cast<unsigned char>(oldFile[oldPos + i]));
      }
      out += chunk;
      oldPos += n;
      left -= n;
    }
    for (uint64_t left = t.copyLen; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      auto st = extra.Read(n, chunk);
      if (!st) return Fail(wrapf(ErrCorrupt, "read extra stream: {}", st.error().message()));
      if (chunk.size() < n) return Fail(wrapf(ErrCorrupt, "read extra stream: {}", chunk.empty() ? "EOF" : "unexpected EOF"));
      out += chunk;
      left -= n;
    }
    oldPos = static_cast<uint64_t>(static_cast<int64_t>(oldPos) + t.seek);
  }
  if (auto st = ensureGzipEOF(diff); !st) {
    return Fail(wrapf(ErrCorrupt, "diff stream trailing/crc: {}", st.error().message()));
  }
  if (auto st = ensureGzipEOF(extra); !st) {
    return Fail(wrapf(ErrCorrupt, "extra stream trailing/crc: {}", st.error().message()));
  }
  if (out.size() != h->newSize) return Fail(wrapf(ErrNewSizeMismatch, "got {}, want {}", out.size(), h->newSize));
  if (!sameDigest(crypto::Sha256Raw(out), h->newSHA256)) return Fail(ErrNewHashMismatch);
  return out;
}

}  // namespace tl::delta
