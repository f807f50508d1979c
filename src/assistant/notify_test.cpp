#include "assistant/notify.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/dialogs.h"

namespace tl::assistant {
namespace {

TEST(Notify, TruncateNotifyBody) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  } cases[] = {{"  a  b\n c ", 80, "a b c"}, {"abcdef", 1, "a"}, {"abcdef", 0, "abcdef"}, {"abcdef", -3, "abcdef"},
               {"   ", 5, ""},               {"abcdef", 4, "abc…"}, {"日本語テキスト", 3, "日本…"}, {"abcd", 4, "abcd"}};
  for (const auto& c : cases) EXPECT_EQ(truncateNotifyBody(c.in, c.limit), c.want) << c.in << " " << c.limit;
}

TEST(Notify, BalloonTextAndScript) {
  auto restore = i18n::WithLang("en");
  EXPECT_EQ(balloonText(" ", "", " body ").Title, "TraceLoom AI Assistant");
  EXPECT_EQ(balloonText("t", "", " body ").Message, "body") << "no leading blank without a subtitle";
  EXPECT_EQ(balloonText("t", " sub ", "").Message, "sub");

  // Typographic quotes end PowerShell literals too; none of the text may reach the script.
  std::string nasty = "it’s “x” $(Remove-Item C:\\) `whoami` '; exit\nline2";
  BalloonText t = balloonText(nasty, nasty, "");
  std::string script = balloonScript(t);
  for (std::string bad : {"’", "“", "”", "$(Remove", "`whoami`", "line2", "'; exit"}) {
    EXPECT_EQ(script.find(bad), std::string::npos) << bad;
  }
  EXPECT_NE(script.find(platform::Base64Encode(nasty)), std::string::npos) << "the text travels as base64";
  EXPECT_NE(script.find("ShowBalloonTip(5000"), std::string::npos);
  EXPECT_NE(script.find("Start-Sleep -Milliseconds 300"), std::string::npos);
  auto args = balloonArgs(t);
  EXPECT_EQ(args[args.size() - 2], "-EncodedCommand");
}

TEST(Notify, ReplaceableNotifier) {
  std::vector<std::string> seen;
  auto old = SetDesktopNotifier([&](const std::string& a, const std::string& b, const std::string& c) {
    seen.push_back(a + "|" + b + "|" + c);
  });
  NotifyDesktop("T", "S", "B");
  SetDesktopNotifier(nullptr);
  NotifyDesktop("x", "y", "z");
  SetDesktopNotifier(old);
  EXPECT_EQ(seen, std::vector<std::string>{"T|S|B"});
}

}  // namespace
}  // namespace tl::assistant
