// What the POSIX and the Windows socket verbs share: both systems lay out their address
// structures the BSD way, so turning a SockAddr into one and back, reading a resolver's answer
// and bounding a wait are the same code on both. The few steps that differ are declared here
// and defined once for each system (net_posix.cpp, net_win32.cpp), for the verbs that are the
// same on both (net.cpp). Included only by those three.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/net.hpp"

namespace halvard::net::native {

#ifdef _WIN32
using Handle = SOCKET;
// The code for an address of a family the server does not know.
inline constexpr int family_unsupported = WSAEAFNOSUPPORT;
#else
using Handle = int;
inline constexpr int family_unsupported = EAFNOSUPPORT;
#endif

inline Handle handle_of(Socket::Handle handle) {
    return static_cast<Handle>(handle);
}
inline Handle handle_of(const Socket& sock) {
    return handle_of(sock.handle());
}

// ---- defined for each system ----

// The error for a system code, and for the last socket call that failed on this thread.
Error error_from(int code);
Error last_error();
// A new socket of the family, close-on-exec (not inherited); an IPv6 one is IPv6-only.
Result<Socket> open_udp(bool v6);
Result<Socket> open_stream(bool v6);
Result<Socket> open_listener(bool v6);
// After a non-blocking connect that did not finish at once: waits up to `timeout` for it to
// finish, and tells how it ended.
Status finish_connect(Handle sock, Millis timeout);
// A socket option that takes a time (SO_RCVTIMEO, SO_SNDTIMEO).
Status set_timeout(const Socket& sock, int option, Millis timeout);
Status set_nonblocking(Handle sock, bool on);

// Fills `ss` for `a` and gives the length of the structure the system is to read.
inline socklen_t to_native(const SockAddr& address, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (address.ip.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(address.port);
        std::memcpy(&s6->sin6_addr, address.ip.bytes.data(), 16);
        s6->sin6_scope_id = address.scope_id;
        return sizeof(sockaddr_in6);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(address.port);
    std::memcpy(&s4->sin_addr, address.ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// The address the system wrote; none for another family or a structure cut short.
inline std::optional<SockAddr> from_native(const sockaddr* sa, socklen_t len) {
    SockAddr out;
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 s6;
        std::memcpy(&s6, sa, sizeof s6);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &s6.sin6_addr, 16);
        out.ip = IpAddr::v6_of(b);
        out.port = ntohs(s6.sin6_port);
        out.scope_id = s6.sin6_scope_id;
        return out;
    }
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in s4;
        std::memcpy(&s4, sa, sizeof s4);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&s4.sin_addr);
        out.ip = IpAddr::v4_of(b[0], b[1], b[2], b[3]);
        out.port = ntohs(s4.sin_port);
        return out;
    }
    return std::nullopt;
}

// A resolver's answer as addresses with `port`, in the order given, each once: the same
// address can come back more than once for one name.
inline std::vector<SockAddr> addresses_of(const addrinfo* list, std::uint16_t port) {
    std::vector<SockAddr> out;
    for (auto* ai = list; ai; ai = ai->ai_next) {
        auto address = from_native(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
        if (!address) {
            continue;
        }
        address->port = port;
        bool seen = false;
        for (const auto& o : out) {
            seen = seen || o == *address;
        }
        if (!seen) {
            out.push_back(*address);
        }
    }
    return out;
}

// The accepted connection `sock`, with its peer when the system wrote one we can read.
inline Accepted accepted_of(Handle sock, const sockaddr_storage& ss, socklen_t len) {
    Accepted accepted;
    accepted.conn = Socket(static_cast<Socket::Handle>(sock));
    if (auto peer = from_native(reinterpret_cast<const sockaddr*>(&ss), len)) {
        accepted.peer = *peer;
    }
    return accepted;
}

// How a connect that the system finished in the background ended: the error it left on the
// socket, if any.
inline Status connect_outcome(Handle sock) {
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0) {
        return last_error();
    }
    if (pending != 0) {
        return error_from(pending);
    }
    return Done{};
}

// A wait in the milliseconds the system's poll takes: none below zero, at most what an int
// holds.
inline int wait_ms(Millis wait) {
    auto ms = wait.count();
    if (ms < 0) {
        return 0;
    }
    if (ms > 0x7fffffff) {
        return 0x7fffffff;
    }
    return static_cast<int>(ms);
}

}  // namespace halvard::net::native
