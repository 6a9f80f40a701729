// TLS client sessions of the HLS uploader (OpenSSL).
#pragma once
#include <string>

typedef struct ssl_st SSL;

// Client handshake on a connected socket: the server's chain verified against
// the system's trusted certificates (OpenSSL's default paths, so SSL_CERT_FILE
// and SSL_CERT_DIR apply) and its name against `host` (an IP literal as an
// address). Null on any failure, with everything released.
SSL* hls_tls_connect(int socket, const std::string& host);

// Not called by the program.
void hls_tls_nothing();
// Shuts the session down, frees it and clears the reference.
void hls_tls_shutdown(SSL*& session);
// The whole buffer; its length, or -2 when a write fails.
int hls_tls_write_all(SSL* session, const void* bytes, int length);
// One read; -1 without a session.
int hls_tls_read(SSL* session, void* bytes, int length);
