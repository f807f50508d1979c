/*
 * Checks readTranscriptDelta end to end on real files: each case writes a transcript, reads it
 * from some offset, and compares both the lines handed on and the offset returned. The two belong
 * together, since the returned offset is where the next call starts: too small repeats lines, too
 * large loses them. The Read helper turns a call into one comparable value, and the fixture
 * supplies the folder and the writes. A few cases call the reader directly because they expect an
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "parser/skeleton.h"
#include "testutil/testutil.h"

namespace tl::parser {
namespace {

using Lines = std::vector<std::string>;

struct Delta {
  Lines lines;
  int64_t offset = 0;
};

// A failed read is reported as a test failure and leaves the offset at -1, which no successful
// read returns for the offsets used here.
Delta Read(const std::string& path, int64_t offset, int64_t maxLine = kMaxTranscriptLine) {
  Delta d;
  auto next = readTranscriptDelta(path, offset, [&d](std::string_view l) { d.lines.emplace_back(l); }, maxLine);
  EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().message());
  d.offset = next.value_or(-1);
  return d;
}

class TranscriptDelta : public ::testing::Test {
 protected:
  testutil::TestHomes homes;
  std::string Write(const std::string& content) { return homes.user().Write("t.jsonl", content); }
  void Append(const std::string& path, const std::string& content) {
    ASSERT_TRUE(platform::AppendFile(path, content).has_value());
  }
};

TEST_F(TranscriptDelta, HalfWrittenLastLineWaitsForItsLineFeed) {
  const std::string done = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";
  auto path = Write(done + "{\"n\":4,\"te");
  auto first = Read(path, 0);
  EXPECT_EQ(first.lines, (Lines{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  // Each line is 7 bytes and a line feed, so the offset is 3 * 8 = 24, the first byte of the
  // unfinished entry.
  EXPECT_EQ(first.offset, int64_t(done.size()));

  // Nothing new yet: the same call gives nothing and stays put.
  auto again = Read(path, first.offset);
  EXPECT_TRUE(again.lines.empty());
  EXPECT_EQ(again.offset, first.offset);

  Append(path, "xt\":\"x\"}\n");
  auto second = Read(path, first.offset);
  EXPECT_EQ(second.lines, (Lines{R"({"n":4,"text":"x"})"}));
  EXPECT_EQ(second.offset, platform::Stat(path)->size);
}

TEST_F(TranscriptDelta, CompleteLastLineWithoutLineFeedIsTaken) {
  // The blanks round the last value are not handed on but do count as consumed: 8 + 2 + 7 + 2 =
  // 19, the file's size.
  auto path = Write("{\"n\":1}\n  {\"n\":2}  ");
  auto d = Read(path, 0);
  EXPECT_EQ(d.lines, (Lines{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(d.offset, platform::Stat(path)->size);
}

TEST_F(TranscriptDelta, OffsetsOutsideTheFileRestartAtZero) {
  auto path = Write("{\"a\":1}\n{\"b\":2}\n");
  // One offset past the end and one below zero; both must read the two 8-byte lines again and end
  // at 16.
  for (int64_t offset : {int64_t(5000), int64_t(-3)}) {
    auto d = Read(path, offset);
    EXPECT_EQ(d.lines, (Lines{R"({"a":1})", R"({"b":2})"})) << offset;
    EXPECT_EQ(d.offset, 16) << offset;
  }
  auto atEnd = Read(path, 16);
  EXPECT_TRUE(atEnd.lines.empty());
  EXPECT_EQ(atEnd.offset, 16);
}

TEST_F(TranscriptDelta, BlankCRLFAndByteOrderMarkLinesAreConsumed) {
  const std::string content = "\xEF\xBB\xBF{\"a\":1}\r\n\r\n\xEF\xBB\xBF\n   \n{\"b\":2}\r\nnot json\r\n";
  auto path = Write(content);
  auto d = Read(path, 0);
  // No JSON check here: the agent's fold skips what does not decode.
  EXPECT_EQ(d.lines, (Lines{R"({"a":1})", R"({"b":2})", "not json"}));
  // Lines left blank once the mark and spaces are gone still advance the offset by their raw
  // length.
  EXPECT_EQ(d.offset, int64_t(content.size()));
}

TEST_F(TranscriptDelta, MissingFileAndEmptyPathKeepTheOffset) {
  EXPECT_EQ(Read(homes.user().Path("absent.jsonl"), 42).offset, 42);
  EXPECT_EQ(Read("   ", 7).offset, 7);
}

TEST_F(TranscriptDelta, UnreadableFileIsAnError) {
  auto dir = homes.user().Path("folder.jsonl");
  ASSERT_TRUE(platform::MkdirAll(dir).has_value());
  int calls = 0;
  auto next = readTranscriptDelta(dir, 0, [&calls](std::string_view) { ++calls; });
  EXPECT_FALSE(next.has_value());
  EXPECT_EQ(calls, 0);
#ifdef _WIN32
  // A file another program holds open without sharing: it is there, and cannot be read.
  auto held = Write("{\"n\":1}\n");
  testutil::HeldWithoutSharing lock(held);
  ASSERT_TRUE(lock.held());
  EXPECT_FALSE(readTranscriptDelta(held, 0, [&calls](std::string_view) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
#endif
}

TEST_F(TranscriptDelta, StreamsLinesAcrossChunkBoundaries) {
  // Several chunks' worth of lines of varied lengths, so that line feeds fall at every
  // position relative to the read chunks.
  std::string content;
  Lines want;
  // Pads cycle through 0 to 996 characters, and the total passes 3 MiB, so at least three chunk
  // boundaries are crossed.
  for (int i = 0; content.size() < 3u * (1u << 20) + 777; ++i) {
    std::string line = "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(size_t(i % 997), 'x') + "\"}";
    want.push_back(line);
    content += line + "\n";
  }
  auto path = Write(content + "{\"partial\":");
  auto d = Read(path, 0);
  ASSERT_EQ(d.lines.size(), want.size());
  EXPECT_EQ(d.lines, want);
  EXPECT_EQ(d.offset, int64_t(content.size()));
}

TEST_F(TranscriptDelta, OverlongLinesAreConsumedButNotHandedOn) {
  const std::string big = "{\"big\":\"" + std::string(200, 'x') + "\"}";
  auto path = Write("{\"a\":1}\n" + big + "\n{\"b\":2}\n" + big);
  // The big line is 8 + 200 + 2 = 210 bytes, over the limit of 100 given here.
  auto d = Read(path, 0, 100);
  EXPECT_EQ(d.lines, (Lines{R"({"a":1})", R"({"b":2})"}));
  // The overlong unterminated tail is left where it starts.
  EXPECT_EQ(d.offset, int64_t(8 + big.size() + 1 + 8));
}

}  // namespace
}  // namespace tl::parser
