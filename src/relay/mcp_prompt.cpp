#include "relay/mcp_prompt.h"

#include <array>

#include "base/strings.h"
#include "i18n/i18n.h"

#ifndef TL_PERSONAL_KEY_PREFIX
#define TL_PERSONAL_KEY_PREFIX ""
#endif

namespace tl::relay {

namespace {

constexpr std::array kMarkers = {"【TraceLoom MCP 调用配置】", "【LedgerCourier MCP 调用配置】",
                                 "[TraceLoom MCP Configuration]"};
constexpr std::array kEndpointPlaceholders = {"<TraceLoom 服务地址>/mcp", "<LedgerCourier 服务地址>/mcp",
                                              "<TraceLoom Server URL>/mcp"};
constexpr std::array kServerPlaceholders = {"<TraceLoom 服务地址>", "<LedgerCourier 服务地址>",
                                            "<TraceLoom Server URL>"};

std::string keyPlaceholderZh() { return "<你的个人 API Key (" + std::string(personalKeyPrefix()) + "...)>"; }
std::string keyPlaceholderEn() { return "<Your Personal API Key (" + std::string(personalKeyPrefix()) + "...)>"; }

}  // namespace

std::string_view personalKeyPrefix() { return TL_PERSONAL_KEY_PREFIX; }

std::string enrichShareMCPPrompt(std::string_view prompt, std::string_view serverURL) {
  std::string_view trimmed = str::TrimSpace(prompt);
  if (trimmed.empty()) return std::string(prompt);
  std::string base(str::TrimRight(str::TrimSpace(serverURL), "/"));
  const bool en = i18n::IsEnglish();
  std::string endpoint = !base.empty() ? base + "/mcp" : (en ? "<TraceLoom Server URL>/mcp" : "<TraceLoom 服务地址>/mcp");
  std::string key = en ? keyPlaceholderEn() : keyPlaceholderZh();
  bool marked = false;
  for (std::string_view m : kMarkers) marked = marked || str::Contains(trimmed, m);
  if (marked) {
    std::string out(trimmed);
    for (std::string_view p : kEndpointPlaceholders) out = str::ReplaceAll(out, p, endpoint);
    if (!base.empty()) {
      for (std::string_view p : kServerPlaceholders) out = str::ReplaceAll(out, p, base);
    }
    // Two placeholders share their end, so the longer one is never cut by the shorter.
    out = str::ReplaceAll(out, keyPlaceholderZh(), key);
    out = str::ReplaceAll(out, keyPlaceholderEn(), key);
    return out;
  }
  std::string block;
  if (en) {
    block = "[TraceLoom MCP Configuration]\n- MCP Endpoint (Streamable HTTP): " + endpoint +
            "\n- Authorization Header: Authorization: Bearer " + key +
            "\n- Usage: Prefer your configured trace-loom MCP tools. Otherwise send a POST request to the MCP "
            "endpoint above (JSON-RPC 2.0 tools/call with Authorization: Bearer " +
            key + " and Content-Type: application/json), or add that serverUrl and auth header to your MCP config.";
  } else {
    block = "【TraceLoom MCP 调用配置】\n- MCP 地址（Streamable HTTP）：" + endpoint +
            "\n- 认证请求头：Authorization: Bearer " + key +
            "\n- 调用方式：优先使用已配置的 trace-loom MCP 工具；若未配置，请直接向上述 MCP 地址发送 POST 请求（JSON-RPC 2.0 "
            "tools/call，携带 Authorization: Bearer " +
            key + " 与 Content-Type: application/json），或在 MCP 配置中添加该 serverUrl 与认证头。";
  }
  return block + "\n\n" + std::string(trimmed);
}

}  // namespace tl::relay
