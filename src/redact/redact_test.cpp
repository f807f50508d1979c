#include "redact/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tl::redact {
namespace {

// Fixtures are assembled at run time from pieces, so that no secret scanner mistakes this file
// for a leak: the provider prefixes are split and the bodies are plainly fake.
std::string body(size_t n) {
  static constexpr std::string_view kChars = "Ab1Cd2Ef3";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[i % kChars.size()];
  return out;
}
std::string upperBody(size_t n) {
  static constexpr std::string_view kChars = "EXAMPLE0";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[i % kChars.size()];
  return out;
}
std::string anthropic(size_t n) { return std::string("sk") + "-ant-" + body(n); }
std::string openAI(size_t n) { return std::string("sk") + "-" + body(n); }
std::string google(size_t n) { return std::string("AI") + "za" + body(n); }
std::string gitHub(std::string_view kind, size_t n) {
  return std::string("gh") + std::string(kind) + "_" + body(n);
}
std::string gitHubFineGrained(size_t n) {
  return std::string("github") + "_pat_" + body(n / 2) + "_" + body(n - n / 2);
}
std::string slack(char type, size_t n) { return std::string("xo") + "x" + type + "-" + body(n); }
std::string awsKeyID(size_t n) { return std::string("AK") + "IA" + upperBody(n); }
std::string pemLine(std::string_view word, std::string_view kind) {
  return std::string("-----") + std::string(word) + " " + std::string(kind) + "PRIVATE" +
         " KEY-----";
}
std::string pemBlock(std::string_view kind, std::string_view payload) {
  return pemLine("BEGIN", kind) + "\n" + std::string(payload) + "\n" + pemLine("END", kind);
}

struct Case {
  std::string name;
  std::string input;
  std::string want;
};

void expectCases(const std::vector<Case>& cases, const std::vector<std::string>* terms = nullptr) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (terms == nullptr) {
      EXPECT_EQ(Text(c.input), c.want);
    } else {
      EXPECT_EQ(TextWithTerms(c.input, *terms), c.want);
    }
  }
}

TEST(RedactTextTest, PlainTextIsKeptByteForByte) {
  expectCases({
      {"empty", "", ""},
      {"prose with separators", "Fix the bug: x = 1; see README.md — déjà vu",
       "Fix the bug: x = 1; see README.md — déjà vu"},
      {"secret word without separator", "my password is hunter2 and the token is abc",
       "my password is hunter2 and the token is abc"},
      {"invalid UTF-8 outside matches", "a\xff\xfe b", "a\xff\xfe b"},
  });
}

