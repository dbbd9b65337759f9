// The socket verbs that read the same on POSIX systems and on Windows: binding, listening,
// connecting, socket names and options. What differs between the two is in
// net_native.hpp's per-system steps.
#include "platform/net.hpp"

#include "net_native.hpp"

namespace halvard::net {

namespace {

using native::handle_of;
using native::last_error;

// The socket just opened, bound to `local`; or why opening or binding failed.
Result<Socket> bound(Result<Socket> opened, const SockAddr& local) {
    if (!opened) {
        return opened.error();
    }
    sockaddr_storage ss;
    socklen_t len = native::to_native(local, ss);
    if (::bind(handle_of(*opened), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return last_error();
    }
    return opened;
}

// Asks the system to connect `sock` to `peer`; whether that finished at once. When it did not,
// the system's last error says why (or that it goes on in the background).
bool connected_at_once(native::Handle sock, const SockAddr& peer) {
    sockaddr_storage ss;
    socklen_t len = native::to_native(peer, ss);
    return ::connect(sock, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

}  // namespace

Result<Socket> udp_bind(const SockAddr& local) {
    return bound(native::open_udp(local.ip.v6), local);
}

Result<SockAddr> local_addr(const Socket& sock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(handle_of(sock), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return last_error();
    }
    auto address = native::from_native(reinterpret_cast<sockaddr*>(&ss), len);
    if (!address) {
        return native::error_from(native::family_unsupported);
    }
    return *address;
}

Status set_recv_timeout(const Socket& sock, Millis timeout) {
    return native::set_timeout(sock, SO_RCVTIMEO, timeout);
}

Status set_send_timeout(const Socket& sock, Millis timeout) {
    return native::set_timeout(sock, SO_SNDTIMEO, timeout);
}

Status set_multicast_ttl(const Socket& sock, int ttl) {
    auto local = local_addr(sock);
    if (!local) {
        return local.error();
    }
    // Both systems read the option as a 32-bit number; Winsock's prototype takes it as chars.
    const auto* value = reinterpret_cast<const char*>(&ttl);
    int rc =
        local->ip.v6
            ? ::setsockopt(handle_of(sock), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, value, sizeof ttl)
            : ::setsockopt(handle_of(sock), IPPROTO_IP, IP_MULTICAST_TTL, value, sizeof ttl);
    if (rc != 0) {
        return last_error();
    }
    return Done{};
}

Status udp_connect(const Socket& sock, const SockAddr& peer) {
    if (!connected_at_once(handle_of(sock), peer)) {
        return last_error();
    }
    return Done{};
}

Result<Socket> tcp_listen(const SockAddr& local) {
    auto sock = bound(native::open_listener(local.ip.v6), local);
    if (!sock) {
        return sock;
    }
    if (::listen(handle_of(*sock), SOMAXCONN) != 0) {
        return last_error();
    }
    return std::move(*sock);
}

Result<Socket> tcp_connect(const SockAddr& peer, Millis timeout) {
    auto sock = native::open_stream(peer.ip.v6);
    if (!sock) {
        return sock.error();
    }
    const native::Handle handle = handle_of(*sock);
    if (auto st = native::set_nonblocking(handle, true); !st) {
        return st.error();
    }
    if (!connected_at_once(handle, peer)) {
        if (auto finished = native::finish_connect(handle, timeout); !finished) {
            return finished.error();
        }
    }
    if (auto st = native::set_nonblocking(handle, false); !st) {
        return st.error();
    }
    return std::move(*sock);
}

Status set_blocking(const Socket& sock, bool on) {
    return native::set_nonblocking(handle_of(sock), !on);
}

}  // namespace halvard::net
