// The Elijah cipher that protects the configuration file at rest: a 360-byte
// state table derived from a key, and a byte-wise chained substitution. An
// enciphered text starts with a 4-character salt, so it is 4 bytes longer
// than the plaintext and differs on every encipherment.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace config {

using elijah_table = std::array<unsigned char, 360>;

// The state table for key. Only the first 16 bytes of the key count; a key
// of 12 to 15 bytes is completed with zero bytes. Throws base::error("\n")
// (an error without description) when the key is absent or shorter than 12.
elijah_table elijah_init(const std::optional<std::string>& key);

// A fresh salt: the upper-case hexadecimal form, four digits, of a random
// number from 0 to 65534 ("0000" to "FFFE").
std::string elijah_salt();

// Enciphers salt (4 bytes) followed by plaintext; returns as many bytes.
std::string elijah_encipher(std::string_view plaintext, const elijah_table& table, std::string_view salt);

// Enciphers plaintext with a fresh salt; the result is 4 bytes longer.
std::string elijah_encipher(std::string_view plaintext, const elijah_table& table);

// Deciphers and drops the 4 salt bytes unchecked (less than 4 bytes give the
// empty text). Any input deciphers; a wrong table gives garbage.
std::string elijah_decipher(std::string_view ciphertext, const elijah_table& table);

}  // namespace config