TEST(RedactTextTest, PrivateKeys) {
  const std::string damagedBody = std::string("ab\xff") + "cd\n" + body(20);
  const std::string lowerBegin = std::string("-----begin ") + "PRIVATE" + " KEY-----\nabc";
  const std::string lowerMarker = std::string("-----BEGIN ") + "private" + " key-----\nabc";
  expectCases({
      {"complete block, text after survives",
       "key:\n" + pemBlock("RSA ", "MIIB" + body(40)) + "\nafter",
       "key:\n[REDACTED_PRIVATE_KEY]\nafter"},
      {"two blocks are replaced one by one",
       pemBlock("", "one") + " middle " + pemBlock("EC ", "two") + " end",
       "[REDACTED_PRIVATE_KEY] middle [REDACTED_PRIVATE_KEY] end"},
      {"unterminated block masked to the end",
       "head\n" + pemLine("BEGIN", "OPENSSH ") + "\n" + body(64) + "\nmore lines\n",
       "head\n[REDACTED_PRIVATE_KEY]"},
      {"invalid byte inside an unterminated body",
       "head " + pemLine("BEGIN", "") + "\n" + damagedBody, "head [REDACTED_PRIVATE_KEY]"},
      {"lower-case begin word untouched", lowerBegin, lowerBegin},
      {"lower-case marker untouched", lowerMarker, lowerMarker},
      {"an end line of another label closes the block",
       pemLine("BEGIN", "RSA ") + "\nx\n" + pemLine("END", "EC ") + " after", "[REDACTED_PRIVATE_KEY] after"},
      {"a broken end line does not close it, the next one does",
       pemLine("BEGIN", "") + "\nx\n-----END " + pemLine("END", "") + " after", "[REDACTED_PRIVATE_KEY] after"},
      {"an end line before the opener closes nothing",
       pemLine("END", "") + " x " + pemLine("BEGIN", "") + "\nabc", pemLine("END", "") + " x [REDACTED_PRIVATE_KEY]"},
      {"a certificate before a key is kept",
       "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n" + pemBlock("EC ", "k"),
       "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n[REDACTED_PRIVATE_KEY]"},
      {"a begin line that is no key's, then a key's",
       "-----BEGIN RSA PUBLIC KEY----- " + pemLine("BEGIN", "") + "\nabc",
       "-----BEGIN RSA PUBLIC KEY----- [REDACTED_PRIVATE_KEY]"},
  });
  // Openers without any end: one mask from the first to the end of the text.
  std::string openers;
  for (int i = 0; i < 2000; ++i) openers += pemLine("BEGIN", "RSA ") + "\n";
  EXPECT_EQ(Text("head " + openers), "head [REDACTED_PRIVATE_KEY]");
  EXPECT_EQ(Text(openers + pemLine("END", "RSA ") + " tail " + openers),
            "[REDACTED_PRIVATE_KEY] tail [REDACTED_PRIVATE_KEY]");
}

TEST(RedactTextTest, BearerCredentials) {
  expectCases({
      {"header", "Authorization: Bearer " + body(24) + " ok",
       "Authorization: Bearer [REDACTED] ok"},
      {"lower-case scheme gets a capital B", "use bearer " + body(8), "use Bearer [REDACTED]"},
      {"line break before the credential", "BEARER\n" + body(10) + "/+=", "Bearer [REDACTED]"},
      {"shorter than eight characters", "Bearer " + body(7), "Bearer " + body(7)},
      {"inside a longer word", "xBearer " + body(12), "xBearer " + body(12)},
      {"blanks of every kind", "Bearer \t\r\f" + body(9), "Bearer [REDACTED]"},
      {"no blank after the word", "Bearer:" + body(12), "Bearer:" + body(12)},
      // The word is looked for in windows of the text: found past many windows of near misses.
      {"far into the text", std::string(9000, 'b') + " " + std::string(9000, 'B') + " BeArEr " + body(8),
       std::string(9000, 'b') + " " + std::string(9000, 'B') + " Bearer [REDACTED]"},
  });
}

