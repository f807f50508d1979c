/*
 * Runs Parse on literal argument lists and compares the bound variables, the leftover arguments
 * and the exact printed text. The FlagSetTest cases share a fixture whose flags write to its own
 * fields and whose output goes to a string buffer, so a case that parses repeatedly must reset
 * what an earlier parse left. The FlagSetOtherTest cases build their own sets for definitions the
 * fixture lacks, such as a user-defined h or a string output.
 */
#include "base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tl {
namespace {

using Args = std::vector<std::string>;

// A flag set with one flag of every kind, writing to a buffer.
class FlagSetTest : public ::testing::Test {
 protected:
  // The body runs after the fields below have their initial values, so the defaults stored by
  // these definitions are what remains in them.
  FlagSetTest() : fs_("tool") {
    fs_.Bool("v", &verbose_, false, "verbose output");
    fs_.Bool("dry-run", &dryRun_, false, "only print");
    fs_.String("targets", &targets_, "all", "comma-separated `list` of agents");
    fs_.String("out", &out_, "", "output file");
    fs_.Int("n", &n_, 0, "count");
    fs_.Int64("since", &since_, 10, "start\nin ms");
    fs_.SetOutput(&buf_);
  }

  FlagSet fs_;
  std::ostringstream buf_;
  // Starts opposite to the flag's default, as n_ does with 7 against 0; DefinitionSetsDefaults
  // would otherwise pass even if defining a flag stored nothing.
  bool verbose_ = true;
  bool dryRun_ = true;
  std::string targets_, out_;
  int n_ = 7;
  int64_t since_ = 0;
};

// The listing Go's PrintDefaults gives for the flags above, in name order.
constexpr const char* kDefaults =
    "  -dry-run\n"
    "    \tonly print\n"
    "  -n int\n"
    "    \tcount\n"
    "  -out string\n"
    "    \toutput file\n"
    "  -since int\n"
    "    \tstart\n"
    "    \tin ms (default 10)\n"
    "  -targets list\n"
    "    \tcomma-separated list of agents (default \"all\")\n"
    "  -v\tverbose output\n";

TEST_F(FlagSetTest, DefinitionSetsDefaults) {
  EXPECT_FALSE(verbose_);
  EXPECT_FALSE(dryRun_);
  EXPECT_EQ(targets_, "all");
  EXPECT_EQ(n_, 0);
  EXPECT_EQ(since_, 10);
  EXPECT_FALSE(fs_.Parsed());
}

TEST_F(FlagSetTest, ParsesGoForms) {
  ASSERT_TRUE(fs_.Parse({"-v", "--targets=codex,cursor", "-n", "3", "--since", "-5", "-out=", "-dry-run=false",
                         "rest", "-v"})
                  .has_value());
  EXPECT_TRUE(verbose_);
  EXPECT_FALSE(dryRun_);
  EXPECT_EQ(targets_, "codex,cursor");
  EXPECT_EQ(n_, 3);
  EXPECT_EQ(since_, -5);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(fs_.Args(), (Args{"rest", "-v"}));  // stops at the first positional argument
  EXPECT_TRUE(fs_.Parsed());
  // An empty value (-out=) and one equal to the default (-dry-run=false) still count as given.
  EXPECT_TRUE(fs_.IsSet("out"));
  EXPECT_TRUE(fs_.IsSet("dry-run"));
  EXPECT_FALSE(fs_.IsSet("targets2"));
  EXPECT_EQ(buf_.str(), "");
}

TEST_F(FlagSetTest, TerminatorAndLoneDash) {
  ASSERT_TRUE(fs_.Parse({"-v", "--", "-n", "1"}).has_value());
  EXPECT_EQ(fs_.Args(), (Args{"-n", "1"}));
  EXPECT_FALSE(fs_.IsSet("n"));

  // A lone dash is a positional argument and, unlike the terminator, stays in Args. This parse
  // also replaces the arguments left by the previous one.
  ASSERT_TRUE(fs_.Parse({"-", "x"}).has_value());
  EXPECT_EQ(fs_.Args(), (Args{"-", "x"}));

  // A boolean never takes the next argument as its value.
  ASSERT_TRUE(fs_.Parse({"-v", "false"}).has_value());
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(fs_.Args(), (Args{"false"}));

  // A non-boolean takes the next argument even when it looks like a flag.
  ASSERT_TRUE(fs_.Parse({"-out", "-v"}).has_value());
  EXPECT_EQ(out_, "-v");
}

TEST_F(FlagSetTest, BooleanAndIntegerSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Preset to the opposite of the expected result, because the previous round on the same set
    // already left the right value there.
    verbose_ = false;
    ASSERT_TRUE(fs_.Parse({std::string("-v=") + t}).has_value()) << t;
    EXPECT_TRUE(verbose_) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    verbose_ = true;
    ASSERT_TRUE(fs_.Parse({std::string("-v=") + f}).has_value()) << f;
    EXPECT_FALSE(verbose_) << f;
  }
  struct Case {
    std::string in;
    int64_t want;
  };
  // The prefix picks the base: 0x1F is 16 + 15 = 31, and a bare leading zero means octal, so 017
  // is 8 + 7 = 15. The last value is the lowest int64_t, whose magnitude does not fit a positive
  // int64_t.
  for (const Case& c : {Case{"0x1F", 31}, Case{"017", 15}, Case{"0o17", 15}, Case{"0b101", 5}, Case{"1_000", 1000},
                        Case{"+4", 4}, Case{"-0x10", -16}, Case{"0", 0}, Case{"-9223372036854775808", INT64_MIN}}) {
    ASSERT_TRUE(fs_.Parse({"-since", c.in}).has_value()) << c.in;
    EXPECT_EQ(since_, c.want) << c.in;
  }
}

