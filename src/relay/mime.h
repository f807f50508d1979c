#pragma once
// The MIME type of an artifact: a fixed table of the extensions deliverables usually have, then
// the system's table, then the content of the file's first 512 bytes.

#include <string>
#include <string_view>

namespace tl::relay {

// The type of the fixed table for a lower-case extension with its dot; empty when not listed.
std::string_view artifactMimeTypeOf(std::string_view ext);
// Never blank, without parameters.
std::string detectArtifactMimeType(std::string_view path);
// The content-sniffed type of the first bytes of a resource of unknown type (the WHATWG MIME
// Sniffing rules), without parameters.
std::string sniffContentType(std::string_view head);

}  // namespace tl::relay
