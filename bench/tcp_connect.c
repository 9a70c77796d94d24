/* The floor for a batch of TCP reachability probes on this machine: what a program that does only
 * that costs, to set beside the service's /ping/multi on the same targets.
 *
 *   tcp_connect FILE [IN_FLIGHT]
 *
 * FILE holds one "name port" pair a line. Each distinct name is resolved once before the clock
 * starts; then IN_FLIGHT (default 1000) non-blocking connects are kept going on one epoll set, and
 * each socket is closed as soon as its connect has an outcome. Prints
 * "probes N alive A seconds S probes_per_second R".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct name { char host[256]; struct in_addr addr; };

static struct name *names;
static size_t name_count, name_cap;

static struct in_addr resolve(const char *host) {
    for (size_t i = 0; i < name_count; i++)
        if (strcmp(names[i].host, host) == 0) return names[i].addr;
    struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM}, *res;
    int rc = getaddrinfo(host, NULL, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "tcp_connect: %s: %s\n", host, gai_strerror(rc));
        exit(1);
    }
    if (name_count == name_cap) {
        name_cap = name_cap ? name_cap * 2 : 64;
        names = realloc(names, name_cap * sizeof *names);
    }
    snprintf(names[name_count].host, sizeof names[name_count].host, "%s", host);
    names[name_count].addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return names[name_count++].addr;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: tcp_connect FILE [IN_FLIGHT]\n");
        return 2;
    }
    int in_flight = argc > 2 ? atoi(argv[2]) : 1000;
    FILE *f = fopen(argv[1], "r");
    if (!f) { perror(argv[1]); return 1; }
    struct sockaddr_in *targets = NULL;
    size_t count = 0, cap = 0;
    char host[256];
    int port;
    while (fscanf(f, "%255s %d", host, &port) == 2) {
        if (count == cap) {
            cap = cap ? cap * 2 : 1024;
            targets = realloc(targets, cap * sizeof *targets);
        }
        targets[count++] = (struct sockaddr_in){
            .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = resolve(host)};
    }
    fclose(f);

    int ep = epoll_create1(0);
    struct epoll_event events[256];
    size_t next = 0, done = 0, alive = 0;
    int open_now = 0;
    double t0 = now();
    while (done < count) {
        while (open_now < in_flight && next < count) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) { perror("socket"); return 1; }
            int rc = connect(fd, (struct sockaddr *)&targets[next++], sizeof *targets);
            if (rc == 0 || errno != EINPROGRESS) {
                alive += rc == 0;
                done++;
                close(fd);
                continue;
            }
            struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            open_now++;
        }
        int n = epoll_wait(ep, events, 256, 5000);
        if (n < 0 && errno != EINTR) { perror("epoll_wait"); return 1; }
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd, err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            alive += err == 0;
            done++;
            open_now--;
            close(fd);
        }
    }
    double dt = now() - t0;
    printf("probes %zu alive %zu seconds %.4f probes_per_second %.0f\n", count, alive, dt, count / dt);
    return 0;
}
