// The system's own table of MIME types by file extension: on Linux the mime.types file of the
// media-types package, on Windows the Content Type of the extension's class in the registry.
#pragma once

#include <string>
#include <string_view>

namespace tl::platform {

// The type for a lower-case extension with its dot (".odt"); empty when the system knows none.
std::string SystemMimeTypeByExtension(std::string_view ext);

}  // namespace tl::platform
