#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/base64.h"
#include "net/md5.h"

TEST(Md5, ReferenceVectors) {
    struct {
        const char* text;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& r : rows) EXPECT_EQ(md5_hex(r.text), r.digest) << r.text;
}

TEST(Md5, UpdatesInPiecesEqualOneUpdate) {
    std::string text(1000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
    for (size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
        md5_context c;
        c.init();
        c.update(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(split));
        c.update(reinterpret_cast<const uint8_t*>(text.data()) + split,
                 static_cast<uint32_t>(text.size() - split));
        uint8_t d[16];
        c.final(d);
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", d[i]);
        EXPECT_EQ(std::string(hex), md5_hex(text)) << split;
    }
}

namespace {
std::string decode(const char* text, int trim) {
    uint32_t n = 12345;
    std::unique_ptr<uint8_t[]> bytes(base64_decode(text, n, trim));
    return std::string(reinterpret_cast<const char*>(bytes.get()), n);
}
std::string encode(const std::string& bytes) {
    std::unique_ptr<char[]> text(
        base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())));
    return text.get();
}
}  // namespace

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    struct {
        const char* plain;
        const char* coded;
    } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}, {"daviv:secret", "ZGF2aXY6c2VjcmV0"}};
    for (auto& r : rows) {
        EXPECT_EQ(encode(r.plain), r.coded);
        EXPECT_EQ(decode(r.coded, 1), r.plain);
    }
    EXPECT_EQ(base64_encode(nullptr, 3), nullptr);
}

TEST(Base64, DecodingIsLenient) {
    EXPECT_EQ(decode("Zm9vYm", 1), "foo");            // a last group of two is ignored
    EXPECT_EQ(decode("Zg==", 0), std::string("f\0\0", 3));  // padding gives zero bytes
    EXPECT_EQ(decode("Z!9v", 1), decode("ZA9v", 1));  // outside the alphabet: zero bits
    EXPECT_EQ(decode("", 1), "");
}
