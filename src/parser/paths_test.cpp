#include "parser/paths.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace tl::parser {
namespace {

struct URICase {
  const char* in;
  const char* windows;
  const char* posix;
};

TEST(DecodeFileURI, DecodesURIsAndCleansPaths) {
  const URICase cases[] = {
      {"file:///C:/Users/dev/My%20Project", R"(C:\Users\dev\My Project)", "C:/Users/dev/My Project"},
      {"FILE:///c%3A/work/app", R"(c:\work\app)", "c:/work/app"},
      {"file://localhost/C:/x/../y", R"(C:\y)", "C:/y"},
      {"file://LocalHost/home/u", R"(\home\u)", "/home/u"},
      // Another machine's share stays that machine's path; it is never read as a local folder.
      {"file://fileserver/share/repo", R"(\\fileserver\share\repo)", "//fileserver/share/repo"},
      {"file:///home/u/a%2520b", R"(\home\u\a b)", "/home/u/a b"},
      {"file:///home/u/100%25", R"(\home\u\100%)", "/home/u/100%"},
      {"file:///home/u/x?query#frag", R"(\home\u\x)", "/home/u/x"},
      {"/c/Users/dev", R"(C:\Users\dev)", "/c/Users/dev"},
      {"/C:/Users/dev/", R"(C:\Users\dev)", "C:/Users/dev"},
      {"  /home/u/./p/  ", R"(\home\u\p)", "/home/u/p"},
      {"relative/dir", R"(relative\dir)", "relative/dir"},
      {"file:///bad%zzescape", "", ""},
      {"file://host with space/x", "", ""},
      {"file://host:port/x", "", ""},
      {"file://", "", ""},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeFileURIWith(c.in, PathRules::Windows), c.windows) << c.in;
    EXPECT_EQ(decodeFileURIWith(c.in, PathRules::Posix), c.posix) << c.in;
  }
}

TEST(DecodeFileURIList, TakesFirstDecodableEntry) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["", "  ", "file:///home/u/a%20b", "/other"])", "/home/u/a b"},
      {R"(["  ", ""])", ""},
      {R"(["/a", 3])", ""},
      {R"([not json)", ""},
      {R"("file:///home/u/q")", "/home/u/q"},
      {R"("unterminated)", "\"unterminated"},
      {"file:///home/u/plain", "/home/u/plain"},
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(DecodeFileURIList(in), HostPathRules() == PathRules::Posix ? std::string(want) : DecodeFileURI(want))
        << in;
  }
}

TEST(CollapseWhitespace, JoinsPiecesWithOneBlank) {
  EXPECT_EQ(collapseWhitespace("\t Fix  the\r\nbuild \u00a0 now\n"), "Fix the build now");
  EXPECT_EQ(collapseWhitespace(" \n "), "");
}

TEST(IsSafePathID, OnlyPlainFileNames) {
  for (const char* ok : {"a", "3f2c-9A_b.1", "..."}) EXPECT_TRUE(isSafePathID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a b", "a*", "会话"}) {
    EXPECT_FALSE(isSafePathID(bad)) << bad;
  }
}

TEST(IsPathWithinDir, IsStrictLexicalContainment) {
  struct Case {
    const char* path;
    const char* folder;
    PathRules rules;
    bool want;
  };
  const Case cases[] = {
      {"/work/app", "/work/app", PathRules::Posix, false},
      {"/work/app/src/main.go", "/work/app", PathRules::Posix, true},
      {"/work/app/./src/../x", "/work/app/", PathRules::Posix, true},
      {"/work/application", "/work/app", PathRules::Posix, false},
      {"/work", "/work/app", PathRules::Posix, false},
      {"/work/app/..x", "/work/app", PathRules::Posix, true},
      {"rel/x", "/work", PathRules::Posix, false},
      {"/Work/App/x", "/work/app", PathRules::Posix, false},
      {R"(C:\Work\App\x)", "c:/work/app", PathRules::Windows, true},
      {R"(C:\work\app)", R"(C:\work\app\)", PathRules::Windows, false},
      {R"(D:\work\app\x)", R"(C:\work\app)", PathRules::Windows, false},
      {R"(C:\work\appx\y)", R"(C:\work\app)", PathRules::Windows, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPathWithinDirWith(c.path, c.folder, c.rules), c.want) << c.path << " in " << c.folder;
  }
}

TEST(BuildDeterministicEventUID, IsStableAndSensitiveToEveryValue) {
  const std::string base[7] = {"codex", "turn_complete", "root", "sub:child:turn-1", "2025-01-02T03:04:05Z",
                               "fix it", "done"};
  auto uid = [](const std::string (&v)[7]) { return buildDeterministicEventUID(v[0], v[1], v[2], v[3], v[4], v[5], v[6]); };
  const std::string id = uid(base);
  EXPECT_TRUE(RE2::FullMatch(id, "evt_[0-9a-f]{24}")) << id;
  EXPECT_EQ(uid(base), id);
  for (int i = 0; i < 7; ++i) {
    std::string changed[7];
    std::copy(std::begin(base), std::end(base), changed);
    changed[i] += "x";
    EXPECT_NE(uid(changed), id) << "value " << i;
  }
}

TEST(BuildDeterministicEventUID, HashesPromptAsRedacted) {
  // Two prompts that differ only inside a secret give one id: the secret never reaches the hash.
  auto a = buildDeterministicEventUID("codex", "turn_complete", "r", "s", "t",
                                      "use Authorization: Bearer abcdefgh12345678", "ok token=abc123456");
  auto b = buildDeterministicEventUID("codex", "turn_complete", "r", "s", "t",
                                      "use Authorization: Bearer zyxwvuts98765432", "ok token=zzz999");
  auto redacted = buildDeterministicEventUID("codex", "turn_complete", "r", "s", "t",
                                             "use Authorization: Bearer [REDACTED]", "ok token=[REDACTED]");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, redacted);
}

}  // namespace
}  // namespace tl::parser
