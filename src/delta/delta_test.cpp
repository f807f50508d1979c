#include "delta/delta.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto.h"
#include "testutil/patch_writer.h"

namespace tl::delta {
namespace {

using testutil::Assemble;
using testutil::Gzip;
using testutil::PartsFor;
using testutil::PatchParts;
using testutil::PatchTuple;

const std::string kOld = "ABCDEFGH";

// "ABCDEFGH" -> "EFGHABCD!": seek forward, add four, seek back past the start of that run,
// add four, copy one.
PatchParts rotateParts() {
  return PartsFor(kOld, "EFGHABCD!", {{0, 0, 4}, {4, 0, -8}, {4, 1, 0}}, std::string(8, '\0'), "!");
}

struct Vector {
  Vector(std::string n, std::function<std::string()> p, std::string o, const ErrorCode* w, std::string m,
         bool pre = false, std::string out = "")
      : name(std::move(n)), patch(std::move(p)), old(std::move(o)), want(w), message(std::move(m)), prefix(pre),
        output(std::move(out)) {}
  std::string name;
  std::function<std::string()> patch;  // the patch bytes
  std::string old = kOld;
  const ErrorCode* want = nullptr;     // nullptr: success
  std::string message;                 // the whole message, or its start when prefix is set
  bool prefix = false;
  std::string output;                  // on success
};

std::string corrupt(std::string_view detail) { return std::string(ErrCorrupt.message) + ": " + std::string(detail); }

std::vector<Vector> vectors() {
  std::vector<Vector> v;
  v.push_back({"107 bytes", [] { return std::string("TLD1") + std::string(103, '\0'); }, kOld, &ErrTruncated,
               std::string(ErrTruncated.message)});
  v.push_back({"bad magic", [] { return std::string("TLD2") + std::string(104, '\0'); }, kOld, &ErrInvalidMagic,
               std::string(ErrInvalidMagic.message)});
  v.push_back({"one byte short", [] { auto p = Assemble(rotateParts()); p.pop_back(); return p; }, kOld,
               &ErrTruncated, std::string(ErrTruncated.message)});
  v.push_back({"one byte long", [] { return Assemble(rotateParts()) + "x"; }, kOld, &ErrCorrupt,
               std::string(ErrCorrupt.message)});
  v.push_back({"ctrlLen 0", [] { auto p = rotateParts(); p.ctrl.clear(); return Assemble(p); }, kOld, &ErrCorrupt,
               corrupt("open ctrl stream: EOF")});
  v.push_back({"old byte flipped", [] { return Assemble(rotateParts()); }, "ABCDEFGX", &ErrOldHashMismatch,
               std::string(ErrOldHashMismatch.message)});
  v.push_back({"old size differs", [] { return Assemble(rotateParts()); }, "ABCDEFG", &ErrOldSizeMismatch,
               std::string(ErrOldSizeMismatch.message) + ": got 7, want 8"});
  v.push_back({"newSize above the limit",
               [] { auto p = rotateParts(); p.newSize = 536870913; return Assemble(p); }, kOld, &ErrOutputLimit,
               std::string(ErrOutputLimit.message) + ": new size 536870913"});
  // Exactly the limit passes the size test and fails later, on the control total.
  v.push_back({"newSize at the limit",
               [] { auto p = rotateParts(); p.newSize = 536870912; return Assemble(p); }, kOld, &ErrCorrupt,
               corrupt("ctrl total bytes 9 != newSize 536870912")});
  v.push_back({"zero first tuple accepted",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{0, 0, 0}, {4, 0, 0}}, std::string(4, '\0'), "")); },
               kOld, nullptr, "", false, "ABCD"});
  v.push_back({"zero tuple later refused",
               [] {
                 return Assemble(PartsFor(kOld, "ABCD", {{2, 0, 0}, {0, 0, 0}, {2, 0, 0}}, std::string(4, '\0'), ""));
               },
               kOld, &ErrCorrupt, corrupt("redundant zero ctrl tuple")});
  v.push_back({"short control stream",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{3, 0, 0}}, std::string(4, '\0'), "")); }, kOld,
               &ErrCorrupt, corrupt("ctrl total bytes 3 != newSize 4")});
  v.push_back({"tuple cut in half",
               [] {
                 auto p = PartsFor(kOld, "ABCD", {{4, 0, 0}}, std::string(4, '\0'), "");
                 p.ctrl = Gzip(testutil::CtrlBytes({{4, 0, 0}}).substr(0, 12));
                 return Assemble(p);
               },
               kOld, &ErrCorrupt, corrupt("read ctrl tuple: unexpected EOF")});
  v.push_back({"addLen above newSize",
               [] { auto p = PartsFor(kOld, "ABCD", {{5, 0, 0}}, std::string(5, '\0'), ""); return Assemble(p); },
               kOld, &ErrCorrupt, corrupt("addLen overflows newSize")});
  v.push_back({"copyLen above newSize",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{2, 3, 0}}, std::string(2, '\0'), "xyz")); }, kOld,
               &ErrCorrupt, corrupt("copyLen overflows newSize")});
  v.push_back({"seek to oldSize then copy only",
               [] { return Assemble(PartsFor(kOld, "ABxy", {{2, 0, 6}, {0, 2, 0}}, std::string(2, '\0'), "xy")); },
               kOld, nullptr, "", false, "ABxy"});
  v.push_back({"seek to oldSize then add",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{2, 0, 6}, {2, 0, 0}}, std::string(4, '\0'), "")); },
               kOld, &ErrCorrupt, corrupt("ctrl oldPos/addLen out of bounds")});
  v.push_back({"seek out of the old file mid-stream",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{2, 0, 7}, {2, 0, 0}}, std::string(4, '\0'), "")); },
               kOld, &ErrCorrupt, corrupt("seek moves oldPos out of bounds")});
  v.push_back({"seek overflow",
               [] {
                 return Assemble(PartsFor(kOld, "ABCD", {{2, 0, INT64_MAX}, {2, 0, 0}}, std::string(4, '\0'), ""));
               },
               kOld, &ErrCorrupt, corrupt("seek overflow")});
  v.push_back({"wild last seek accepted",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{4, 0, -1000000}}, std::string(4, '\0'), "")); }, kOld,
               nullptr, "", false, "ABCD"});
  v.push_back({"one trailing diff byte",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{4, 0, 0}}, std::string(5, '\0'), "")); }, kOld,
               &ErrCorrupt, corrupt("diff stream trailing/crc: unexpected trailing compressed bytes")});
  v.push_back({"diff stream short",
               [] { return Assemble(PartsFor(kOld, "ABCD", {{4, 0, 0}}, std::string(3, '\0'), "")); }, kOld,
               &ErrCorrupt, corrupt("read diff stream: unexpected EOF")});
  v.push_back({"empty new file", [] { return Assemble(PartsFor(kOld, "", {}, "", "")); }, kOld, nullptr, "", false,
               ""});
  v.push_back({"bytes add modulo 256",
               [] { return Assemble(PartsFor("\xF0", "\x10", {{1, 0, 0}}, "\x20", "")); }, "\xF0", nullptr, "",
               false, "\x10"});
  v.push_back({"two gzip members in one field",
               [] {
                 auto p = rotateParts();
                 p.extra = Gzip("") + Gzip("!");
                 p.diff = Gzip(std::string(3, '\0')) + Gzip(std::string(5, '\0'));
                 return Assemble(p);
               },
               kOld, nullptr, "", false, "EFGHABCD!"});
  v.push_back({"bytes after a member",
               [] { auto p = rotateParts(); p.extra += "junk-after-member"; return Assemble(p); }, kOld,
               &ErrCorrupt, corrupt("extra stream trailing/crc: gzip: invalid header")});
  v.push_back({"broken crc",
               [] {
                 auto p = rotateParts();
                 p.diff[p.diff.size() - 8] ^= 0x55;  // first byte of the CRC-32 trailer
                 return Assemble(p);
               },
               kOld, &ErrCorrupt, std::string(ErrCorrupt.message) + ": ", true});
  v.push_back({"new hash differs",
               [] { auto p = rotateParts(); p.newSHA256 = crypto::Sha256Raw("other"); return Assemble(p); }, kOld,
               &ErrNewHashMismatch, std::string(ErrNewHashMismatch.message)});
  return v;
}

