/*
 * Pins down which bytes each URL part accepts and what the strict, host and lenient decoders make
 * of the same input, then checks fragment encoding. The hex digit helper is tested first because
 * the decoders rest on it.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tl::url {
namespace {

TEST(HexDigitValue, DigitsOfBothCasesAndNothingElse) {
  EXPECT_EQ(str::HexDigitValue('0'), 0);
  EXPECT_EQ(str::HexDigitValue('9'), 9);
  EXPECT_EQ(str::HexDigitValue('a'), 10);
  EXPECT_EQ(str::HexDigitValue('F'), 15);
  // The byte 0x80 is negative where char is signed, so it checks that such a value is no digit
  // either.
  for (char c : std::string_view("gG/:@` \x80")) EXPECT_EQ(str::HexDigitValue(c), -1) << int(c);
}

TEST(URLChars, HostAndUserinfoSets) {
  for (char c : std::string_view("aZ09-._~!$&'()*+,;=:[]<>\"\xC3")) EXPECT_TRUE(IsHostChar(c)) << c;
  for (char c : std::string_view("/?#@% {}|\\^`")) EXPECT_FALSE(IsHostChar(c)) << c;
  for (char c : std::string_view("aZ09-._:~!$&'()*+,;=%@")) EXPECT_TRUE(IsUserinfoChar(c)) << c;
  // Non-ASCII bytes separate the two sets: a host takes them as written, user information does
  // not.
  for (char c : std::string_view("/?#[] <>\"\x80")) EXPECT_FALSE(IsUserinfoChar(c)) << c;
}

// An empty optional means the strict form refuses the input; lenient is a plain string because
// that form has a result for every input.
struct UnescapeCase {
  std::string_view in;
  std::optional<std::string> path, host;
  std::string lenient;
};

TEST(Unescape, PathHostAndLenientForms) {
  const UnescapeCase cases[] = {
      {"a%20b", "a b", std::nullopt, "a b"},           // host: ASCII escape other than %25
      {"x%25y", "x%y", "x%y", "x%y"},                  // %25 is the one ASCII escape a host may hold
      {"%E4%B8%AD", "\xE4\xB8\xAD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a+b", "a+b", "a+b", "a+b"},                    // "+" is no blank outside a query
      {"%zz%41", std::nullopt, std::nullopt, "%zzA"},  // malformed escape: strict forms refuse
      {"ab%4", std::nullopt, std::nullopt, "ab%4"},    // cut-off escape at the end
      {"50%", std::nullopt, std::nullopt, "50%"},
      {"a/b", "a/b", std::nullopt, "a/b"},             // "/" may not stand in a host
      {"[::1]:80", "[::1]:80", "[::1]:80", "[::1]:80"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // Comparing optionals tells a refusal from an empty result, which the row with empty input
    // needs.
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
    EXPECT_EQ(HostUnescape(c.in), c.host) << c.in;
    EXPECT_EQ(UnescapeLenient(c.in), c.lenient) << c.in;
  }
}

}  // namespace
}  // namespace tl::url

namespace tl::url {
namespace {

TEST(FragmentEscape, TabNamesStayAndEverythingElseIsEncoded) {
  EXPECT_EQ(FragmentEscape("settings"), "settings");
  EXPECT_EQ(FragmentEscape("agent-sessions_v2.~"), "agent-sessions_v2.~");
  // The quote and the blank are encoded but the hyphens stay, so the text remains a single
  // argument.
  EXPECT_EQ(FragmentEscape("settings\" --disable-web-security"), "settings%22%20--disable-web-security");
  // A tab is byte 9 and must come out as "%09", with its leading zero.
  EXPECT_EQ(FragmentEscape("a\tb\n#/?&%"), "a%09b%0A%23%2F%3F%26%25");
  // Each character is three bytes in UTF-8, so two characters become six escapes.
  EXPECT_EQ(FragmentEscape("设置"), "%E8%AE%BE%E7%BD%AE");
}

}  // namespace
}  // namespace tl::url
