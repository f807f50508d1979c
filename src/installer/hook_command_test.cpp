#include <gtest/gtest.h>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "installer/internal.h"

namespace tl::installer {
namespace {

TEST(FormatHookCommand, FormsPerExecutableAndTarget) {
  struct Case {
    std::string exe, target, event, want;
  } cases[] = {
      {"C:\\Tools\\trace-loom.exe", "claude-code", "Stop", "\"C:/Tools/trace-loom.exe\" hook --agent claude-code --event Stop"},
      {"C:\\Tools\\trace-loom.exe", "workbuddy", "SessionEnd",
       "\"C:/Tools/trace-loom.exe\" hook --agent workbuddy --event SessionEnd"},
      {"C:/Tools/trace-loom.exe", "codex", "Stop", "\"C:\\Tools\\trace-loom.exe\" hook --agent codex --event Stop"},
      {"C:\\Tools\\trace-loom.exe", "antigravity", "PreInvocation",
       "\"C:\\Tools\\trace-loom.exe\" hook --agent antigravity --event PreInvocation"},
      {"C:\\Program Files\\Trace Loom\\trace-loom.exe", "claude-code", "UserPromptSubmit",
       "\"C:/Program Files/Trace Loom/trace-loom.exe\" hook --agent claude-code --event UserPromptSubmit"},
      // Cursor's PowerShell form, single quotes inside the literal doubled.
      {"C:\\Users\\O'Brien\\bin\\trace-loom.exe", "cursor", "stop",
       "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"& 'C:/Users/O''Brien/bin/trace-loom.exe' hook "
       "--agent cursor --event stop\""},
      {"C:\\Tools\\trace-loom.exe", "cursor", "beforeSubmitPrompt",
       "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"& 'C:/Tools/trace-loom.exe' hook --agent cursor "
       "--event beforeSubmitPrompt\""},
      {"/home/u/.kestrel-metric/bin/trace-loom", "cursor", "stop",
       "\"/home/u/.kestrel-metric/bin/trace-loom\" hook --agent cursor --event stop"},
      {"/opt/my tools/trace-loom", "codex", "Stop", "\"/opt/my tools/trace-loom\" hook --agent codex --event Stop"},
      {"trace-loom", "claude-code", "Stop", "\"trace-loom\" hook --agent claude-code --event Stop"},
      {"/opt/it's/trace-loom", "claude-code", "Stop", "\"/opt/it's/trace-loom\" hook --agent claude-code --event Stop"},
  };
  for (const auto& c : cases) {
    auto got = formatHookCommand(c.exe, c.target, c.event);
    ASSERT_TRUE(got) << c.exe;
    EXPECT_EQ(*got, c.want);
    // Whatever the form, the program recognises its own line and reads the executable back.
    auto p = parseTraceLoomHookCommand(*got);
    EXPECT_TRUE(p.ok) << *got;
    EXPECT_EQ(p.agent, c.target);
    EXPECT_EQ(p.event, c.event);
    std::string want_exe = c.exe;
    if (c.target == "cursor" || c.target == "claude-code" || c.target == "workbuddy") {
      if (isWindowsFilePath(c.exe)) want_exe = str::ReplaceAll(c.exe, "\\", "/");
    } else if (isWindowsFilePath(c.exe)) {
      want_exe = str::ReplaceAll(c.exe, "/", "\\");
    }
    EXPECT_EQ(p.exe, want_exe) << *got;
  }
}

TEST(FormatHookCommand, RefusesPathsAShellWouldReadAsMore) {
  auto en = i18n::WithLang("en");
  for (std::string exe : {std::string("/a\"b/t"), std::string("/a/$HOME/t"), std::string("/a/`x`/t"),
                          std::string("/a\tb/t"), std::string("/a\x7f/t"), std::string("/a/\xff/t"),
                          std::string("C:\\a\\\x01\\t.exe"), std::string("C:\\%APPDATA%\\t.exe"), std::string("/a/\u200b/t"), std::string("")}) {
    auto got = formatHookCommand(exe, "claude-code", "Stop");
    EXPECT_FALSE(got) << str::Quote(exe);
  }
  EXPECT_EQ(formatHookCommand("/a\"b", "codex", "Stop").error().message(),
            "executable path \"/a\\\"b\" cannot be written safely into a hook command: it holds a double quote, \"$\", "
            "\"`\", a control character or a character that needs escaping");
  en();
}

TEST(ParseHookCommand, RecognisesOnlyTheProgramsShape) {
  struct Case {
    std::string cmd;
    bool ok;
    std::string exe, agent, event;
  } cases[] = {
      {"/x/trace-loom hook --agent codex --event Stop", true, "/x/trace-loom", "codex", "Stop"},
      {"  \"/x y/t\" hook --event Stop --agent codex --agent cursor  ", true, "/x y/t", "cursor", "Stop"},
      {"'C:/it''s/t.exe' hook --agent cursor --event stop", true, "C:/it's/t.exe", "cursor", "stop"},
      {"POWERSHELL.EXE -NoProfile -Command \"& 'C:/a b/t.exe' hook --agent cursor --event stop\"", true, "C:/a b/t.exe",
       "cursor", "stop"},
      {"\"C:\\Program Files\\t.exe\" hook --agent codex --event Stop", true, "C:\\Program Files\\t.exe", "codex", "Stop"},
      // A backslash anywhere makes the quoted text a Windows path, taken literally to the next quote.
      {"\"/a\\\"b/t\" hook --agent codex --event Stop", false, "", "", ""},
      {"/x/t run hook --agent codex --event Stop", false, "", "", ""},
      {"/x/t hook --agent codex", false, "", "", ""},
      {"/x/t hook --agent codex --event", false, "", "", ""},
      {"/x/t hook --agent --event Stop", false, "", "", ""},  // "--event" is taken as the agent
      {"", false, "", "", ""},
      {"\"unterminated hook --agent codex --event Stop", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseTraceLoomHookCommand(c.cmd);
    EXPECT_EQ(p.ok, c.ok) << c.cmd;
    if (!c.ok) continue;
    EXPECT_EQ(p.exe, c.exe) << c.cmd;
    EXPECT_EQ(p.agent, c.agent) << c.cmd;
    EXPECT_EQ(p.event, c.event) << c.cmd;
  }
  EXPECT_TRUE(isTraceLoomCommand("t hook --agent codex --event Stop", "codex", "Stop"));
  EXPECT_FALSE(isTraceLoomCommand("t hook --agent codex --event Stop", "codex", "stop"));
  EXPECT_FALSE(isTraceLoomCommand("t hook --agent codex --event Stop", "claude-code", "Stop"));
}

TEST(SplitLeadingToken, QuotingRules) {
  struct Case {
    std::string in, token, rest;
  } cases[] = {
      {"  a b  c ", "a", "b  c"},
      {"a\tb", "a", "b"},
      {"single", "single", ""},
      {"\"C:\\dir\\t.exe\" x", "C:\\dir\\t.exe", "x"},
      {"\"a\\tb\" x", "a\\tb", "x"},
      {"\"/x y/t\" hook", "/x y/t", "hook"},
      {"\"a\nb\" x", "a\nb", "x"},  // not decodable (a raw line feed): the text between the quotes
      {"\"open", "\"open", ""},
      {"'it''s' x", "it's", "x"},
      {"'open", "'open", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [token, rest] = splitLeadingToken(c.in);
    EXPECT_EQ(token, c.token) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(IsWindowsFilePath, Cases) {
  EXPECT_TRUE(isWindowsFilePath(" C:foo"));
  EXPECT_TRUE(isWindowsFilePath("d:/x"));
  EXPECT_TRUE(isWindowsFilePath("\\\\server\\share\\t.exe"));
  EXPECT_TRUE(isWindowsFilePath("rel\\t.exe"));
  EXPECT_FALSE(isWindowsFilePath("/usr/bin/t"));
  EXPECT_FALSE(isWindowsFilePath("1:/x"));
  EXPECT_FALSE(isWindowsFilePath("C"));
}

}  // namespace
}  // namespace tl::installer
