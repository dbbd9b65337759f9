// The UDP transport on BSD sockets: one connected datagram socket, poll() for the wait and the
// monotonic clock for `now`.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "udp.hpp"

struct halvard_coop_udp {
    int fd = -1;
};

namespace halvard::coop::udp {

namespace {

// A socket connected to the first address of `host` and `port` that takes one; -1 when none.
int connect_first(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the socket from programs this process starts with exec.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        // Connecting a datagram socket sends nothing; it sets the peer, so send() needs no address
        // and recv() takes that peer's datagrams alone. Success does not show that a server is
        // there.
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

halvard_coop_result open_transport(const char* host, const char* port, halvard_coop_udp** udp) {
    const int fd = connect_first(host, port);
    if (fd < 0) {
        return HALVARD_COOP_ERR_NOT_OURS;
    }
    auto* u = new (std::nothrow) halvard_coop_udp;
    if (u == nullptr) {
        // No transport owns the socket yet, so it has to be closed here.
        close(fd);
        return HALVARD_COOP_ERR_CAPACITY;
    }
    u->fd = fd;
    *udp = u;
    return HALVARD_COOP_OK;
}

bool send_datagram(halvard_coop_udp& udp, const std::uint8_t* data, std::size_t size) {
    return send(udp.fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

std::size_t receive_datagram(halvard_coop_udp& udp, std::uint8_t* buffer, std::size_t capacity,
                             std::uint32_t wait_ms) {
    pollfd p{udp.fd, POLLIN, 0};
    // A time-out (0) and an error such as a signal's interruption (-1) both count as nothing
    // received.
    if (poll(&p, 1, static_cast<int>(wait_ms)) <= 0) {
        return 0;
    }
    // poll() may report a datagram that the system then drops; MSG_DONTWAIT keeps recv() from
    // blocking past `wait_ms` then. An empty datagram also gives 0.
    const ssize_t n = recv(udp.fd, buffer, capacity, MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void close_transport(halvard_coop_udp* udp) {
    close(udp->fd);
    delete udp;
}

}  // namespace halvard::coop::udp

extern "C" {

uint64_t halvard_coop_udp_now_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 345678901 ns give 2345; fractions of a millisecond are cut off.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // extern "C"
