/* minimal_trainer HOST:PORT NAME
 *
 * The smallest trainer that plays by the rules, written against halvard/coop.h alone: it joins
 * (repeating its Hello until the Welcome comes, as every trainer must, because UDP may lose
 * either), sends its player's State at the rate the Welcome asks for during two seconds,
 * collects the snapshots the server sends back, and leaves with Leave. It prints
 * "welcome player N" and "snapshots K", and exits with 0 when it was welcomed and saw at least
 * 20 whole snapshots (the server sends 20 a second).
 *
 * Sockets: this example uses the operating system's socket API directly, Winsock on Windows
 * and BSD sockets elsewhere. It is a program for trainer authors and no part of the server, so
 * the server's rule that only its platform layer includes system headers does not apply. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200112L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
/* Winsock before windows.h, which would otherwise bring in the old socket header. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
typedef SOCKET socket_handle;
#define NO_SOCKET INVALID_SOCKET
#else
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
typedef int socket_handle;
#define NO_SOCKET (-1)
#endif

#include "halvard/coop.h"

#define PLAY_MS 2000
#define HELLO_TRIES 20
#define HELLO_WAIT_MS 300
#define DEFAULT_STATE_RATE 20
#define MAX_STATE_RATE 60
#define SNAPSHOTS_EXPECTED 20

/* Big enough to be kept out of the stack. */
static halvard_coop_message received;
static halvard_coop_snapshot_assembler snapshots;

static unsigned long long now_ms(void) {
#ifdef _WIN32
    return (unsigned long long)GetTickCount64();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u;
#endif
}

static void close_socket(socket_handle s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

/* A UDP socket connected to HOST:PORT ("[::1]:7788" for an IPv6 address). */
static socket_handle open_socket(const char* address) {
    char host[256];
    const char* colon = strrchr(address, ':');
    struct addrinfo hints;
    struct addrinfo* found = NULL;
    socket_handle s = NO_SOCKET;
    size_t host_len;
    if (colon == NULL || (size_t)(colon - address) >= sizeof host) {
        return NO_SOCKET;
    }
    host_len = (size_t)(colon - address);
    memcpy(host, address, host_len);
    host[host_len] = '\0';
    if (host_len >= 2 && host[0] == '[' && host[host_len - 1] == ']') {
        memmove(host, host + 1, host_len - 2);
        host[host_len - 2] = '\0';
    }
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, colon + 1, &hints, &found) != 0) {
        return NO_SOCKET;
    }
    s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s != NO_SOCKET && connect(s, found->ai_addr, (int)found->ai_addrlen) != 0) {
        close_socket(s);
        s = NO_SOCKET;
    }
    freeaddrinfo(found);
    return s;
}

static void send_datagram(socket_handle s, const uint8_t* bytes, size_t size) {
    /* A lost datagram is what UDP allows; the protocol repeats what matters. */
    (void)send(s, (const char*)bytes, (int)size, 0);
}

/* One datagram into `received`, waiting at most `wait_ms`; 1 when one was decoded. */
static int receive_message(socket_handle s, unsigned long long wait_ms) {
    uint8_t buf[HALVARD_COOP_MAX_DATAGRAM + 1];
    struct timeval tv;
    fd_set readable;
    int n;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    tv.tv_sec = (long)(wait_ms / 1000u);
    tv.tv_usec = (long)(wait_ms % 1000u) * 1000;
    if (select((int)s + 1, &readable, NULL, NULL, &tv) <= 0) {
        return 0;
    }
    n = (int)recv(s, (char*)buf, (int)sizeof buf, 0);
    if (n <= 0) {
        return 0;
    }
    return halvard_coop_decode(buf, (size_t)n, &received) == HALVARD_COOP_OK;
}

