#include "relay/mcp_prompt.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace tl::relay {
namespace {

std::string keyEn() { return "<Your Personal API Key (" + std::string(personalKeyPrefix()) + "...)>"; }
std::string keyZh() { return "<你的个人 API Key (" + std::string(personalKeyPrefix()) + "...)>"; }

TEST(EnrichShareMCPPrompt, BlockAddedInTheCurrentLanguage) {
  auto restore = i18n::WithLang("en");
  EXPECT_EQ(enrichShareMCPPrompt("", "https://srv.example/"), "");
  EXPECT_EQ(enrichShareMCPPrompt("  \n", "https://srv.example/"), "  \n");
  std::string got = enrichShareMCPPrompt("  Continue the work.\n", " https://srv.example// ");
  EXPECT_EQ(got,
            "[TraceLoom MCP Configuration]\n"
            "- MCP Endpoint (Streamable HTTP): https://srv.example/mcp\n"
            "- Authorization Header: Authorization: Bearer " + keyEn() + "\n"
            "- Usage: Prefer your configured trace-loom MCP tools. Otherwise send a POST request to the MCP endpoint "
            "above (JSON-RPC 2.0 tools/call with Authorization: Bearer " + keyEn() +
            " and Content-Type: application/json), or add that serverUrl and auth header to your MCP config.\n\n"
            "Continue the work.");
  // Without a server the endpoint stays a placeholder.
  EXPECT_TRUE(str::Contains(enrichShareMCPPrompt("x", ""), "- MCP Endpoint (Streamable HTTP): <TraceLoom Server URL>/mcp\n"));
  restore();
  auto zh = i18n::WithLang("zh-CN");
  std::string cn = enrichShareMCPPrompt("继续", "http://h");
  EXPECT_TRUE(cn.starts_with("【TraceLoom MCP 调用配置】\n- MCP 地址（Streamable HTTP）：http://h/mcp\n- 认证请求头：Authorization: Bearer " + keyZh() + "\n"));
  EXPECT_TRUE(cn.ends_with("或在 MCP 配置中添加该 serverUrl 与认证头。\n\n继续"));
  zh();
}

TEST(EnrichShareMCPPrompt, MarkedPromptsKeepTheirBlockAndGetTheEndpoint) {
  auto restore = i18n::WithLang("en");
  const std::string prompt =
      "[TraceLoom MCP Configuration]\n- Endpoint: <TraceLoom 服务地址>/mcp\n- Server: <LedgerCourier 服务地址> and "
      "<TraceLoom Server URL>\n- Key: " + keyZh() + " / " + keyEn() + "\n";
  EXPECT_EQ(enrichShareMCPPrompt(prompt, "https://srv.example/"),
            "[TraceLoom MCP Configuration]\n- Endpoint: https://srv.example/mcp\n- Server: https://srv.example and "
            "https://srv.example\n- Key: " + keyEn() + " / " + keyEn());
  // Without a server the server placeholders stay; the endpoint becomes the English placeholder.
  EXPECT_EQ(enrichShareMCPPrompt("【LedgerCourier MCP 调用配置】 <LedgerCourier 服务地址>/mcp <TraceLoom 服务地址>", ""),
            "【LedgerCourier MCP 调用配置】 <TraceLoom Server URL>/mcp <TraceLoom 服务地址>");
  restore();
}

}  // namespace
}  // namespace tl::relay