TEST(DeltaApply, Vectors) {
  for (const Vector& c : vectors()) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.old, c.patch());
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.output);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Identity survives the caller's wrapping.
    Error wrapped = Wrap(got.error(), "apply patch hop {} ({}->{})", 1, "0.2.30", "0.2.31");
    EXPECT_TRUE(wrapped.Is(*c.want)) << got.error().message();
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(DeltaApply, EmptyResultHashesToNoBytes) {
  auto p = PartsFor(kOld, "", {}, "", "");
  EXPECT_EQ(crypto::HexEncode(p.newSHA256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto got = Apply(kOld, Assemble(p));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(DeltaApply, RotationWithNegativeSeekByteForByte) {
  auto got = Apply(kOld, Assemble(rotateParts()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "EFGHABCD!");
}

TEST(DeltaApply, WriterPatchRebuildsLargerFile) {
  std::string oldFile = crypto::RandomBytes(300000);
  std::string newFile = oldFile.substr(0, 100000) + "inserted" + oldFile.substr(100000) + crypto::RandomBytes(777);
  auto got = Apply(oldFile, testutil::MakePatch(oldFile, newFile));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got == newFile);
}

TEST(DeltaHeader, LengthsAreCheckedWithoutWrapping) {
  auto p = rotateParts();
  std::string bytes = Assemble(p);
  // A ctrlLen near 2^64 would wrap a naive sum back to the real length.
  for (int i = 0; i < 8; ++i) bytes[84 + i] = '\xff';
  auto h = parseHeader(bytes);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(ErrTruncated));
}

}  // namespace
}  // namespace tl::delta