TEST_F(FlagSetTest, ErrorsPrintLineAndUsage) {
  struct Case {
    Args args;
    std::string msg;
  };
  // Messages show one dash even when two were typed. 9223372036854775808 is one above the int64_t
  // maximum. 089 fails because its leading zero makes it octal, and 1__0 fails because a single
  // underscore must stand between digits, as in 1_000.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
      {{"-since", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -since: value out of range"},
      {{"-since", "1__0"}, "invalid value \"1__0\" for flag -since: parse error"},
      {{"-since", "_1"}, "invalid value \"_1\" for flag -since: parse error"},
      {{"-since", "089"}, "invalid value \"089\" for flag -since: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const auto& c : cases) {
    // The buffer keeps text across parses, so it is emptied to compare one case's output alone.
    buf_.str("");
    auto st = fs_.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.msg;
    EXPECT_EQ(st.error().message(), c.msg);
    EXPECT_FALSE(st.error().Is(ErrHelp));
    EXPECT_EQ(buf_.str(), c.msg + "\nUsage of tool:\n" + kDefaults);
  }
}

TEST_F(FlagSetTest, HelpPrintsUsage) {
  for (const char* h : {"-h", "--help", "-help"}) {
    buf_.str("");
    // Help also comes back as an error, so a caller needs Is(ErrHelp) to tell it from a bad flag;
    // no error line precedes the usage.
    auto st = fs_.Parse({"-v", h, "rest"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrHelp));
    EXPECT_EQ(buf_.str(), std::string("Usage of tool:\n") + kDefaults);
  }
  EXPECT_EQ(fs_.Usage(), std::string("Usage of tool:\n") + kDefaults);
  EXPECT_EQ(fs_.Defaults(), kDefaults);
}

TEST(FlagSetOtherTest, DefinedHelpIsAnOrdinaryFlag) {
  FlagSet fs("x");
  std::ostringstream out;
  fs.SetOutput(&out);
  bool help = false;
  fs.Bool("h", &help, false, "");
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetOtherTest, DefaultsShownOnlyWhenNotZero) {
  FlagSet fs("");
  bool b = false, q = false;
  std::string s;
  int i = 0;
  fs.Bool("b", &b, true, "enable");
  fs.Bool("quiet", &q, true, "be `quiet`");  // a back-quoted word names a boolean's value too
  fs.String("s", &s, "a \"b\"\n", "text");
  fs.Int("i", &i, -1, "");
  // Sorted by name, so i precedes quiet though defined last. The one-letter boolean keeps its
  // usage on the same line; the other flags here put it on the next. An empty set name shortens
  // the heading to "Usage:".
  EXPECT_EQ(fs.Usage(),
            "Usage:\n"
            "  -b\tenable (default true)\n"
            "  -i int\n"
            "    \t (default -1)\n"
            "  -quiet quiet\n"
            "    \tbe quiet (default true)\n"
            "  -s string\n"
            "    \ttext (default \"a \\\"b\\\"\\n\")\n");
}

TEST(FlagSetOtherTest, AStringOutputGetsWhatAStreamWould) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-nope"}, {"-help"}, {"-n", "x"}}) {
    std::ostringstream stream;
    std::string text;
    for (int toString = 0; toString < 2; ++toString) {
      FlagSet fs("x");
      int n = 0;
      fs.Int("n", &n, 0, "count");
      if (toString) {
        fs.SetOutput(&text);
      } else {
        fs.SetOutput(&stream);
      }
      EXPECT_FALSE(fs.Parse(args).has_value());
    }
    // Two empty outputs would also compare equal, so this makes sure something was written.
    EXPECT_FALSE(text.empty()) << args[0];
    EXPECT_EQ(text, stream.str()) << args[0];
  }
}

}  // namespace
}  // namespace tl
