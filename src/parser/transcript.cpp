// Reading what an agent appended to its transcript since the last hook call. After an offset
// reset the delta can be the whole transcript, hundreds of megabytes, inside a process the agent
// is waiting for, so it is streamed in fixed chunks and handed on one line at a time.
#include <algorithm>

#include "base/strings.h"
#include "parser/lines.h"
#include "parser/skeleton.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

constexpr size_t kChunk = 1 << 20;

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
  // A folder is no transcript: it goes on to the read, which refuses it. Windows gives a
  // folder the size 0, where the shortcut would take it for an empty file.
  if (start == size && !info->is_dir) return start;

  auto src = openFileSource(p, start);
  if (!src) return Fail(Wrap(src.error(), "read transcript"));
  int64_t consumed = 0;
  JSONDoc doc;
  // A delta smaller than a block is read into a buffer of its own size and one byte more (the
  // short read that tells the end lands in it too): a hook's delta of a few KiB takes no fresh
  // 1 MiB mapping. A line longer than that still grows the buffer to hold it.
  const size_t block = size_t(std::min<int64_t>(int64_t(kChunk), size - start + 1));
  auto st = forEachLine(*src, block, maxLine, [&](const LineView& line) {
    if (line.Terminated) {
      if (!line.Overlong && !line.Text.empty()) onLine(line.Text);
      consumed += line.Length + 1;
      return;
    }
    // What follows the last line feed may still be being written: it is taken only when it is
    // already a whole JSON value, and otherwise left for the next call to start at.
    if (!line.Overlong && !line.Text.empty() && doc.Parse(line.Text)) {
      onLine(line.Text);
      consumed += line.Length;
    }
  });
  if (!st) return Fail(Wrap(st.error(), "read transcript"));
  return start + consumed;
}

}  // namespace tl::parser
