#pragma once

#include <string>
#include <string_view>

namespace tl::crypto {

std::string Sha256Hex(std::string_view data);  // lower-case, 64 hex digits
std::string Sha256Raw(std::string_view data);  // 32 bytes
// n bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);
// 2n lower-case hex digits from n random bytes.
std::string RandomHex(size_t n);
std::string HexEncode(std::string_view bytes);
// Appends the lower-case hex digits of `bytes` to `out`.
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace tl::crypto
