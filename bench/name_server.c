/* The benchmarks' name server: tests/e2e/fake_dns.py's default answers (every A query one
 * address, or two when a second is given; every AAAA query none; names under missing.test
 * NXDOMAIN), each after a fixed delay,
 * in C. The Python server spends about 12 us of CPU per query, which on a 2-core machine takes
 * a quarter of the cores from the batch being measured; a real name server spends far less.
 *
 *   name_server DELAY_MS [ADDRESS [SECOND_ADDRESS]]
 *                                      listens on 127.0.0.1:53, prints "ready", ends on SIGTERM
 *
 * Every query waits the same delay, so answers are due in the order queries came: a ring of
 * pending answers, read and written in batches of up to 64 datagrams per system call. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define MAX_PACKET 512
#define RING (1 << 17) /* answers pending at once; a query beyond it is dropped, as by a busy server */

struct pending {
    int64_t due_ns;
    struct sockaddr_in peer;
    uint16_t length;
    unsigned char packet[MAX_PACKET];
};

static struct pending *ring;
static size_t head, tail; /* taken from head, added at tail; equal when empty */
static volatile sig_atomic_t stopping;
static unsigned long queries, dropped; /* told on standard output at the end */

static void on_term(int sig) {
    (void)sig;
    stopping = 1;
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Whether the lower-cased question name is missing.test or under it. */
static int is_missing(const char *name, size_t n) {
    static const char suffix[] = "missing.test";
    const size_t s = sizeof suffix - 1;
    if (n == s) return strncasecmp(name, suffix, s) == 0;
    return n > s && name[n - s - 1] == '.' && strncasecmp(name + n - s, suffix, s) == 0;
}

/* Writes the answer to `query` into `out`; returns its length, 0 for a packet that is no query. */
static size_t answer(const unsigned char *query, size_t n, const unsigned char address[2][4], int addresses,
                     unsigned char *out) {
    if (n < 17 || n > MAX_PACKET - 32) return 0;
    char name[256];
    size_t name_len = 0, at = 12;
    while (at < n && query[at] != 0) {
        const size_t label = query[at];
        if (label > 63 || at + 1 + label >= n || name_len + label + 1 >= sizeof name) return 0;
        if (name_len > 0) name[name_len++] = '.';
        memcpy(name + name_len, query + at + 1, label);
        name_len += label;
        at += 1 + label;
    }
    at += 5; /* the root label, then type and class */
    if (at > n) return 0;
    const unsigned qtype = (unsigned)query[at - 4] << 8 | query[at - 3];
    memcpy(out, query, at);
    out[2] = 0x81; /* a response, recursion desired */
    out[3] = 0x80; /* recursion available, no error */
    out[4] = 0, out[5] = 1;
    memset(out + 6, 0, 6);
    if (is_missing(name, name_len)) {
        out[3] |= 3; /* NXDOMAIN */
        return at;
    }
    if (qtype != 1) return at;
    static const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out[7] = (unsigned char)addresses;
    for (int i = 0; i < addresses; ++i) {
        memcpy(out + at, record, sizeof record);
        memcpy(out + at + sizeof record, address[i], 4);
        at += sizeof record + 4;
    }
    return at;
}

static void receive(int fd, const unsigned char address[2][4], int addresses) {
    static unsigned char packets[BATCH][MAX_PACKET];
    struct sockaddr_in peers[BATCH];
    struct iovec iov[BATCH];
    struct mmsghdr msgs[BATCH];
    for (int i = 0; i < BATCH; ++i) {
        iov[i] = (struct iovec){packets[i], MAX_PACKET};
        msgs[i].msg_hdr = (struct msghdr){.msg_name = &peers[i], .msg_namelen = sizeof peers[i], .msg_iov = &iov[i], .msg_iovlen = 1};
    }
    const int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
    if (got <= 0) return;
    const int64_t due = now_ns();
    for (int i = 0; i < got; ++i) {
        ++queries;
        if ((tail + 1) % RING == head) {
            ++dropped;
            continue;
        }
        struct pending *p = &ring[tail];
        const size_t length = answer(packets[i], msgs[i].msg_len, address, addresses, p->packet);
        if (length == 0) continue;
        p->length = (uint16_t)length;
        p->peer = peers[i];
        p->due_ns = due;
        tail = (tail + 1) % RING;
    }
}

static void send_due(int fd, int64_t delay_ns) {
    const int64_t now = now_ns();
    while (head != tail && ring[head].due_ns + delay_ns <= now) {
        struct iovec iov[BATCH];
        struct mmsghdr msgs[BATCH];
        int count = 0;
        for (size_t at = head; at != tail && count < BATCH && ring[at].due_ns + delay_ns <= now; at = (at + 1) % RING) {
            iov[count] = (struct iovec){ring[at].packet, ring[at].length};
            msgs[count].msg_hdr =
                (struct msghdr){.msg_name = &ring[at].peer, .msg_namelen = sizeof ring[at].peer, .msg_iov = &iov[count], .msg_iovlen = 1};
            ++count;
        }
        const int sent = sendmmsg(fd, msgs, count, MSG_DONTWAIT);
        /* A datagram the kernel refuses (an asker gone, a full buffer) is dropped, as on a network. */
        head = (head + (size_t)(sent > 0 ? sent : 1)) % RING;
    }
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: name_server DELAY_MS [ADDRESS [SECOND_ADDRESS]]\n");
        return 2;
    }
    const int64_t delay_ns = (int64_t)atoi(argv[1]) * 1000000;
    unsigned char address[2][4];
    const int addresses = argc > 3 ? 2 : 1;
    if (inet_pton(AF_INET, argc > 2 ? argv[2] : "127.0.0.1", address[0]) != 1 ||
        (addresses == 2 && inet_pton(AF_INET, argv[3], address[1]) != 1)) {
        fprintf(stderr, "name_server: not an IPv4 address\n");
        return 2;
    }
    ring = malloc(sizeof *ring * RING);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    struct sockaddr_in self = {.sin_family = AF_INET, .sin_port = htons(53), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (ring == NULL || fd < 0 || bind(fd, (struct sockaddr *)&self, sizeof self) != 0) {
        perror("name_server");
        return 1;
    }
    signal(SIGTERM, on_term);
    printf("ready\n");
    fflush(stdout);
    while (!stopping) {
        struct timespec wait_for, *timeout = NULL;
        if (head != tail) {
            int64_t wait = ring[head].due_ns + delay_ns - now_ns();
            if (wait < 0) wait = 0;
            wait_for = (struct timespec){wait / 1000000000, wait % 1000000000};
            timeout = &wait_for;
        }
        struct pollfd pfd = {.fd = fd, .events = POLLIN};
        const int ready = ppoll(&pfd, 1, timeout, NULL);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) receive(fd, address, addresses);
        send_due(fd, delay_ns);
    }
    close(fd);
    printf("queries %lu, dropped %lu\n", queries, dropped);
    return 0;
}
