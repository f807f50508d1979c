// Reading what an agent appended to its transcript since the last hook call. After an offset
// reset the delta can be the whole transcript, hundreds of megabytes, inside a process the agent
// is waiting for, so it is streamed in fixed chunks and handed on one line at a time.
#include "base/strings.h"
#include "parser/skeleton.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

constexpr int64_t kChunk = 1 << 20;

// Accumulates one line across chunks; past the limit it only counts bytes.
class LineBuffer {
 public:
  explicit LineBuffer(int64_t limit) : limit_(limit) {}
  void Append(std::string_view piece) {
    length_ += int64_t(piece.size());
    if (overlong_) return;
    if (length_ > limit_) {
      overlong_ = true;
      bytes_.clear();
      bytes_.shrink_to_fit();
      return;
    }
    bytes_.append(piece);
  }
  int64_t Length() const { return length_; }
  bool Overlong() const { return overlong_; }
  std::string_view Text() const { return str::TrimSpace(StripBOM(bytes_)); }
  void Reset() {
    length_ = 0;
    overlong_ = false;
    bytes_.clear();
  }

 private:
  int64_t limit_;
  std::string bytes_;
  int64_t length_ = 0;
  bool overlong_ = false;
};

}  // namespace

Result<int64_t> readTranscriptDelta(std::string_view path, int64_t offset, const LineFunc& onLine,
                                    int64_t maxLine) {
  std::string p(str::TrimSpace(path));
  if (p.empty()) return offset;
  auto info = platform::Stat(p);
  if (!info) {
    if (info.error().Is(platform::ErrNotExist)) return offset;
    return Fail(Wrap(info.error(), "read transcript"));
  }
  const int64_t size = info->size;
  // An offset past the end means the file was truncated or replaced: read it from the start.
  const int64_t start = (offset >= 0 && offset <= size) ? offset : 0;
  if (start == size) return start;

  int64_t pos = start;
  int64_t consumed = 0;
  LineBuffer line(maxLine);
  while (true) {
    auto chunk = platform::ReadRegularFileRange(p, pos, kChunk);
    if (!chunk) return Fail(Wrap(chunk.error(), "read transcript"));
    if (chunk->empty()) break;
    pos += int64_t(chunk->size());
    std::string_view rest = *chunk;
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
      line.Append(rest.substr(0, lf));
      if (!line.Overlong()) {
        if (auto text = line.Text(); !text.empty()) onLine(text);
      }
      consumed += line.Length() + 1;
      line.Reset();
    }
    line.Append(rest);
  }

  // What follows the last line feed may still be being written: it is taken only when it is
  // already a whole JSON value, and otherwise left for the next call to start at.
  if (!line.Overlong()) {
    if (auto text = line.Text(); !text.empty()) {
      JSONDoc doc;
      if (doc.Parse(text)) {
        onLine(text);
        consumed += line.Length();
      }
    }
  }
  return start + consumed;
}

}  // namespace tl::parser
