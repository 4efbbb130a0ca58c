#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex_of(const unsigned char (&digest)[16]) {
    std::string out;
    base::append_hex(out, digest, 16);
    return out;
}

}  // namespace

// The known digests, whatever the pieces the text comes in; each finish
// starts afresh, so the texts follow one another in one stream.
TEST(Md5Stream, KnownDigestsInAnyPiecesOneTextAfterAnother) {
    const struct {
        std::string text, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    base::md5_stream md5;
    for (const size_t piece : {size_t(1), size_t(7), size_t(64), size_t(1000)}) {
        for (const auto& c : cases) {
            for (size_t at = 0; at < c.text.size(); at += piece) md5.update(std::string_view(c.text).substr(at, piece));
            unsigned char digest[16];
            md5.finish(digest);
            EXPECT_EQ(hex_of(digest), c.md5) << "'" << c.text << "' in pieces of " << piece;
            EXPECT_EQ(base::md5_hex(c.text), c.md5);
        }
    }
}

// Texts whose padding falls around a block's end agree with the one-shot
// digest, also after a long text in the same stream.
TEST(Md5Stream, BlockEndsAgreeWithTheOneShotDigest) {
    base::md5_stream md5;
    unsigned char digest[16];
    md5.update(std::string(100000, 'x'));
    md5.finish(digest);
    for (size_t size = 0; size <= 200; ++size) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 31 + size);
        md5.update(text.substr(0, size / 3));
        md5.update(text.substr(size / 3));
        md5.finish(digest);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), 16), base::md5_raw(text)) << "size " << size;
    }
}