TEST(RedactTextTest, ProviderKeys) {
  expectCases({
      {"anthropic", "k " + anthropic(12) + " end", "k [REDACTED] end"},
      // Too short for the Anthropic rule, and "ant-" plus 11 is still too short for the
      // OpenAI-style rule.
      {"anthropic too short", anthropic(11), anthropic(11)},
      {"openai", "(" + openAI(16) + ")", "([REDACTED])"},
      {"openai project key", openAI(4) + "-" + body(30), "[REDACTED]"},
      {"openai too short", openAI(15), openAI(15)},
      {"google", google(20) + ",", "[REDACTED],"},
      {"google too short", google(19), google(19)},
      {"github personal", gitHub("p", 20), "[REDACTED]"},
      {"github oauth", gitHub("o", 36), "[REDACTED]"},
      {"github user-to-server", gitHub("u", 36), "[REDACTED]"},
      {"github server-to-server", gitHub("s", 36), "[REDACTED]"},
      {"github refresh", gitHub("r", 36), "[REDACTED]"},
      {"github unknown kind", gitHub("x", 36), gitHub("x", 36)},
      {"github too short", gitHub("p", 19), gitHub("p", 19)},
      {"github fine-grained", "t=" + gitHubFineGrained(40), "t=[REDACTED]"},
      {"slack bot", slack('b', 10), "[REDACTED]"},
      {"slack user", slack('p', 30), "[REDACTED]"},
      {"slack unknown type", slack('z', 30), slack('z', 30)},
      {"slack too short", slack('b', 9), slack('b', 9)},
      {"aws", "id " + awsKeyID(16) + ".", "id [REDACTED]."},
      {"aws seventeenth character", awsKeyID(17), awsKeyID(17)},
      {"aws fifteen characters", awsKeyID(15), awsKeyID(15)},
      {"aws lower-case character", awsKeyID(15) + "x", awsKeyID(15) + "x"},
      {"prefix after a letter", "x" + anthropic(20), "x" + anthropic(20)},
      {"prefix after a digit", "9" + openAI(20), "9" + openAI(20)},
      {"prefix after an underscore",
       "_" + google(24) + " a_" + gitHub("p", 24) + " b_" + slack('b', 12),
       "_" + google(24) + " a_" + gitHub("p", 24) + " b_" + slack('b', 12)},
      {"aws inside a word", "ID" + awsKeyID(16), "ID" + awsKeyID(16)},
      {"false hits before a real key", "task-list, xoxo, gh " + openAI(20) + " " + slack('b', 12),
       "task-list, xoxo, gh [REDACTED] [REDACTED]"},
      {"several in one text", anthropic(20) + " and " + awsKeyID(16), "[REDACTED] and [REDACTED]"},
  });
}

TEST(RedactTextTest, JSONMembers) {
  expectCases({
      {"password", R"({"password": "hunter2", "user": "bob"})",
       R"({"password": "[REDACTED]", "user": "bob"})"},
      {"prefixed name, any case, spacing kept", R"({"DB_Api_Key"  :  "x1"})",
       R"({"DB_Api_Key"  :  "[REDACTED]"})"},
      {"several members", R"({"token":"a","client_secret":"b"})",
       R"({"token":"[REDACTED]","client_secret":"[REDACTED]"})"},
      {"empty value", R"({"password": ""})", R"({"password": ""})"},
      {"number", R"({"token": 123})", R"({"token": 123})"},
      {"boolean", R"({"secret": true})", R"({"secret": true})"},
      {"object", R"({"credential": {"a": "b"}})", R"({"credential": {"a": "b"}})"},
      {"already redacted", R"({"secret": "[REDACTED]"})", R"({"secret": "[REDACTED]"})"},
      {"plural name", R"({"tokens": "abc", "keys": "def"})", R"({"tokens": "abc", "keys": "def"})"},
  });
}

TEST(RedactTextTest, Pairs) {
  expectCases({
      {"bare value, rest of line survives", "password=hunter2 and more",
       "password=[REDACTED] and more"},
      {"double quotes", "TOKEN = \"abc def\"", "TOKEN = \"[REDACTED]\""},
      {"single quotes kept", "api_key: 'abc'", "api_key: '[REDACTED]'"},
      {"bare value ends at comma and semicolon", "secret=abc,next=1; auth_token:xyz;z",
       "secret=[REDACTED],next=1; auth_token:[REDACTED];z"},
      {"empty quotes", "password=\"\" x", "password=\"\" x"},
      {"already redacted, double", "password=\"[REDACTED]\"", "password=\"[REDACTED]\""},
      {"already redacted, single", "password='[REDACTED]'", "password='[REDACTED]'"},
      {"already redacted, bare", "password=[REDACTED]", "password=[REDACTED]"},
      {"plural names", "tokens=abc keys: def", "tokens=abc keys: def"},
      {"key alone is no secret field", "key: value, monkey=1", "key: value, monkey=1"},
      {"name inside a longer word", "my-password=abc", "my-password=[REDACTED]"},
      {"private key block behind a field name", "private_key = " + pemBlock("", body(30)) + " tail",
       "private_key = [REDACTED] tail"},
  });
}

