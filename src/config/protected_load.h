// The protected configuration: a configuration file stored enciphered with
// the Elijah cipher under the machine identifier, deciphered at every load,
// handed to child processes through the environment variable CONFIG and read
// with the protected option set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/tree.h"

namespace config {

// Removes every carriage return and line feed; then wherever '=' is directly
// followed by '"', inserts one blank right after the next '"' (the closing
// quote) and goes on scanning after it. Pure.
std::string normalise_deciphered(std::string_view text);

// Enciphers the file at path in place and returns the ciphertext. The
// ciphertext goes to a new temporary file "{file}.tmp.XXXXXX" in the same
// directory (that of the file a symbolic link points to), created without
// following links (base::replace_file), that gets the original's owner and
// permissions, is fsynced and renamed over the original, and the directory is
// fsynced, so the file on disk is at every moment either the whole plain file
// or the whole enciphered one.
// Throws base::error: "Can't open {path}: {reason}\n" when the file can't be
// read, "\n" when the key is absent or too short (elijah_init), "Can't write
// to {path}: {reason}\n" when the temporary file can't be created. Later
// write errors are not reported: the file then stays plain and the
// ciphertext is still returned.
std::string protect_in_place(const std::optional<std::string>& key, const std::string& path);

// The text a protected load reads: content deciphered with key, then
// normalised. Throws base::error "\n" for an absent or short key. Pure.
std::string deciphered_text(std::string_view content, const std::optional<std::string>& key);

// The kernel's limit on one environment string, "NAME=value" and its zero
// byte included.
constexpr size_t max_environment_string = 131072;

// Puts text into the environment variable CONFIG (replacing any earlier
// value; inherited by every child started afterwards; a zero byte ends it
// there) and returns true. When "CONFIG={text}" with its zero byte would be
// longer than max_environment_string, every exec would fail: CONFIG is
// removed from the environment instead, the line "CONFIG not exported: the
// configuration is {n} bytes, too large for one environment string...\n"
// (n the size of text) goes to descriptor 2, and false is returned.
bool export_config(const std::string& text);

// Deciphers content with key and normalises it (deciphered_text), exports it
// as CONFIG (export_config) and reads it with
// read_document and the protected option set. Throws base::error "\n" for
// an absent or short key, else the reader's error (a garbled text fails as a
// parse error or as "File does not exist: {text}\n").
node protected_load(std::string_view content, const std::optional<std::string>& key);

}  // namespace config
