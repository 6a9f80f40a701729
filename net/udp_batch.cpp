/*
 * Turns the gathered entries into sendmmsg headers, sends them in runs and empties the batch.
 */
#include "net/udp_batch.h"

#include <errno.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>

namespace {
constexpr size_t most_per_call = 1024;  // UIO_MAXIOV: sendmmsg's own limit
}

size_t udp_batch::send(int socket) {
    const size_t n = entries_.size();
    if (n == 0) return 0;
    // Both arrays get their full size before any address is taken, since growing them later would
    // leave the headers pointing at freed memory.
    messages_.resize(n);
    parts_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        entry& e = entries_[i];
        parts_[i].iov_base = const_cast<uint8_t*>(e.bytes);
        parts_[i].iov_len = e.length;
        mmsghdr& m = messages_[i];
        memset(&m, 0, sizeof m);
        m.msg_hdr.msg_name = &e.to;
        m.msg_hdr.msg_namelen = sizeof e.to;
        m.msg_hdr.msg_iov = &parts_[i];
        m.msg_hdr.msg_iovlen = 1;
    }
    size_t at = 0, sent = 0;
    // A negative socket sends nothing, yet the entries are still cleared.
    while (socket >= 0 && at < n) {
        const unsigned count = static_cast<unsigned>(std::min(n - at, most_per_call));
        const int r = sendmmsg(socket, &messages_[at], count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            // The call may stop early. Of three datagrams with the second refused, it returns 1,
            // the next call fails, the second is skipped and the third goes: the result is 2.
            at += static_cast<size_t>(r);
            sent += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            ++at;  // this datagram cannot leave now: dropped, the next ones are tried
        }
    }
    entries_.clear();
    return sent;
}
