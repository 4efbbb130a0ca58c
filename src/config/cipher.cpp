/*
 * Builds a key-dependent table of 360 bytes and uses it to encipher and decipher text byte by
 * byte. Both directions start their chaining value at the table's last entry and derive the next
 * one from the enciphered byte and its position, so they stay in step only with the same table.
 * The salt goes in front as ordinary input and so alters the chain for the plaintext behind it.
 */
#include "config/cipher.h"

#include "base/error.h"

#include <cstdio>
#include <random>

namespace config {

elijah_table elijah_init(const std::optional<std::string>& key) {
    if (!key || key->size() < 12) throw base::error("\n");
    unsigned char k[16] = {};
    for (size_t i = 0; i < 16 && i < key->size(); ++i) k[i] = static_cast<unsigned char>((*key)[i]);

    elijah_table s;
    unsigned p = 21;
    // First round: n = 360 gives a = 104, b = 8, c = 81, d = 185, so p and s[0] become (206 +
    // k[8]) % 256.
    for (unsigned n = 360, i = 0; n >= 1; --n, ++i) {
        unsigned a = n % 256;
        unsigned b = a % 16;
        unsigned c = (b + 1) * (b + 1);
        unsigned d = (c + a) % 256;
        p = (d + k[b] + p) % 256;
        s[i] = static_cast<unsigned char>(p);
    }
    // Downward and in place: every step but the first two adds an entry this
    // pass has already changed.
    for (int i = 359; i >= 0; --i) s[i] = static_cast<unsigned char>(s[i] + s[(i + 2) % 360]);
    return s;
}

std::string elijah_salt() {
    static std::random_device device;
    std::uniform_int_distribution<unsigned> pick(0, 65534);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", pick(device));
    return buf;
}

std::string elijah_encipher(std::string_view plaintext, const elijah_table& s, std::string_view salt) {
    std::string t;
    t.reserve(salt.size() + plaintext.size());
    t.append(salt);
    t.append(plaintext);
    unsigned p = s[359];
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned x = (static_cast<unsigned char>(t[i]) + p) % 256;
        x ^= s[i % 360];
        t[i] = static_cast<char>(x);
        p = (x + i) % 256;
    }
    return t;
}

std::string elijah_encipher(std::string_view plaintext, const elijah_table& table) {
    return elijah_encipher(plaintext, table, elijah_salt());
}

std::string elijah_decipher(std::string_view ciphertext, const elijah_table& s) {
    std::string out;
    out.reserve(ciphertext.size());
    unsigned p = s[359];
    for (size_t i = 0; i < ciphertext.size(); ++i) {
        unsigned o = static_cast<unsigned char>(ciphertext[i]);
        unsigned x = o ^ s[i % 360];
        // Unsigned wrap-around still gives the right byte, because 256 divides its modulus: x = 5,
        // p = 10 gives 251.
        out += static_cast<char>((x - p) % 256);
        p = (o + i) % 256;
    }
    // substr(4) would throw on a shorter text, hence the size test.
    return out.size() < 4 ? std::string() : out.substr(4);
}

}  // namespace config
