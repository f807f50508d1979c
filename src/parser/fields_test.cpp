/*
 * Feeds small literal texts to the field readers and compares what comes back. Most tests walk a
 * table: a JSONDoc decodes the case's text, the resulting object or value goes to one helper, and
 * the failing text is printed beside the mismatch. The decoded values are views into their
 * decoder, so each test keeps that decoder alive, and gives it no other text, while it still reads
 * them. The prompt cleaners, the folder patterns and StripBOM take plain text and need no decoder.
 * The last test compares decoder addresses to see which uses of a thread share one.
 */
#include "parser/fields.h"

#include <gtest/gtest.h>

#include <vector>

namespace tl::parser {
namespace {

using Strings = std::vector<std::string>;

struct StrCase {
  const char* json;
  // An initializer_list only refers to its elements. Written as braces inside a local array of
  // cases, they live as long as that array; a StrCase copied out of it would be left with dangling
  // keys.
  Keys keys;
  const char* want;
};

// A key is passed over when its value is blank, a number, null or an object, so in the second case
// the 7 under session_id gives way to "abc". When no key is left the result is an empty string,
// the same as for a missing object.
TEST(FirstStr, TakesFirstNonBlankString) {
  const StrCase cases[] = {
      {R"({"session_id":"  ","sessionId":"  abc "})", {"session_id", "sessionId"}, "abc"},
      {R"({"session_id":7,"sessionId":"abc"})", {"session_id", "sessionId"}, "abc"},
      {R"({"session_id":"x","sessionId":"abc"})", {"session_id", "sessionId"}, "x"},
      {R"({"session_id":null,"sessionId":{"a":"b"}})", {"session_id", "sessionId"}, ""},
      {R"({})", {"a"}, ""},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    EXPECT_EQ(FirstStr(doc.ParseObject(c.json), c.keys), c.want) << c.json;
  }
  EXPECT_EQ(FirstStr(std::nullopt, {"a"}), "");
}

TEST(FirstSliceStr, KeepsTrimmedStringsAndMovesOnWhenNoneLeft) {
  JSONDoc doc;
  auto obj = doc.ParseObject(R"({"a":[1,"  ","  /repo "],"b":["  ",""],"c":["/x"],"d":"/y"})");
  // In "a" the 1 is no string and the two spaces trim to nothing, but "/repo" remains, so "c" is
  // not consulted.
  EXPECT_EQ(FirstSliceStr(obj, {"a", "c"}), Strings{"/repo"});
  // "b" is an array whose elements are all blank. It counts as no answer, and the search goes on
  // to "c".
  EXPECT_EQ(FirstSliceStr(obj, {"b", "c"}), Strings{"/x"});
  // "d" holds a plain string, which is not taken as a list of one.
  EXPECT_EQ(FirstSliceStr(obj, {"d", "b"}), Strings{});
}

TEST(MapVal, PassesOverNonObjects) {
  JSONDoc doc;
  auto obj = doc.ParseObject(R"({"a":null,"b":"s","c":[{}],"d":{"k":"v"}})");
  // Null, a string and an array around an object are each passed over before "d" is reached; the
  // object inside the array is not looked for.
  auto m = MapVal(obj, {"a", "b", "c", "d"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(FirstStr(m, {"k"}), "v");
  EXPECT_FALSE(MapVal(obj, {"a", "b", "c"}).has_value());
}

TEST(Int64Val, ReadsNumbersOnly) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // The texts cover each kind of number the decoder reports. -3.7 gives -3, not -4, and 1e3
  // arrives as a double yet gives 1000. 1e300 is clamped before the cast, and 18446744073709551615
  // does not fit a signed integer, so it takes the unsigned branch and gives the maximum. A quoted
  // "12" is a string and fails.
  const Case cases[] = {
      {"12.9", 12},  {"-3.7", -3}, {"42", 42},          {"-42", -42},
      {"1e3", 1000}, {"\"12\"", std::nullopt},          {"true", std::nullopt},
      {"null", std::nullopt},      {"[1]", std::nullopt}, {"{}", std::nullopt},
      {"1e300", INT64_MAX},        {"-1e300", INT64_MIN}, {"18446744073709551615", INT64_MAX},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    auto v = doc.Parse(c.json);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
    // leaves the test and skips the remaining cases.
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(Int64Val(*v), c.want) << c.json;
  }
  EXPECT_EQ(Int64Val(std::nullopt), std::nullopt);
  EXPECT_EQ(Int64Val(NumberText{"12"}), 12);
  EXPECT_EQ(Int64Val(NumberText{"-7"}), -7);
  // Digits carried as text follow a stricter rule than decoded numbers: 12.0 and 1e3 fail here,
  // while the decoded 12.9 and 1e3 above succeed.
  EXPECT_EQ(Int64Val(NumberText{"12.0"}), std::nullopt);
  EXPECT_EQ(Int64Val(NumberText{"1e3"}), std::nullopt);
}

TEST(FirstInt64, PassesOverValuesThatAreNotNumbers) {
  JSONDoc doc;
  auto obj = doc.ParseObject(R"({"duration_ms":"900","durationMs":900.5})");
  // The quoted "900" is no number, so the second key is read and its 900.5 is cut to 900.
  EXPECT_EQ(firstInt64(obj, {"duration_ms", "durationMs"}), 900);
  // The fallback is a plain 0, so a caller cannot tell a missing key from one that holds 0.
  EXPECT_EQ(firstInt64(obj, {"missing"}), 0);
}

TEST(ExtractUsage, FirstKeyHoldingANumberWins) {
  struct Case {
    const char* json;
    model::TokenUsage want;
  };
  // The wanted counts stand in the order input, output, cache read, cache creation, reasoning,
  // total. In the first case prompt_tokens stores 100, then input_tokens has a better rank and
  // replaces it with 0: a zero is a number and wins. In the last case promptTokens gives 1,
  // prompt_tokens replaces it with 2, the input_tokens inside cache_creation is not visited, and
  // 3.9 becomes 3.
  const Case cases[] = {
      {R"({"prompt_tokens":100,"input_tokens":0})", {0, 0, 0, 0, 0, 0}},
      {R"({"input_tokens":"100","prompt_tokens":100})", {100, 0, 0, 0, 0, 0}},
      {R"({"inputTokens":1,"completion_tokens":2,"cache_read_input_tokens":3,"cacheCreationInputTokens":4,)"
       R"("reasoning_output_tokens":5,"totalTokens":6})",
       {1, 2, 3, 4, 5, 6}},
      // The total is reported as given, never filled in from the parts.
      {R"({"input_tokens":10,"output_tokens":5})", {10, 5, 0, 0, 0, 0}},
      // Only the first member of a name counts, as a look-up finds it; a better-placed name
      // wins wherever it stands.
      {R"({"input_tokens":"x","input_tokens":5,"prompt_tokens":7,"totalTokens":1,"total_tokens":2})",
       {7, 0, 0, 0, 0, 2}},
      {R"({"promptTokens":1,"prompt_tokens":2,"cache_creation":{"input_tokens":9},"output_tokens":3.9})",
       {2, 3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    EXPECT_EQ(ExtractUsage(doc.ParseObject(c.json)), c.want) << c.json;
  }
  EXPECT_EQ(ExtractUsage(std::nullopt), model::TokenUsage{});
}

// Every name is read into its own part, beside keys that only share a name's length or run
// past the longest name.
TEST(ExtractUsage, EveryNameFillsItsPart) {
  const std::pair<const char*, int> names[] = {
      {"input_tokens", 0},          {"inputTokens", 0},          {"prompt_tokens", 0},
      {"promptTokens", 0},          {"output_tokens", 1},        {"outputTokens", 1},
      {"completion_tokens", 1},     {"completionTokens", 1},     {"cache_read_tokens", 2},
      {"cache_read_input_tokens", 2}, {"cached_input_tokens", 2}, {"cacheReadTokens", 2},
      {"cacheReadInputTokens", 2},  {"cache_creation_tokens", 3}, {"cache_creation_input_tokens", 3},
      {"cache_write_input_tokens", 3}, {"cacheCreationTokens", 3}, {"cacheCreationInputTokens", 3},
      {"reasoning_tokens", 4},      {"reasoning_output_tokens", 4}, {"reasoningTokens", 4},
      {"reasoningOutputTokens", 4}, {"total_tokens", 5},         {"totalTokens", 5},
  };
  for (const auto& [name, part] : names) {
    JSONDoc doc;
    // Both extra keys aim at the look-up by length. input_tokenz has 12 characters like
    // input_tokens, so only the full comparison rejects it. The long key has exactly 32, the first
    // length turned away before the table of 32 buckets (lengths 0 to 31) is indexed.
    const std::string json = std::string(R"({"input_tokenz":1,"a_key_longer_than_any_usage_name":2,")") + name + "\":7}";
    const auto u = ExtractUsage(doc.ParseObject(json));
    // This order has to match the part numbers in the table above, since the index is compared
    // with them.
    const int64_t got[] = {u.InputTokens, u.OutputTokens, u.CacheReadTokens, u.CacheCreationTokens,
                           u.ReasoningTokens, u.TotalTokens};
    // The other five counters must stay 0, which also catches the 1 or the 2 of the extra keys
    // landing anywhere.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], k == part ? 7 : 0) << name << " part " << k;
  }
}

TEST(TokenPredicates, LookAtAllSixCounters) {
  EXPECT_FALSE(HasAnyToken({}));
  // A counter has to be above zero to count; a negative one is treated like an absent one.
  EXPECT_FALSE(HasAnyToken({-1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(HasAnyToken({0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(HasAnyToken({0, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(TokensEqual({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(TokensEqual({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 7}));
  EXPECT_FALSE(TokensEqual({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 6, 6}));
}

TEST(AddUnique, TrimsAndComparesExactly) {
  Strings list{"a.txt"};
  AddUnique(list, "  a.txt ");
  AddUnique(list, "   ");
  AddUnique(list, "A.txt");
  AddUnique(list, "b.txt");
  // The extra parentheses keep the commas of the braced list from being read as separators of
  // macro arguments.
  EXPECT_EQ(list, (Strings{"a.txt", "A.txt", "b.txt"}));
}

TEST(ExtractFilesFromValue, ReadsKnownKeysOfObjectsAndObjectText) {
  struct Case {
    const char* json;
    Strings want;
  };
  // Where the value is a JSON string, the outer decoding removes one level of escapes and the
  // helper decodes the rest. The case with lists shows that the fixed order of names decides, not
  // the order in the text: TargetFile and AbsolutePath come first, then paths, then files, where
  // the 3 is skipped and the second "p1" is already present.
  const Case cases[] = {
      {R"({"file_path":"x","path":"x"})", {"x"}},
      {R"("{\"file_path\":\"x\",\"path\":\"x\"}")", {"x"}},
      {R"("  {\"notebook_path\":\"n.ipynb\"}")", {"n.ipynb"}},
      {R"("x")", {}},
      {R"("{not json")", {}},
      {R"({"edits":[{"file_path":"y"}]})", {}},
      // Every key is looked at, singular keys before the lists.
      {R"({"paths":["p1",3,"p2"],"TargetFile":"t","files":["p1","f"],"AbsolutePath":"a"})",
       {"t", "a", "p1", "p2", "f"}},
      // Text inside decoded object text is a path, not decoded again.
      {R"("{\"file\":\"{\\\"path\\\":\\\"z\\\"}\"}")", {R"({"path":"z"})"}},
      {"42", {}},
      // Object text is decoded only when a name could be in it: a name spelt with escapes is
      // found, text with none of the names' pieces holds no path.
      {R"("{\"\\u0070ath\":\"e\"}")", {"e"}},
      {R"("{\"TargetFiles\":[\"tf\"],\"filePath\":\"fp\"}")", {"fp", "tf"}},
      {R"("{\"command\":[\"bash\",\"-lc\",\"ls\"]}")", {}},
      // A repeated name counts by its first member, even one that holds no path.
      {R"({"path":"first","path":"second","file_path":7,"file_path":"late","files":"no","files":["l"]})", {"first"}},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    auto v = doc.Parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    // The helper appends to the list it is given, so each case starts with an empty one.
    Strings files;
    ExtractFilesFromValue(*v, files);
    EXPECT_EQ(files, c.want) << c.json;
  }
}

TEST(ExtractAnthropicContent, ReadsTextBlocksToolsAndFiles) {
  JSONDoc doc;
  auto v = doc.Parse(R"([
    {"type":"text","text":" first "},
    {"type":"tool_result","text":"ignored"},
    {"type":"image","text":"ignored"},
    {"type":"Text","text":"capital T is another type"},
    {"type":"text","text":"   "},
    {"type":"tool_use","name":"Read","input":{"file_path":"/a.go"}},
    {"type":"tool_use","name":"Edit","input":"{\"file_path\":\"/b.go\"}"},
    {"type":"tool_use","name":"Read","input":{"file_path":"/a.go"}},
    {"type":"text","text":"second"}
  ])");
  ASSERT_TRUE(v.has_value());
  // The blank text block adds neither text nor a line feed, so the two pieces are separated by
  // exactly one.
  EXPECT_EQ(ExtractAnthropicContentText(*v), "first\nsecond");
  auto c = ExtractAnthropicAssistantContent(*v);
  EXPECT_EQ(c.Text, "first\nsecond");
  EXPECT_EQ(c.Tools, (Strings{"Read", "Edit"}));
  // "/b.go" comes from an input written as JSON text, and the repeated "/a.go" is added once.
  EXPECT_EQ(c.Files, (Strings{"/a.go", "/b.go"}));

  // A second decoder is used because decoding again with the first would invalidate the values
  // read from it.
  JSONDoc doc2;
  auto s = doc2.Parse(R"("  plain  ")");
  EXPECT_EQ(ExtractAnthropicContentText(*s), "plain");
  EXPECT_EQ(ExtractAnthropicAssistantContent(*s).Text, "plain");
  EXPECT_EQ(ExtractAnthropicContentText(std::nullopt), "");
}

TEST(PromptCleaners, RemoveInjectedBlocks) {
  struct Case {
    // A function pointer lets one table drive all three cleaners.
    std::string (*clean)(std::string_view);
    const char* in;
    const char* want;
  };
  // The wanted texts fix several rules: tags match in any letter case and may carry attributes, a
  // block may span lines, and a closing tag without its opening one is dropped. A command name
  // followed by ordinary text is kept, tags included, and only trimmed.
  const Case cases[] = {
      {CleanClaudePrompt, "", ""},
      {CleanClaudePrompt, "<command-name>/review</command-name>\n<command-args>x</command-args>", ""},
      {CleanClaudePrompt, "<command-name>/review</command-name> please review ",
       "<command-name>/review</command-name> please review"},
      {CleanClaudePrompt, "<system-reminder>be nice</system-reminder>hello", "hello"},
      {CleanClaudePrompt, "<SYSTEM-REMINDER kind=\"x\">line1\nline2</System-Reminder>\n hi", "hi"},
      {CleanClaudePrompt, "<local-command-stdout>out</local-command-stdout><command-message>m</command-message>", ""},
      {CleanClaudePrompt, "<system-reminder>only</system-reminder>", ""},
      {CleanWorkBuddyPrompt, "<system-reminder>x</system-reminder><user_query>\n fix it \n</user_query>", "fix it"},
      {CleanWorkBuddyPrompt, "do this</user_query>", "do this"},
      {CleanWorkBuddyPrompt, "<cb_summary a=1>s</cb_summary> plain ", "plain"},
      {CleanAntigravityPrompt,
       "<ADDITIONAL_METADATA>cwd</ADDITIONAL_METADATA><USER_REQUEST> run tests </USER_REQUEST>", "run tests"},
      {CleanAntigravityPrompt, "<additional_metadata>\nx\n</additional_metadata> go </USER_REQUEST>", "go"},
      // No '<': nothing to search for, the text comes back trimmed (blank gives "").
      {CleanClaudePrompt, "  fix the build \n", "fix the build"},
      {CleanClaudePrompt, " \t\n ", ""},
      {CleanWorkBuddyPrompt, " a > b ", "a > b"},
      {CleanAntigravityPrompt, "\nplain request\n", "plain request"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.clean(c.in), c.want) << c.in;
}

TEST(StripBOM, RemovesOneLeadingMarkOnly) {
  EXPECT_EQ(StripBOM("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(StripBOM("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(StripBOM(""), "");
}

TEST(JSONDoc, ReadsBrokenTextAsReplacementCharacters) {
  struct Case {
    std::string json;
    const char* want;
  };
  // The literals are split before "b" because it is a hexadecimal digit and would otherwise be
  // read as part of the escape. The pair d83d and de00 combines to U+1F600, the four bytes wanted,
  // while either half alone becomes U+FFFD.
  const Case cases[] = {
      {"{\"p\":\"a\xff" "b\"}", "a\xEF\xBF\xBD" "b"},
      {R"({"p":"cut \ud83d"})", "cut \xEF\xBF\xBD"},
      {R"({"p":"\udc00x"})", "\xEF\xBF\xBDx"},
      {R"({"p":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      // An escaped backslash before "u" is not an escape of its own.
      {R"({"p":"\\ud800"})", "\\ud800"},
  };
  for (const auto& c : cases) {
    JSONDoc doc;
    auto obj = doc.ParseObject(c.json);
    ASSERT_TRUE(obj.has_value()) << c.json;
    EXPECT_EQ(FirstStr(obj, {"p"}), c.want) << c.json;
  }
  JSONDoc doc;
  // Repair deals with bad bytes and surrogates only; text that breaks off in the middle of its
  // structure still fails.
  EXPECT_FALSE(doc.Parse("{\"a\":").has_value());
  EXPECT_FALSE(doc.ParseObject("[]").has_value());
}

TEST(FolderPatterns, MatchDatedFolders) {
  EXPECT_TRUE(MatchesCodexScratchFolder("C:/Users/u/Documents/Codex/2025-01-31"));
  EXPECT_TRUE(MatchesCodexScratchFolder("/home/u/documents/codex/2025-01-31/sub"));
  // One more digit after the day means the folder name is no longer a date.
  EXPECT_FALSE(MatchesCodexScratchFolder("/home/u/documents/codex/2025-01-311"));
  EXPECT_TRUE(MatchesWorkBuddyPlaygroundName("2025-01-31-10-20-30"));
  EXPECT_FALSE(MatchesWorkBuddyPlaygroundName("2025-01-31-10-20"));
  // The whole name has to match, so a date and time after another character is refused.
  EXPECT_FALSE(MatchesWorkBuddyPlaygroundName("x2025-01-31-10-20-30"));
}

// A thread's decoders: a use inside another gets its own, so the outer values stay valid, and
// the next use after the outer one ends takes the kept decoder again.
TEST(ThreadJSONDoc, NestedUsesKeepTheirValues) {
  // Used for its address only, so it may be compared after the outer use has ended.
  JSONDoc* kept = nullptr;
  {
    ThreadJSONDoc outer;
    kept = &*outer;
    auto obj = outer->ParseObject(R"({"name":"outer","args":"{\"path\":\"/w/a\"}"})");
    ASSERT_TRUE(obj);
    for (int depth = 0; depth < 3; ++depth) {
      // Where decoders are kept, this takes the thread's second slot and frees it at the end of
      // each round.
      ThreadJSONDoc inner;
      EXPECT_NE(&*inner, kept);
      EXPECT_TRUE(inner->ParseObject(R"({"name":"inner","other":[1,2,3]})"));
      std::vector<std::string> files;
      // With outer and inner both in use, the decoder opened inside this call finds no free slot
      // and falls back to one of its own.
      ExtractFilesFromValue(Get(obj, "args"), files);
      EXPECT_EQ(files, std::vector<std::string>{"/w/a"});
    }
    EXPECT_EQ(FirstStr(obj, {"name"}), "outer");
  }
#ifndef __MINGW32__  // there every use has a decoder of its own
  ThreadJSONDoc again;
  // The end of the block freed the first slot, and its small text stayed far below the size at
  // which a decoder is dropped, so the same object is handed out again.
  EXPECT_EQ(&*again, kept);
#endif
}

}  // namespace
}  // namespace tl::parser
