/*
 * Runs tables of Windows paths through the lexical path functions; no file system is touched, so
 * the results are the same on any host. Cleaning is tested first, since joining, taking the
 * directory and comparing all pass through it. The later tables look at what each function adds:
 * volume detection, separators between parts, roots, letter case and element boundaries.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace tl::winpath {
namespace {

// Shared by the tables for Clean, Dir and Base, which each map one path to one text.
struct PathCase {
  std::string in, want;
};

TEST(WinpathCleanTest, AsGoOnWindows) {
  const PathCase cases[] = {
      {"", "."},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"C:/Work//app/", "C:\\Work\\app"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\b:\\..\\..\\..\\d", "c:\\d"},
      {"\\", "\\"},
      {"/", "\\"},
      {"a/./b/../c/", "a\\c"},
      {"../../x", "..\\..\\x"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\foo\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      {"//abc", "\\\\abc"},
      {"///abc", "\\\\\\abc"},
      {"//abc//", "\\\\abc\\\\"},
      {"\\\\.\\C:\\a\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\.\\UNC\\host\\share\\a\\..\\..\\b", "\\\\.\\UNC\\host\\share\\b"},
      // A cleaned relative path must not become a drive or device path.
      {"a/../c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"},
      {"a/../../c:", "..\\c:"},
      {".\\c:", ".\\c:"},
      {"foo:bar", "foo:bar"},
      {"/a/../?\?/a", "\\.\\??\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(WinpathVolumeTest, IsAbsAndVolumeName) {
  // The expected volume has backslashes even where the input has slashes, but its letters keep
  // their case.
  struct AbsCase {
    std::string in;
    bool abs;
    std::string vol;
  };
  const AbsCase cases[] = {
      {"C:\\", true, "C:"},
      {"c:/a/b", true, "c:"},
      {"c:", false, "c:"},
      {"c:a\\b", false, "c:"},
      {"c\\", false, ""},
      {"\\", false, ""},
      {"/Windows", false, ""},
      {"", false, ""},
      {"\\\\host\\share", true, "\\\\host\\share"},
      {"//host/share/foo", true, "\\\\host\\share"},
      {"\\\\host", true, "\\\\host"},
      {"\\\\host\\", true, "\\\\host\\"},
      {"\\\\\\host\\share", true, "\\\\\\host"},
      {"\\\\?\\a\\b\\c", true, "\\\\?\\a"},
      {"\\??\\a\\b", true, "\\??\\a"},
      {"\\\\.\\c:\\foo", true, "\\\\.\\c:"},
      {"\\\\.\\UNC\\host\\share\\foo", true, "\\\\.\\UNC\\host\\share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAbs(c.in), c.abs) << c.in;
    EXPECT_EQ(VolumeName(c.in), c.vol) << c.in;
  }
}

TEST(WinpathJoinTest, AsGoOnWindows) {
  struct JoinCase {
    std::vector<std::string> parts;
    std::string want;
  };
  // Empty parts add nothing, and if all are empty the result is empty rather than ".". After "C:"
  // no separator is put in, even across an empty part, so the path stays relative to the drive.
  // "C:" joined with "" is still cleaned, which gives "C:.".
  const JoinCase cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:", "a", "b"}, "C:a\\b"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", "a", "b"}, "\\a\\b"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},  // never builds a UNC path from pieces
      {{"\\\\", "a", "b"}, "\\\\a\\b"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"\\", "??\\a"}, "\\.\\??\\a"},
  };
  // A vector has no stream operator, so the wanted text identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(Join(c.parts), c.want) << c.want;
}

TEST(WinpathDirBaseTest, AsGoOnWindows) {
  // A UNC volume with nothing behind it comes back alone, while a separator behind it is kept as
  // the root. With a drive, the empty rest becomes ".", so "c:." stays "c:.".
  const PathCase dirs[] = {
      {"c:.", "c:."},
      {"c:/", "c:\\"},
      {"c:/foo", "c:\\"},
      {"c:x\\y\\z", "c:x\\y"},
      {"C:\\Users\\bob\\.codex\\config.json", "C:\\Users\\bob\\.codex"},
      {"file", "."},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\a", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"},
      {"\\\\\\\\", "\\\\\\\\"},
  };
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  // Trailing separators go before the volume does, so "c:\" and "\\host\share\" are left with
  // nothing and yield "\". Only an empty input yields ".".
  const PathCase bases[] = {
      {"", "."},
      {"c:\\", "\\"},
      {"c:.", "."},
      {"c:\\a\\b", "b"},
      {"c:a\\b", "b"},
      {"C:/x/Config/", "Config"},
      {"\\\\host\\share\\", "\\"},
      {"\\\\host\\share\\a", "a"},
      {"\\\\host\\share\\a\\b", "b"},
  };
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
}

TEST(WinpathCompareTest, EqualAndKeyIgnoreCaseAndSeparators) {
  EXPECT_TRUE(Equal("C:\\Users\\Bob\\", "c:/users/bob"));
  EXPECT_TRUE(Equal("C:\\Work\\.\\app\\..", "c:\\WORK"));
  // Letters outside ASCII must fold too, in both directions.
  EXPECT_TRUE(Equal("C:\\Ünïcode", "c:\\üNÏCODE"));
  EXPECT_FALSE(Equal("C:\\work", "C:\\workshop"));
  EXPECT_FALSE(Equal("C:\\work", "D:\\work"));
  EXPECT_EQ(Key("C:/Work/./App/.."), "c:\\work");
  EXPECT_EQ(Key("\\\\Server\\Share\\Dir\\"), "\\\\server\\share\\dir");
  // The two spellings differ in case, separators and a trailing slash, yet must give one map key.
  EXPECT_EQ(Key("C:\\Ärger"), Key("c:/äRGER/"));
}

TEST(WinpathCompareTest, IsWithinOnElementBoundaries) {
  struct Case {
    std::string child, parent;
    bool want;
  };
  // The parent's key gets a separator before the prefix test: "c:\workshop" does not start with
  // "c:\work\". Both sides are cleaned first, so "C:\a\..\b" counts as "c:\b" and lies outside
  // "C:\a". Empty paths are refused before cleaning, which would turn them into ".".
  const Case cases[] = {
      {"c:/work/app/src", "C:\\Work\\app", true},
      {"C:\\work", "C:\\work\\", true},
      {"C:\\work", "c:/WORK", true},
      {"C:\\workshop", "C:\\work", false},
      {"C:\\workspace\\x", "C:\\work", false},
      {"C:\\work", "C:\\work\\app", false},
      {"D:\\anything\\below", "d:\\", true},  // a drive root already ends in the separator
      {"C:\\x", "D:\\", false},
      {"\\\\server\\share\\team\\p", "\\\\SERVER\\share", true},
      {"\\\\server\\shared", "\\\\server\\share", false},
      {"C:\\a\\..\\b", "C:\\a", false},
      {"", "C:\\", false},
      {"C:\\x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.child, c.parent), c.want) << c.child << " in " << c.parent;
}

}  // namespace
}  // namespace tl::winpath
