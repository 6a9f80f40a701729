/*
 * Opens, uses and ends verified TLS client sessions over a socket that the caller has already
 * connected. The caller keeps ownership of the socket: freeing a session here does not close it.
 */
#include "outputs/hls_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// Tries both address families; 16 bytes hold the larger, an IPv6 address.
bool is_ip_literal(const std::string& host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

SSL* hls_tls_connect(int socket, const std::string& host) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps its own reference
    if (!ssl) return nullptr;
    bool ok = SSL_set_fd(ssl, socket) == 1;
    // The expected name is set before the handshake, which checks the certificate against it.
    // Addresses take their own path because server name indication carries host names only.
    if (ok && is_ip_literal(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else if (ok) {
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (ok) ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    if (!ok) {
        // Empties the thread's error queue so that old entries do not confuse a later OpenSSL
        // call.
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

void hls_tls_nothing() {}

void hls_tls_shutdown(SSL*& session) {
    if (!session) return;
    // Called once, so it does not wait for the peer's own closing message.
    SSL_shutdown(session);
    SSL_free(session);
    session = nullptr;
}

int hls_tls_write_all(SSL* session, const void* bytes, int length) {
    if (!session) return -2;
    int done = 0;
    while (done < length) {
        int n = SSL_write(session, static_cast<const char*>(bytes) + done, length - done);
        if (n <= 0) return -2;
        done += n;
    }
    return done;
}

int hls_tls_read(SSL* session, void* bytes, int length) {
    if (!session) return -1;
    return SSL_read(session, bytes, length);
}
