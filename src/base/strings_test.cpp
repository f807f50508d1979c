#include "base/strings.h"

#include <gtest/gtest.h>

namespace tl::str {
namespace {

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes, not an error
      {"\x80", 0xFFFD, 1},          // stray continuation byte
      {"\xc0\x80", 0xFFFD, 1},      // overlong NUL
      {"\xe0\x80\xaf", 0xFFFD, 1},  // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},  // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xe4\xb8", 0xFFFD, 1},      // truncated
      {"\xff", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }
}

TEST(DecodeRuneTest, AppendRoundTripsAndReplacesSurrogates) {
  std::string out;
  for (char32_t cp : {char32_t{'x'}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) AppendRune(out, cp);
  size_t i = 0;
  for (char32_t want : {char32_t{'x'}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) {
    Rune r = DecodeRune(out, i);
    EXPECT_EQ(r.cp, want);
    i += r.size;
  }
  std::string bad;
  AppendRune(bad, 0xD800);
  EXPECT_EQ(bad, "\xef\xbf\xbd");
}

TEST(SpaceTest, UnicodeWhiteSpace) {
  // NEL, NBSP, ideographic space, line separator all count; zero-width space does not.
  EXPECT_EQ(TrimSpace("\xc2\x85\xc2\xa0 \t x y \xe3\x80\x80\xe2\x80\xa8\n"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(TrimLeftSpace("  a  "), "a  ");
  EXPECT_EQ(TrimRightSpace("  a  "), "  a");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");  // an invalid byte is not space
  // Trailing bytes that only look like the tail of a space (a stray continuation byte, a cut
  // sequence) are not space either.
  EXPECT_EQ(TrimSpace("x\x80\xa0 "), "x\x80\xa0");
  EXPECT_EQ(TrimSpace("x\xe3\x80 "), "x\xe3\x80");
  EXPECT_EQ(TrimSpace("x\xc2\xa0\xc2\xa0"), "x");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  // Of the control bytes only tab to carriage return are space; DEL is none.
  EXPECT_EQ(TrimSpace("\v\f\x1f a\x7f\x08 \v"), "\x1f a\x7f\x08");
  EXPECT_EQ(TrimSpace(std::string_view("\0 a\0", 5)), std::string_view("\0 a\0", 5));

  auto f = Fields("  a\tb\xe3\x80\x80" "c \n ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(Fields(" \t ").empty());
  // The collapse agrees with the fields joined by one space, Unicode spaces and bad bytes included.
  for (std::string_view text : {"  one \n\t two  three ", "", " \t ", "a\xc2\xa0\xc2\xa0" "b\xe3\x80\x80" "c",
                                "\xff x\x01y \xe2\x80\x83 z\xe3\x80", "solo"}) {
    std::string joined;
    for (auto field : Fields(text)) joined += (joined.empty() ? "" : " ") + std::string(field);
    EXPECT_EQ(CollapseSpace(text), joined) << text;
  }
  EXPECT_EQ(CollapseSpace("  one \n\t two  three "), "one two three");
}

TEST(CaseTest, MapsAsGo) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ"},
      {"ΑΒΓ δεζ", "αβγ δεζ", "ΑΒΓ ΔΕΖ"},
      {"Straße", "straße", "STRAßE"},  // simple mapping: ß has no single upper case
      {"İ", "i", "İ"},  // simple mapping, no combining dot
      {"中文", "中文", "中文"},
      {"a\xffZ", "a\xef\xbf\xbdz", "A\xef\xbf\xbdZ"},  // invalid bytes become U+FFFD, as strings.Map does
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(ToLowerASCII("ÀBC"), "Àbc");
}

TEST(CaseTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"C:\\Work", "c:\\work", true},
      {"k", "\xe2\x84\xaa", true},  // Kelvin sign folds to k
      {"s", "\xc5\xbf", true},      // long s
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ß", "ẞ", true},
      {"ǅ", "ǆ", true},
      {"İ", "i", false},  // Go keeps the Turkish i's apart
      {"ı", "I", false},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(RuneTest, CountingAndPrefixes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("中\xff\xfe文"), 4u);  // each invalid byte is one character
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);     // a truncated sequence is two invalid bytes
  EXPECT_EQ(FirstRunes("中文字符", 2), "中文");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  EXPECT_EQ(FirstRunes("a\xffz", 2), "a\xff");
  EXPECT_EQ(FirstRunes("abc", 0), "");

  EXPECT_TRUE(ValidUTF8("héllo 中"));
  EXPECT_FALSE(ValidUTF8("a\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xe4\xb8"), "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("ok 中"), "ok 中");
}

// Long texts go eight ASCII bytes at a time: every cut and count must still fall where a rune
// by rune walk puts it, with the multi-byte and invalid bytes at every place of such a block.
TEST(RuneTest, LongTextsCountAndCutAsRuneByRune) {
  auto walk = [](std::string_view s, size_t n) {
    size_t i = 0, k = 0;
    for (; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
    return std::pair<size_t, size_t>{i, k};
  };
  const std::string inserts[] = {"中", "é", "\xff", "\xe4\xb8", "\xf0\x9f\x98\x80", "\xed\xa0\x80"};
  for (const auto& ins : inserts) {
    for (size_t at = 0; at < 20; ++at) {
      std::string s = std::string(at, 'a') + ins + std::string(23, 'b') + ins + std::string(at % 9, 'c');
      EXPECT_EQ(RuneCount(s), walk(s, s.size()).second) << at;
      for (size_t n = 0; n <= s.size(); ++n) {
        EXPECT_EQ(FirstRunes(s, n).size(), walk(s, n).first) << at << " " << n;
      }
    }
  }
}

TEST(SplitTest, AsGoStrings) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitCopy("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitCopy("", ","), (V{""}));
  EXPECT_EQ(SplitCopy(",", ","), (V{"", ""}));
  EXPECT_EQ(SplitCopy("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(SplitCopy("中a\xff", ""), (V{"中", "a", "\xff"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abab", "ab", ""), "");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

TEST(TrimTest, PrefixSuffixCutset) {
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimPrefix("x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("a.json", ".json"), "a");
  EXPECT_EQ(Trim("//a/b//", "/"), "a/b");
  EXPECT_EQ(TrimLeft("\\/a/", "/\\"), "a/");
  EXPECT_EQ(TrimRight("a/\\", "/\\"), "a");
  EXPECT_EQ(Trim("///", "/"), "");
}

TEST(QuoteTest, AsStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"中文 é", "\"中文 é\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable for strconv
      {"\xc2\xad", R"("\u00ad")"},           // soft hyphen (format character)
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format character
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ParseInt64Test, WholeDecimalOnly) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+7", true, 7},
      {"-15", true, -15},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.5", false, 0},
      {" 1", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    EXPECT_EQ(ParseInt64(c.in, got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace tl::str
