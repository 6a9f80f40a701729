/* Load client for http_ts_vs_nginx.sh: N HTTP clients on loopback, each
 * reading one URL to its end (or `want` body bytes); prints how many got
 * every byte. Plain epoll, one process, so its own cost stays off the server. */
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 5) { fprintf(stderr, "usage: %s port path clients body_bytes\n", argv[0]); return 2; }
    int port = atoi(argv[1]), n = atoi(argv[3]);
    long long want = atoll(argv[4]);
    char req[256];
    snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", argv[2]);
    int* fd = calloc(n, sizeof *fd);
    long long* got = calloc(n, sizeof *got);
    int* body = calloc(n, sizeof *body); /* 0 header, 1 body */
    int* hstate = calloc(n, sizeof *hstate);
    int ep = epoll_create1(0), open = n, complete = 0, cut = 0;
    static char buf[1 << 16];
    for (int i = 0; i < n; ++i) {
        struct sockaddr_in a = {0};
        a.sin_family = AF_INET; a.sin_port = htons(port); a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd[i] = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd[i], (struct sockaddr*)&a, sizeof a) != 0) { perror("connect"); return 2; }
        if (send(fd[i], req, strlen(req), MSG_NOSIGNAL) <= 0) return 2;
        struct epoll_event e = {.events = EPOLLIN, .data.u32 = i};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd[i], &e);
    }
    while (open > 0) {
        struct epoll_event ev[64];
        int k = epoll_wait(ep, ev, 64, 30000);
        if (k <= 0) break;
        for (int j = 0; j < k; ++j) {
            int i = ev[j].data.u32;
            ssize_t m = recv(fd[i], buf, sizeof buf, 0);
            if (m <= 0) { ++cut; --open; epoll_ctl(ep, EPOLL_CTL_DEL, fd[i], 0); close(fd[i]); continue; }
            ssize_t at = 0;
            /* skip the reply head: up to the blank line */
            while (!body[i] && at < m) {
                char c = buf[at++];
                hstate[i] = (c == '\r') ? (hstate[i] % 2 == 0 ? hstate[i] + 1 : 1)
                          : (c == '\n' && hstate[i] % 2 == 1) ? hstate[i] + 1 : 0;
                if (hstate[i] == 4) body[i] = 1;
            }
            got[i] += m - at;
            if (got[i] >= want) {
                if (got[i] == want) ++complete; else ++cut;
                --open; epoll_ctl(ep, EPOLL_CTL_DEL, fd[i], 0); close(fd[i]);
            }
        }
    }
    printf("complete %d cut %d of %d\n", complete, cut + open, n);
    return complete == n ? 0 : 1;
}
