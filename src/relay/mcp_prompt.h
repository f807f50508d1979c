#pragma once
// The MCP relay prompt a recipient pastes into a coding agent: the server's text with the
// endpoint of this installation's server filled in. The user's own API key never goes into it;
// the prompt names a placeholder that the recipient replaces with a key of their own.

#include <string>
#include <string_view>

namespace tl::relay {

// The start of the reporting service's personal access tokens, shown inside the key placeholder
// (the build setting TL_PERSONAL_KEY_PREFIX).
std::string_view personalKeyPrefix();

std::string enrichShareMCPPrompt(std::string_view prompt, std::string_view serverURL);

}  // namespace tl::relay
