// The MD5_* functions are deprecated in favour of EVP's, which allocate on
// every restart of a digest; see md5_stream. Before any OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/codec.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <new>

namespace base {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(const std::string& raw) {
    std::string out;
    append_hex(out, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return out;
}

// MD5 fetched from the provider once: looking it up anew for every text
// costs more than digesting a short one.
const EVP_MD* md5_method() {
    static const EVP_MD* fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md ? md : EVP_md5();
    }();
    return fetched;
}

// The MD5_CTX that md5_stream's constructor made in its state.
MD5_CTX* md5_state(unsigned char* state) { return std::launder(reinterpret_cast<MD5_CTX*>(state)); }

}  // namespace

std::string md5_raw(std::string_view data) { return digest(md5_method(), data); }
std::string md5_hex(std::string_view data) { return hex(md5_raw(data)); }
std::string sha256_hex(std::string_view data) { return hex(digest(EVP_sha256(), data)); }

void append_hex(std::string& out, const unsigned char* raw, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const size_t at = out.size();
    out.resize(at + 2 * size);
    for (size_t i = 0; i < size; ++i) {
        out[at + 2 * i] = digits[raw[i] >> 4];
        out[at + 2 * i + 1] = digits[raw[i] & 15];
    }
}

static_assert(sizeof(MD5_CTX) <= sizeof(md5_stream::state) && alignof(MD5_CTX) <= alignof(md5_stream));

md5_stream::md5_stream() { MD5_Init(::new (static_cast<void*>(state)) MD5_CTX); }

void md5_stream::update(std::string_view bytes) {
    if (!bytes.empty()) MD5_Update(md5_state(state), bytes.data(), bytes.size());
}

void md5_stream::finish(unsigned char digest[16]) {
    MD5_CTX* ctx = md5_state(state);
    MD5_Final(digest, ctx);
    MD5_Init(ctx);
}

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
