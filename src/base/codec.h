// Digests and Base64 over libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string md5_hex(std::string_view data);     // 32 lower-case hex digits
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string md5_raw(std::string_view data);     // 16 bytes

// Base64 with a line feed after every 76 output characters and at the end
// (none for empty input), as MIME writes it.
std::string base64_encode_lines(std::string_view data);
// Base64 on one line, no line feed.
std::string base64_encode(std::string_view data);

}  // namespace base
