// The gzip side of the patch format, over zlib. Go's gzip reader is the model: opening reads
// the first header, members that follow one another are one stream, and after the last member
// there must be nothing at all (anything else has to parse as a further header).
#include <zlib.h>

#include <cstring>

#include "delta/delta.h"

namespace tl::delta {
namespace {

z_stream* zs(void* p) { return static_cast<z_stream*>(p); }

Error zlibError(z_stream* s, int rc) {
  std::string msg = s->msg ? s->msg : "";
  if (msg == "incorrect data check" || msg == "incorrect length check") return Error("gzip: invalid checksum");
  if (msg.find("header") != std::string::npos) return Error("gzip: invalid header");
  if (msg.empty()) msg = "zlib error " + std::to_string(rc);
  return Error("flate: " + msg);
}

}  // namespace

GzipReader::~GzipReader() {
  if (zs_) {
    inflateEnd(zs(zs_));
    delete zs(zs_);
  }
}

Status GzipReader::Open(std::string_view field) {
  if (field.empty()) return Fail(Error("EOF"));
  if (field.size() < 10) return Fail(Error("unexpected EOF"));
  if (static_cast<unsigned char>(field[0]) != 0x1f || static_cast<unsigned char>(field[1]) != 0x8b ||
      field[2] != 8) {
    return Fail(Error("gzip: invalid header"));
  }
  auto* s = new z_stream;
  std::memset(s, 0, sizeof *s);
  if (inflateInit2(s, 16 + MAX_WBITS) != Z_OK) {
    delete s;
    return Fail(Error("gzip: cannot initialise inflater"));
  }
  s->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(field.data()));
  s->avail_in = static_cast<uInt>(field.size());
  zs_ = s;
  return {};
}

Status GzipReader::Read(size_t n, std::string& out) {
  out.assign(n, '\0');
  size_t got = 0;
  z_stream* s = zs(zs_);
  while (got < n && !eof_) {
    if (memberEnded_) {
      // Another member follows: it must be a gzip member of its own. Checked only when more
      // bytes are wanted, as a lazy reader does.
      memberEnded_ = false;
      if (s->avail_in < 10 || s->next_in[0] != 0x1f || s->next_in[1] != 0x8b || s->next_in[2] != 8) {
        out.resize(got);
        return Fail(Error("gzip: invalid header"));
      }
      inflateReset(s);
    }
    s->next_out = reinterpret_cast<Bytef*>(out.data() + got);
    s->avail_out = static_cast<uInt>(n - got);
    int rc = inflate(s, Z_NO_FLUSH);
    got = n - s->avail_out;
    if (rc == Z_STREAM_END) {
      if (s->avail_in == 0) {
        eof_ = true;
        break;
      }
      memberEnded_ = true;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && s->avail_in == 0) {
      out.resize(got);
      return Fail(Error("unexpected EOF"));
    }
    if (rc == Z_BUF_ERROR) continue;  // output full; the loop condition ends it
    out.resize(got);
    return Fail(zlibError(s, rc));
  }
  out.resize(got);
  return {};
}

Status GzipReader::Close() { return {}; }

Status ensureGzipEOF(GzipReader& reader) {
  std::string one;
  auto st = reader.Read(1, one);
  if (!st) return st;
  if (one.empty()) return reader.Close();
  return Fail(Error("unexpected trailing compressed bytes"));
}

}  // namespace tl::delta
