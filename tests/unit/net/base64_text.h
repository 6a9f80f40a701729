// Base64 text of a client's credentials, as a client writes it (OpenSSL's
// encoder, so the login's decoder is checked against another one).
#pragma once
#include <openssl/evp.h>

#include <string>

namespace testnet {

inline std::string base64_text(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace testnet
