#include "platform/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tl::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Base64Decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool IsBase64(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string_view::npos;
}

// Texts a project name, path or prompt may hold that would be code if pasted into a script.
const std::vector<std::string> kHostile = {
    "it’s a ‘quote’ and “double” and ‚low‛",  // PowerShell ends single-quoted strings at these
    "x'; Remove-Item -Recurse C:\\ ; '",
    "$(Start-Process calc) ${env:USERPROFILE} `n back`tick",
    "line one\r\nline two\nline three",
    "C:\\Users\\me\\My \"Project\" (1)",
};

TEST(Base64Test, StandardVectors) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

TEST(PowerShellTest, TextTravelsAsBase64OfUTF8) {
  for (const auto& text : kHostile) {
    std::string expr = PowerShellText(text);
    const std::string head = "([System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
    const std::string tail = "')))";
    ASSERT_TRUE(expr.starts_with(head) && expr.ends_with(tail)) << expr;
    std::string b64 = expr.substr(head.size(), expr.size() - head.size() - tail.size());
    EXPECT_TRUE(IsBase64(b64)) << b64;
    EXPECT_EQ(Base64Decode(b64), text);
  }
}

TEST(PowerShellTest, EncodedCommandIsBase64OfUTF16LE) {
  EXPECT_EQ(EncodePowerShellCommand("a"), "YQA=");
  // A character outside the basic plane becomes a surrogate pair.
  EXPECT_EQ(EncodePowerShellCommand("\xF0\x9F\x98\x80"), "PdgA3g==");
  EXPECT_EQ(Base64Decode(EncodePowerShellCommand("中")), std::string("\x2D\x4E", 2));

  auto args = PowerShellArgs("Write-Output 1");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                      "-EncodedCommand"}));
  EXPECT_EQ(args.back(), EncodePowerShellCommand("Write-Output 1"));
}

TEST(ConsentDialogScriptTest, OutsideTextNeverBecomesCode) {
  ConsentDialogSpec spec;
  spec.Title = kHostile[0];
  spec.Label = "Agent: " + kHostile[1] + "\nProject: " + kHostile[4];
  spec.Prompt = kHostile[2] + kHostile[3];
  spec.CheckBoxText = kHostile[0];
  spec.SyncText = "Sync";
  spec.SkipText = "Skip Once";
  spec.IgnoreText = "Ignore";
  spec.LaterText = "Later";
  std::string script = BuildConsentDialogScript(spec);

  for (const auto& text : kHostile) {
    EXPECT_THAT(script, Not(HasSubstr(text)));
  }
  for (const char* piece : {"’", "‘", "“", "Remove-Item", "Start-Process", "USERPROFILE", "Project", "Sync"}) {
    EXPECT_THAT(script, Not(HasSubstr(piece))) << piece;
  }
  // Every single-quoted literal is base64 or one of the script's own words.
  int literals = 0;
  for (size_t open = script.find('\''); open != std::string::npos; open = script.find('\'', open)) {
    size_t close = script.find('\'', open + 1);
    ASSERT_NE(close, std::string::npos);
    std::string literal = script.substr(open + 1, close - open - 1);
    open = close + 1;
    ++literals;
    bool own = literal == "Stop" || literal == "later" || literal == "allow_project" || literal == "allow_once" ||
               literal == "skip_once" || literal == "deny_project";
    EXPECT_TRUE(own || IsBase64(literal)) << literal;
  }
  EXPECT_GE(literals, 9);

  EXPECT_THAT(script, HasSubstr("$check.Checked = $false"));
  spec.CheckBoxChecked = true;
  EXPECT_THAT(BuildConsentDialogScript(spec), HasSubstr("$check.Checked = $true"));
  EXPECT_THAT(script, HasSubstr("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8"));
  EXPECT_THAT(script, HasSubstr("$form.Size = New-Object System.Drawing.Size(380, 255)"));
}

// The picker's title comes from a request body: it must reach the dialog as data only.
TEST(PathPickerScriptTest, TitleAndFilterAreDataOnly) {
  const std::string title = "Pick ’this‘ “one” $(Start-Process calc) `backtick' it's\r\nline two";
  const std::string filter = "JSON Files (*.json)|*.json|All Files (*.*)|*.*";
  for (bool folder : {false, true}) {
    std::string script = BuildPathPickerScript(folder, title, filter);
    for (const char* piece : {"’", "‘", "“", "”", "$(Start", "`backtick", "it's", "line two", "Pick", "*.json"}) {
      EXPECT_THAT(script, Not(HasSubstr(piece))) << piece;
    }
    std::vector<std::string> decoded;
    for (size_t open = script.find('\''); open != std::string::npos; open = script.find('\'', open)) {
      size_t close = script.find('\'', open + 1);
      ASSERT_NE(close, std::string::npos);
      std::string literal = script.substr(open + 1, close - open - 1);
      open = close + 1;
      if (literal == "Stop" || literal == "OK:" || literal == "CANCEL") continue;
      ASSERT_TRUE(IsBase64(literal)) << literal;
      decoded.push_back(Base64Decode(literal));
    }
    if (folder) {
      EXPECT_EQ(decoded, std::vector<std::string>{title});
      EXPECT_THAT(script, HasSubstr("FolderBrowserDialog"));
      EXPECT_THAT(script, HasSubstr("$dlg.ShowNewFolderButton = $true"));
    } else {
      EXPECT_EQ(decoded, (std::vector<std::string>{title, filter}));
      EXPECT_THAT(script, HasSubstr("OpenFileDialog"));
      EXPECT_THAT(script, HasSubstr("$dlg.Multiselect = $false"));
    }
    EXPECT_THAT(script, HasSubstr("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8"));
    EXPECT_THAT(script, HasSubstr("$owner.TopMost = $true"));
  }
}

TEST(ConsentDialogTest, TheTestLayerAnswersInsteadOfThePlatform) {
  ConsentDialogSpec seen;
  auto previous = SetConsentDialogRunner([&](const Context&, const ConsentDialogSpec& spec) -> Result<std::string> {
    seen = spec;
    return std::string("allow_once");
  });
  EXPECT_EQ(previous, nullptr);
  ConsentDialogSpec spec;
  spec.Title = "TraceLoom";
  spec.CheckBoxChecked = true;
  auto answer = ShowConsentDialog(Context::Background(), spec);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "allow_once");
  EXPECT_EQ(seen.Title, "TraceLoom");
  EXPECT_TRUE(seen.CheckBoxChecked);

  SetConsentDialogRunner(nullptr);
#ifndef _WIN32
  // Without the test layer this system has no dialog: it says so rather than answering.
  answer = ShowConsentDialog(Context::Background(), spec);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrNoDialog));
#endif
}

}  // namespace
}  // namespace tl::platform
