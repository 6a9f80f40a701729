#include <gtest/gtest.h>

#include <string>

#include "net/auth.h"
#include "unit/net/base64_text.h"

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

namespace {
// As parse_basic reads it: with `trim`, trailing zero bytes go.
std::string decode(const char* text, int trim) {
    std::string bytes = base64_decode_lenient(text);
    while (trim && !bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}
std::string encode(const std::string& bytes) { return testnet::base64_text(bytes); }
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
}

TEST(Base64, DecodingIsLenient) {
    EXPECT_EQ(decode("Zm9vYm", 1), "foo");            // a last group of two is ignored
    EXPECT_EQ(decode("Zg==", 0), std::string("f\0\0", 3));  // padding gives zero bytes
    EXPECT_EQ(decode("Z!9v", 1), decode("ZA9v", 1));  // outside the alphabet: zero bits
    EXPECT_EQ(decode("", 1), "");
    EXPECT_EQ(decode("Zg==Zm9v", 0), std::string("f\0\0foo", 6));  // padding inside: zero bits, and on
    EXPECT_EQ(decode(" Zm9", 0), decode("AZm9", 0));  // a blank is not skipped
    EXPECT_EQ(decode("Zm9\xff", 1), decode("Zm9A", 1));  // nor a byte above 127
}
