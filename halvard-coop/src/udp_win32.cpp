// The UDP transport on Winsock: one connected datagram socket, select() for the wait and
// GetTickCount64 for `now`. Each transport holds its own share of Winsock (WSAStartup and
// WSACleanup are counted by the system), so a program need not start it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>
#include <windows.h>

#include <new>

#include "udp.hpp"

struct halvard_coop_udp {
    SOCKET s = INVALID_SOCKET;
};

namespace halvard::coop::udp {

namespace {

SOCKET connect_first(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0) {
        return INVALID_SOCKET;
    }
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s != INVALID_SOCKET && connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    return s;
}

// Without this, a datagram that the other side's closed port turned into an ICMP answer makes
// the next recv fail with WSAECONNRESET for good on Windows.
void ignore_port_unreachable(SOCKET s) {
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

halvard_coop_result open_transport(const char* host, const char* port, halvard_coop_udp** udp) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return HALVARD_COOP_ERR_NOT_OURS;
    }
    const SOCKET s = connect_first(host, port);
    auto* u = s != INVALID_SOCKET ? new (std::nothrow) halvard_coop_udp : nullptr;
    if (u == nullptr) {
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        WSACleanup();
        return s == INVALID_SOCKET ? HALVARD_COOP_ERR_NOT_OURS : HALVARD_COOP_ERR_CAPACITY;
    }
    ignore_port_unreachable(s);
    u->s = s;
    *udp = u;
    return HALVARD_COOP_OK;
}

bool send_datagram(halvard_coop_udp& udp, const std::uint8_t* data, std::size_t size) {
    // Winsock takes the length as an int; nothing longer than a co-op datagram goes out.
    if (size > HALVARD_COOP_MAX_DATAGRAM) {
        return false;
    }
    const int n = send(udp.s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    return n == static_cast<int>(size);
}

std::size_t receive_datagram(halvard_coop_udp& udp, std::uint8_t* buffer, std::size_t capacity,
                             std::uint32_t wait_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(udp.s, &readable);
    timeval tv{static_cast<long>(wait_ms / 1000u), static_cast<long>(wait_ms % 1000u) * 1000};
    if (select(0, &readable, nullptr, nullptr, &tv) <= 0) {
        return 0;
    }
    const int cap = capacity > 65536 ? 65536 : static_cast<int>(capacity);
    const int n = recv(udp.s, reinterpret_cast<char*>(buffer), cap, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void close_transport(halvard_coop_udp* udp) {
    closesocket(udp->s);
    delete udp;
    WSACleanup();
}

}  // namespace halvard::coop::udp

extern "C" {

uint64_t halvard_coop_udp_now_ms(void) {
    return GetTickCount64();
}

}  // extern "C"
