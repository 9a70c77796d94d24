/* LD_PRELOAD for a load generator (wrk): every IPv4 connect to a loopback address leaves from the
 * next address of 127.16.0.1 onwards (12.8 million of them, in turn), so that a benchmark that
 * opens a connection per request measures the service's request pipeline rather than its
 * per-address rate limit, which would answer 429 after ten requests from one address.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/socket.h>

static atomic_uint counter;

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static int (*real_connect)(int, const struct sockaddr *, socklen_t);
    if (!real_connect) real_connect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    if (addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *to = (const struct sockaddr_in *)addr;
        if ((ntohl(to->sin_addr.s_addr) >> 24) == 127) {
            unsigned n = atomic_fetch_add(&counter, 1) % (200u * 256u * 250u);
            uint32_t source = (127u << 24) | ((16u + n / (256u * 250u)) << 16) | (((n / 250u) % 256u) << 8) | (n % 250u + 1u);
            struct sockaddr_in from = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(source)};
            int one = 1;
            /* The port is chosen at connect time, so binding never runs short of ports. */
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            bind(fd, (const struct sockaddr *)&from, sizeof from);
        }
    }
    return real_connect(fd, addr, len);
}
