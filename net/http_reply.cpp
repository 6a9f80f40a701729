/*
 * Builds reply heads as text, each ending in the blank line that closes the head. The 200 head is
 * followed by a body from the caller, while the others announce a length of 0.
 */
#include "net/http_reply.h"

#include <stdio.h>

#include "net/auth.h"

std::string http_200_header(uint64_t length, const std::string& content_type,
                            bool allow_any_origin) {
    char head[2048];
    // The buffer bounds the whole head, so content_type has to stay well below 2048 bytes.
    snprintf(head, sizeof head,
             "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %llu\r\nContent-Type: "
             "%s\r\n%s\r\n",
             static_cast<unsigned long long>(length), content_type.c_str(),
             allow_any_origin ? "Access-Control-Allow-Origin: *\r\n" : "");
    return head;
}

std::string http_401_reply(bool stale) {
    return std::string("HTTP/1.1 401 UNAUTHORIZED\r\nServer: box\r\n") +
           "WWW-Authenticate: Digest qop=\"auth\", realm=\"" + web_realm + "\", nonce=\"" +
           make_digest_nonce() + "\"" + (stale ? ", stale=true" : "") +
           "\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
}

std::string http_error_reply(int status) {
    // Stays for 400 and for any status without a case below.
    const char* text = "Bad Request";
    switch (status) {
        case 411: text = "Length Required"; break;
        case 413: text = "Payload Too Large"; break;
        case 431: text = "Request Header Fields Too Large"; break;
    }
    char reply[256];
    snprintf(reply, sizeof reply,
             "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nContent-Type: text/html\r\nConnection: "
             "close\r\n\r\n",
             status, text);
    return reply;
}
