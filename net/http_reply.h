// The fixed replies of the web server.
#pragma once
#include <cstdint>
#include <string>

// "HTTP/1.1 200 OK" head for a body of `length` bytes. Replies that carry
// settings or secrets leave out the Access-Control-Allow-Origin line.
std::string http_200_header(uint64_t length, const std::string& content_type, bool allow_any_origin);
// The Digest challenge with a fresh nonce; `stale` when only the nonce expired.
std::string http_401_reply(bool stale);
constexpr char http_404_reply[] =
    "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
// Errors after which the server closes the connection.
std::string http_error_reply(int status);
// Refused cross-site request.
constexpr char http_403_reply[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n";
