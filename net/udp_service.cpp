/*
 * Opens IPv4 UDP sockets bound on all interfaces and runs one thread that can be started again
 * after join.
 */
#include "net/udp_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int open_bound_udp_socket(uint16_t port) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // The descriptor is closed here because the caller gets only -1.
        close(sock);
        return -1;
    }
    return sock;
}

bool service_thread::start(std::function<void()> body) {
    std::lock_guard<std::mutex> g(lock_);
    // A thread whose body has ended stays joinable, so join must come before another start.
    if (thread_ && thread_->joinable()) return false;
    thread_ = std::make_shared<boost::thread>(std::move(body));
    return true;
}

void service_thread::join() {
    std::shared_ptr<boost::thread> t;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The pointer is taken out under the lock but joined outside it, so a long wait does not
        // block start.
        t = thread_;
        thread_.reset();
    }
    if (t && t->joinable()) t->join();
}
