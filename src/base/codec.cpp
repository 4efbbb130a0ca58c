#include "base/codec.h"

#include <openssl/evp.h>

namespace base {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

std::string md5_raw(std::string_view data) { return digest(EVP_md5(), data); }
std::string md5_hex(std::string_view data) { return hex(md5_raw(data)); }
std::string sha256_hex(std::string_view data) { return hex(digest(EVP_sha256(), data)); }

std::string base64_encode(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64_encode_lines(std::string_view data) {
    std::string flat = base64_encode(data);
    std::string out;
    out.reserve(flat.size() + flat.size() / 76 + 1);
    for (size_t i = 0; i < flat.size(); i += 76) {
        out.append(flat, i, 76);
        out += '\n';
    }
    return out;
}

}  // namespace base
