// MD5 message digest (RFC 1321), for the HTTP Digest login.
#pragma once
#include <cstdint>
#include <string>

struct md5_context {
    uint32_t count[2];  // bit count, low word first
    uint32_t state[4];  // A, B, C, D
    uint8_t block[64];

    void init();
    void update(const uint8_t* bytes, uint32_t length);
    void final(uint8_t digest[16]);
};

// 32 lower-case hexadecimal digits of the MD5 of the text's bytes.
std::string md5_hex(const std::string& text);
