// Hands a URL to the system's URL handler (the default browser). The handler on Windows reads
// its command line as raw text and also opens files, UNC paths and programs, so nothing starts
// unless the text is a plain absolute http(s) URL.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tl::platform {

// Nothing when the text is an absolute http or https URL with a host and holds no blank,
// double quote or control character (a well-formed URL has them percent-encoded); else the
// reason it was refused.
Status CheckOpenableURL(std::string_view url);

// Checks the URL, then starts the system's opener with it as one argument (rundll32
// url.dll,FileProtocolHandler on Windows, xdg-open elsewhere), detached, never through a shell.
// Returns once the opener has started; only a refused URL or a failed start is an error.
Status OpenURL(std::string_view url);

}  // namespace tl::platform
