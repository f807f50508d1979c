/*
 * Writes delta patches that rebuild a new file from an old one. MakePatch turns matching runs into
 * tuples plus a diff and an extra stream, PartsFor hashes both files and compresses the three
 * streams, and Assemble lays the fields out in order. Assemble does not check that the parts
 * agree, so a test can alter them in between to get a broken patch.
 */
#include "testutil/patch_writer.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "base/crypto.h"

namespace tl::testutil {
namespace {

// Lowest byte first: 0x0102 goes out as 02 01 and then six zero bytes.
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  if (deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound is an upper limit for the whole output, which lets a single Z_FINISH call
  // complete the stream.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  return out;
}

std::string CtrlBytes(const std::vector<PatchTuple>& tuples) {
  std::string out;
  for (const auto& t : tuples) {
    put64(out, t.add);
    put64(out, t.copy);
    put64(out, static_cast<uint64_t>(t.seek));
  }
  return out;
}

PatchParts PartsFor(std::string_view oldFile, std::string_view newFile, const std::vector<PatchTuple>& tuples,
                    std::string_view diffRaw, std::string_view extraRaw) {
  PatchParts p;
  p.oldSize = oldFile.size();
  p.newSize = newFile.size();
  p.oldSHA256 = crypto::Sha256Raw(oldFile);
  p.newSHA256 = crypto::Sha256Raw(newFile);
  p.ctrl = Gzip(CtrlBytes(tuples));
  p.diff = Gzip(diffRaw);
  p.extra = Gzip(extraRaw);
  return p;
}

std::string Assemble(const PatchParts& p) {
  std::string out = p.magic;
  put64(out, p.oldSize);
  put64(out, p.newSize);
  // Copies are padded or cut to 32 bytes, so a hash of the wrong length set by a test does not
  // shift the fields after it.
  std::string o = p.oldSHA256, n = p.newSHA256;
  o.resize(32, '\0');
  n.resize(32, '\0');
  out += o;
  out += n;
  put64(out, p.ctrl.size());
  put64(out, p.diff.size());
  put64(out, p.extra.size());
  out += p.ctrl;
  out += p.diff;
  out += p.extra;
  return out;
}

std::string MakePatch(std::string_view oldFile, std::string_view newFile) {
  constexpr size_t B = 64;
  std::unordered_map<std::string_view, size_t> index;
  // Only old offsets that are multiples of 64 are indexed, and emplace keeps the first of several
  // equal blocks. The keys are views into oldFile, not copies.
  for (size_t o = 0; o + B <= oldFile.size(); o += B) index.emplace(oldFile.substr(o, B), o);

  std::vector<PatchTuple> tuples;
  std::string diff, extra;
  PatchTuple cur;
  bool first = true;
  uint64_t oldAfterAdd = 0;  // old position after the current tuple's add run
  size_t p = 0;
  while (p < newFile.size()) {
    // The lookup is tried at any new offset, aligned or not; with fewer than 64 bytes left, the
    // rest goes to the extra stream.
    auto it = p + B <= newFile.size() ? index.find(newFile.substr(p, B)) : index.end();
    if (it == index.end()) {
      extra.push_back(newFile[p]);
      ++cur.copy;
      ++p;
      continue;
    }
    // A hit means 64 equal bytes, so len ends up at least 64 and p always advances.
    size_t o = it->second, len = 0;
    while (p + len < newFile.size() && o + len < oldFile.size() && newFile[p + len] == oldFile[o + len]) ++len;
    // A match closes the tuple before it, whose seek leads from the end of its add run to the
    // match. Three unmatched bytes and then a match at old 128 give {0, 3, 128}; if that match
    // runs 100 bytes and the next is at 64, its seek is 64 - 228 = -164. A match at old 0 with
    // nothing before it needs no leading tuple.
    if (!(first && cur.copy == 0 && o == 0)) {
      cur.seek = static_cast<int64_t>(o) - static_cast<int64_t>(oldAfterAdd);
      tuples.push_back(cur);
    }
    first = false;
    cur = PatchTuple{len, 0, 0};
    diff.append(len, '\0');
    oldAfterAdd = o + len;
    p += len;
  }
  // The last tuple keeps seek 0, as no match follows it; an empty new file yields no tuples.
  if (cur.add || cur.copy) tuples.push_back(cur);
  return Assemble(PartsFor(oldFile, newFile, tuples, diff, extra));
}

}  // namespace tl::testutil
