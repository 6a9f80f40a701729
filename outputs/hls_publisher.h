// Upload of a stream's HLS segments to a remote HTTPS server.
#pragma once
#include <string>

#include "core/buffer.h"

class hls_publisher {
public:
    // 0 connected, 1 already connected, negative on failure.
    int connect(const char* url);
    // 0 done, 1 not connected, -1 failed.
    int publish(const tuft::shared_buffer& segment);
    void close();
    // Copy of the status text of the last HTTP response, taken under the
    // publisher's lock.
    std::string status_text() const;
};
