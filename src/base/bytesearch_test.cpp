#include "base/bytesearch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tl::bytes {
namespace {

bool Oracle(std::string_view text, const std::vector<std::string_view>& needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Every needle set against texts of every length up to a few blocks, with the needle (or a near
// miss of it) at every place: a match at a block's last places, in the tail after the blocks, or
// cut by the end of the text are where a block search goes wrong.
TEST(ContainsAny, AgreesWithASearchPerNeedleAtEveryPlace) {
  struct Case {
    const char* name;
    std::vector<std::string_view> needles;
    std::string planted;  // put into the text at each place
  };
  const std::vector<Case> cases = {
      {"quoted names", {"\"cwd\"", "\"workspace_path\"", "\"sessionId\"", "\"session_id\""}, "\"session_id\""},
      {"a near miss of a quoted name", {"\"sessionId\"", "\"session_id\""}, "\"session_ie\""},
      {"the name without its closing quote", {"\"text\""}, "\"text\\\""},
      {"two-byte and longer needles", {"ab", "\"tool_result\""}, "ab"},
      {"two-byte needle near a longer one", {"xq", "\"tool\""}, "\"tool\""},
      {"needles of different first bytes", {"{\"a\"", "[1,", "\"zz\""}, "[1,"},
      {"more needles than one block test holds",
       {"\"n1\"", "\"n2\"", "\"n3\"", "\"n4\"", "\"n5\"", "\"n6\"", "\"n7\"", "\"n8\"", "\"n9\""}, "\"n9\""},
      {"one byte", {"\n"}, "\n"},
  };
  for (const auto& c : cases) {
    for (size_t size = 0; size <= 80; ++size) {
      std::string base(size, 'x');
      // Quotes and letters around the places keep the block tests' first bytes busy.
      for (size_t i = 0; i < size; i += 5) base[i] = '"';
      EXPECT_EQ(ContainsAny(base, c.needles), Oracle(base, c.needles)) << c.name << " size " << size;
      for (size_t at = 0; at < size; ++at) {
        std::string text = base;
        text.replace(at, std::min(c.planted.size(), size - at), c.planted.substr(0, size - at));
        ASSERT_EQ(ContainsAny(text, c.needles), Oracle(text, c.needles)) << c.name << " size " << size << " at " << at;
      }
    }
  }
}

TEST(ContainsAny, EmptyNeedlesAndTexts) {
  using Needles = std::vector<std::string_view>;
  EXPECT_TRUE(ContainsAny("abc", Needles{"zz", ""}));
  EXPECT_TRUE(ContainsAny("", Needles{""}));
  EXPECT_FALSE(ContainsAny("", Needles{"a"}));
  EXPECT_FALSE(ContainsAny("abc", Needles{}));
}

}  // namespace
}  // namespace tl::bytes