/* Sends Hello with one token until a Welcome for that token arrives; 1 when it did. */
static int join(socket_handle s, const char* name, halvard_coop_welcome* welcome) {
    halvard_coop_hello hello;
    uint8_t datagram[HALVARD_COOP_MAX_DATAGRAM];
    size_t size = 0;
    int tries;
    memset(&hello, 0, sizeof hello);
    hello.token = (uint32_t)now_ms() | 1u; /* never 0, which the server ignores */
    halvard_coop_name_set(&hello.name, name);
    if (halvard_coop_encode_hello(&hello, datagram, sizeof datagram, &size) != HALVARD_COOP_OK) {
        return 0;
    }
    for (tries = 0; tries < HELLO_TRIES; ++tries) {
        unsigned long long until = now_ms() + HELLO_WAIT_MS;
        send_datagram(s, datagram, size);
        while (now_ms() < until) {
            if (!receive_message(s, until - now_ms())) {
                continue;
            }
            if (received.kind == HALVARD_COOP_WELCOME &&
                received.body.welcome.token == hello.token) {
                *welcome = received.body.welcome;
                return 1;
            }
            if (received.kind == HALVARD_COOP_BYE) {
                fprintf(stderr, "turned away (reason %u)\n", (unsigned)received.body.bye.reason);
                return 0;
            }
        }
    }
    return 0;
}

static void send_state(socket_handle s, uint32_t session, uint16_t seq) {
    static halvard_coop_state state;
    uint8_t datagram[HALVARD_COOP_MAX_DATAGRAM];
    size_t size = 0;
    memset(&state, 0, sizeof state);
    state.session = session;
    state.seq = seq;
    state.hour = 12;
    state.weather = HALVARD_COOP_WEATHER_UNKNOWN;
    state.state.pos.x = 100.0f;
    state.state.pos.y = 200.0f;
    state.state.pos.z = 10.0f;
    if (halvard_coop_encode_state(&state, datagram, sizeof datagram, &size) == HALVARD_COOP_OK) {
        send_datagram(s, datagram, size);
    }
}

/* States at `rate` a second for PLAY_MS; the number of whole snapshots received. */
static int play(socket_handle s, const halvard_coop_welcome* welcome) {
    unsigned rate = welcome->player_rate != 0 ? welcome->player_rate : DEFAULT_STATE_RATE;
    const unsigned long long end = now_ms() + PLAY_MS;
    unsigned long long next_state = now_ms();
    uint16_t seq = 0;
    int whole = 0;
    if (rate > MAX_STATE_RATE) {
        rate = MAX_STATE_RATE;
    }
    while (now_ms() < end) {
        unsigned long long now = now_ms();
        if (now >= next_state) {
            send_state(s, welcome->session, ++seq);
            next_state += 1000u / rate;
            continue;
        }
        if (!receive_message(s, next_state - now)) {
            continue;
        }
        if (received.kind == HALVARD_COOP_SNAPSHOT &&
            halvard_coop_snapshot_add(&snapshots, &received.body.snapshot) ==
                HALVARD_COOP_COMPLETE) {
            ++whole;
        } else if (received.kind == HALVARD_COOP_BYE) {
            break;
        }
    }
    return whole;
}

static void leave(socket_handle s, uint32_t session) {
    halvard_coop_leave msg;
    uint8_t datagram[HALVARD_COOP_MAX_DATAGRAM];
    size_t size = 0;
    msg.session = session;
    if (halvard_coop_encode_leave(&msg, datagram, sizeof datagram, &size) == HALVARD_COOP_OK) {
        send_datagram(s, datagram, size);
    }
}

int main(int argc, char** argv) {
    halvard_coop_welcome welcome;
    socket_handle s;
    int whole = 0;
    int welcomed;
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return 1;
    }
#endif
    if (argc != 3) {
        fprintf(stderr, "usage: minimal_trainer HOST:PORT NAME\n");
        return 2;
    }
    s = open_socket(argv[1]);
    if (s == NO_SOCKET) {
        fprintf(stderr, "cannot reach %s\n", argv[1]);
        return 1;
    }
    welcomed = join(s, argv[2], &welcome);
    if (welcomed) {
        printf("welcome player %u\n", (unsigned)welcome.player);
        whole = play(s, &welcome);
        leave(s, welcome.session);
    }
    printf("snapshots %d\n", whole);
    close_socket(s);
#ifdef _WIN32
    WSACleanup();
#endif
    return welcomed && whole >= SNAPSHOTS_EXPECTED ? 0 : 1;
}