// Long texts are first tested for the rules' words in blocks: a word in any letter case, at any
// place of a block and across the seam of two, still reaches its rule, and a long text without
// one comes back whole.
TEST(RedactTextTest, RuleWordsAnywhereInLongTexts) {
  struct secret {
    std::string text, want;
  };
  const std::vector<secret> secrets = {
      {"PassWord=hunter2", "PassWord=[REDACTED]"},
      {"API_KEY: abc", "API_KEY: [REDACTED]"},
      {"ÀÉÎ·TOKEN=abc", "ÀÉÎ·TOKEN=[REDACTED]"},
      {"\"Credential\": \"abc\"", "\"Credential\": \"[REDACTED]\""},
      {"BEARER " + body(12), "Bearer [REDACTED]"},
      {openAI(20), "[REDACTED]"},
      {gitHub("s", 24), "[REDACTED]"},
      {"redis://:pw1@host", "redis://:[REDACTED]@host"},
      {pemBlock("RSA ", body(10)), "[REDACTED_PRIVATE_KEY]"},
  };
  for (size_t lead : {size_t{0}, size_t{4090}, size_t{4093}, size_t{8180}, size_t{8183}}) {
    const std::string pad(lead, 'q');
    for (const auto& s : secrets) {
      SCOPED_TRACE(std::to_string(lead) + ": " + s.text);
      EXPECT_EQ(Text(pad + " " + s.text + " tail"), pad + " " + s.want + " tail");
    }
  }
  std::string plain;
  while (plain.size() < 20000) plain += "Keys and tokens of the monkey. They said: ok = fine; ";
  plain += "no more";
  // Secret words, but never with a separator after them and no provider word.
  EXPECT_EQ(Text(plain), plain);
}

