// Digests and Base64 over libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string md5_hex(std::string_view data);     // 32 lower-case hex digits
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string md5_raw(std::string_view data);     // 16 bytes

// The MD5 of bytes given in pieces, for one text after the other: each
// finish gives the digest of what was given since the last one (or since
// construction) and starts afresh. Over libcrypto's MD5 functions, with the
// state held here: starting afresh allocates nothing, which matters for
// thousands of short texts a cycle (libcrypto's EVP layer frees and
// allocates its context on every restart).
struct md5_stream {
    md5_stream();
    md5_stream(const md5_stream&) = delete;
    md5_stream& operator=(const md5_stream&) = delete;

    void update(std::string_view bytes);
    void finish(unsigned char digest[16]);

    alignas(8) unsigned char state[96];  // MD5_CTX
};

// Appends the bytes of raw as lower-case hexadecimal digits to out.
void append_hex(std::string& out, const unsigned char* raw, size_t size);

// Base64 with a line feed after every 76 output characters and at the end
// (none for empty input), as MIME writes it.
std::string base64_encode_lines(std::string_view data);
// Base64 on one line, no line feed.
std::string base64_encode(std::string_view data);

}  // namespace base