// The AWS secret key and a URL's password: the value is masked, the name, the URL's user and
// its host are kept.
TEST(RedactTextTest, AWSSecretsAndURLPasswords) {
  const std::string awsSecret = body(30) + "/" + body(4) + "+" + body(4);  // 40 characters
  const std::string pw = std::string("Hunt3r") + body(10);
  expectCases({
      {"aws secret, equals", "aws_secret_access_key = " + awsSecret + "\nregion = eu",
       "aws_secret_access_key = [REDACTED]\nregion = eu"},
      {"aws secret, upper case and colon", "AWS_SECRET_ACCESS_KEY: " + awsSecret,
       "AWS_SECRET_ACCESS_KEY: [REDACTED]"},
      {"aws secret, quoted", "aws_secret_access_key='" + awsSecret + "'", "aws_secret_access_key='[REDACTED]'"},
      {"aws secret, JSON member", R"({"aws_secret_access_key": ")" + awsSecret + R"("})",
       R"({"aws_secret_access_key": "[REDACTED]"})"},
      {"aws key id name is no secret", "aws_access_key_id = x1", "aws_access_key_id = x1"},
      {"url password", "postgres://app:" + pw + "@db/x", "postgres://app:[REDACTED]@db/x"},
      {"url password in a sentence", "connect to mysql://root:" + pw + "@db.local:3306/app now",
       "connect to mysql://root:[REDACTED]@db.local:3306/app now"},
      {"url password without a user", "redis://:" + pw + "@cache:6379", "redis://:[REDACTED]@cache:6379"},
      {"url password with an at sign", "amqp://u:p@ss" + pw + "@mq/vh", "amqp://u:[REDACTED]@mq/vh"},
      {"two urls", "a://u:x1@h b://v:y2@k", "a://u:[REDACTED]@h b://v:[REDACTED]@k"},
      {"url without a password", "https://user@host/x http://host:8080/p?q=a@b",
       "https://user@host/x http://host:8080/p?q=a@b"},
      {"at sign only after the path", "https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"scp-style address", "git@github.com:org/repo.git", "git@github.com:org/repo.git"},
  });
}

TEST(RedactTermsTest, NoTermsGiveText) {
  const std::string input = "password=abc ACME";
  const std::vector<std::string> none;
  EXPECT_EQ(TextWithTerms(input, none), Text(input));
  const std::vector<std::string> terms = {"acme"};
  EXPECT_EQ(TextWithTerms("", terms), "");
}

TEST(RedactTermsTest, Literals) {
  const std::vector<std::string> terms = {"  acme  ", "a.b", "RE:x1", "Müller", "", "   "};
  expectCases(
      {
          {"any letter case", "Acme ACME acme acmeCorp",
           "[REDACTED] [REDACTED] [REDACTED] [REDACTED]Corp"},
          {"meta-character matched literally", "a.b axb", "[REDACTED] axb"},
          {"capital RE: is a literal", "RE:x1 re:X1 x1", "[REDACTED] [REDACTED] x1"},
          {"non-ASCII term folds case", "MÜLLER wrote to Muller", "[REDACTED] wrote to Muller"},
          {"nothing to mask", "plain", "plain"},
      },
      &terms);
}

TEST(RedactTermsTest, Patterns) {
  const std::vector<std::string> terms = {"re:  \\d{3}-\\d{4}  ", "re:ProjectX",
                                          "re:(?i)codename \\w+", "re:", "re:   "};
  expectCases(
      {
          {"pattern", "call 555-1234 now", "call [REDACTED] now"},
          {"case-sensitive unless asked", "ProjectX projectx", "[REDACTED] projectx"},
          {"folding on request", "CODENAME falcon", "[REDACTED]"},
      },
      &terms);
}

TEST(RedactTermsTest, InvalidOrOversizedPatternIsSkipped) {
  const std::string longText(1001, 'a');
  const std::vector<std::string> terms = {"re:([", "re:" + std::string(1001, 'a'), "acme", "re:([",
                                          "re:\\d+"};
  EXPECT_EQ(TextWithTerms("acme 42 " + longText, terms), "[REDACTED] [REDACTED] " + longText);
  // A pattern right at the length limit still applies.
  const std::vector<std::string> atLimit = {"re:" + std::string(1000, 'a')};
  EXPECT_EQ(TextWithTerms(longText, atLimit), "[REDACTED]a");
}

TEST(RedactTermsTest, EmptyMatchesAsGoReplaceAll) {
  const std::vector<std::string> terms = {"re:a*"};
  expectCases(
      {
          {"empty match after a match is not replaced", "baaac",
           "[REDACTED]b[REDACTED]c[REDACTED]"},
          {"multibyte characters are stepped over whole", "é", "[REDACTED]é[REDACTED]"},
      },
      &terms);
  const std::vector<std::string> boundary = {"re:\\b"};
  EXPECT_EQ(TextWithTerms("ab cd", boundary), "[REDACTED]ab[REDACTED] [REDACTED]cd[REDACTED]");
}

TEST(RedactTermsTest, TermsApplyInOrder) {
  const std::vector<std::string> longFirst = {"acme", "acm"};
  const std::vector<std::string> shortFirst = {"acm", "acme"};
  EXPECT_EQ(TextWithTerms("acme", longFirst), "[REDACTED]");
  EXPECT_EQ(TextWithTerms("acme", shortFirst), "[REDACTED]e");
  // Custom terms run after the built-in rules and see their output.
  const std::vector<std::string> redactedWord = {"re:REDACTED"};
  EXPECT_EQ(TextWithTerms("password=abc", redactedWord), "password=[[REDACTED]]");
}

TEST(RedactTermsTest, ConcurrentCallsShareTheCache) {
  // Fresh keys, so that the threads race to compile and store the same entries.
  const std::vector<std::string> terms = {"re:concurrent-\\d+", "Concurrent Literal",
                                          "re:(concurrent"};
  const std::string input = "concurrent-123 concurrent literal " + awsKeyID(16);
  const std::string want = "[REDACTED] [REDACTED] [REDACTED]";
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) got[i] = TextWithTerms(input, terms);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tl::redact
