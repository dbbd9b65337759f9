// The socket verbs on Windows (Winsock 2), and their steps for the verbs that read the same on
// every system (net.cpp). Sockets are created without handle inheritance so that a child
// process (cloudflared) never holds the server's ports open; a second handle for a receive
// thread comes from WSADuplicateSocketW, the one way Winsock supports.
#include "platform/net.hpp"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net_native.hpp"
#include "win32_text.hpp"

namespace halvard::net {

namespace native {

Error error_from(int code) {
    Error error;
    error.code = code;
    error.message = win32::message_of(static_cast<DWORD>(code));
    error.timed_out = code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
    error.interrupted = code == WSAEINTR;
    error.shut_down = code == WSAESHUTDOWN;
    return error;
}

Error last_error() {
    return error_from(WSAGetLastError());
}

}  // namespace native

namespace {

using native::error_from;
using native::from_native;
using native::last_error;
using native::set_nonblocking;
using native::to_native;
using native::wait_ms;

SOCKET sock_of(const Socket& sock) {
    return native::handle_of(sock);
}

constexpr DWORD socket_flags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;

void not_inherited(SOCKET sock) {
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
}

Result<Socket> open_socket(bool v6, int type, int proto) {
    SOCKET fd = WSASocketW(v6 ? AF_INET6 : AF_INET, type, proto, nullptr, 0, socket_flags);
    if (fd == INVALID_SOCKET) {
        return last_error();
    }
    Socket sock(static_cast<Socket::Handle>(fd));
    if (v6) {
        // Two sockets share one port, one per family: the IPv6 one must not take IPv4 too.
        DWORD one = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                       sizeof one) != 0) {
            return last_error();
        }
    }
    return sock;
}

// Without this, a datagram sent to a peer whose port is closed makes the next receive on the
// socket fail with WSAECONNRESET, and one vanished trainer would disturb everyone's traffic.
void no_udp_connreset(SOCKET sock) {
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(sock, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

Result<Socket> native::open_udp(bool v6) {
    auto sock = open_socket(v6, SOCK_DGRAM, IPPROTO_UDP);
    if (sock) {
        no_udp_connreset(sock_of(*sock));
    }
    return sock;
}

Result<Socket> native::open_stream(bool v6) {
    return open_socket(v6, SOCK_STREAM, IPPROTO_TCP);
}

Result<Socket> native::open_listener(bool v6) {
    return open_stream(v6);
}

Status native::finish_connect(SOCKET fd, Millis timeout) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
        return error_from(err);
    }
    // select, not WSAPoll: older Windows versions' WSAPoll never reports a refused connect.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(fd, &writable);
    FD_SET(fd, &failed);
    int ms = wait_ms(timeout);
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int rc = select(0, nullptr, &writable, &failed, &tv);
    if (rc == SOCKET_ERROR) {
        return last_error();
    }
    if (rc == 0) {
        return error_from(WSAETIMEDOUT);
    }
    if (auto outcome = connect_outcome(fd); !outcome) {
        return outcome;
    }
    if (!FD_ISSET(fd, &writable)) {
        return error_from(WSAECONNREFUSED);
    }
    return Done{};
}

Status native::set_timeout(const Socket& sock, int option, Millis timeout) {
    auto ms = timeout.count();
    DWORD value = ms <= 0 ? 0 : (ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms));
    if (setsockopt(sock_of(sock), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
        return last_error();
    }
    return Done{};
}

Status native::set_nonblocking(SOCKET sock, bool on) {
    u_long value = on ? 1 : 0;
    if (ioctlsocket(sock, FIONBIO, &value) != 0) {
        return last_error();
    }
    return Done{};
}

Init::Init() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

Init::~Init() {
    WSACleanup();
}

void Socket::close() {
    if (handle_ == invalid) {
        return;
    }
    closesocket(static_cast<SOCKET>(handle_));
    handle_ = invalid;
}

Result<Socket> duplicate(const Socket& sock) {
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(sock_of(sock), GetCurrentProcessId(), &info) != 0) {
        return last_error();
    }
    SOCKET fd = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                           socket_flags);
    if (fd == INVALID_SOCKET) {
        return last_error();
    }
    not_inherited(fd);
    if (info.iSocketType == SOCK_DGRAM) {
        no_udp_connreset(fd);
    }
    return Socket(static_cast<Socket::Handle>(fd));
}

Result<Received> udp_recv(const Socket& sock, std::span<std::uint8_t> buf) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    int cap = buf.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(buf.size());
    int n = recvfrom(sock_of(sock), reinterpret_cast<char*>(buf.data()), cap, 0,
                     reinterpret_cast<sockaddr*>(&ss), &len);
    std::size_t size = 0;
    if (n == SOCKET_ERROR) {
        int code = WSAGetLastError();
        // Winsock reports a datagram larger than the buffer as an error after filling the
        // buffer; callers expect the cut datagram, as on other systems.
        if (code != WSAEMSGSIZE) {
            return error_from(code);
        }
        size = static_cast<std::size_t>(cap);
    } else {
        size = static_cast<std::size_t>(n);
    }
    auto from = from_native(reinterpret_cast<sockaddr*>(&ss), len);
    if (!from) {
        return error_from(native::family_unsupported);
    }
    return Received{size, *from};
}

Status udp_send(const Socket& sock, const SockAddr& to, std::span<const std::uint8_t> bytes) {
    sockaddr_storage ss;
    int len = to_native(to, ss);
    int n = sendto(sock_of(sock), reinterpret_cast<const char*>(bytes.data()),
                   static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n == SOCKET_ERROR) {
        return last_error();
    }
    return Done{};
}

Result<std::optional<Accepted>> tcp_accept(const Socket& listener, Millis wait) {
    WSAPOLLFD polled{};
    polled.fd = sock_of(listener);
    polled.events = POLLRDNORM;
    int rc = WSAPoll(&polled, 1, wait_ms(wait));
    if (rc == SOCKET_ERROR) {
        return last_error();
    }
    if (rc == 0) {
        return std::optional<Accepted>{};
    }
    // Non-blocking for the accept alone: a connection that went away between the poll and the
    // accept must not leave this thread stuck.
    if (auto st = set_nonblocking(sock_of(listener), true); !st) {
        return st.error();
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET fd = accept(sock_of(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    int err = WSAGetLastError();
    set_nonblocking(sock_of(listener), false);
    if (fd == INVALID_SOCKET) {
        if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) {
            return std::optional<Accepted>{};
        }
        return error_from(err);
    }
    Accepted accepted = native::accepted_of(fd, ss, len);
    not_inherited(fd);
    // An accepted socket inherits the listener's non-blocking mode.
    if (auto st = set_nonblocking(fd, false); !st) {
        return st.error();
    }
    return std::optional<Accepted>{std::move(accepted)};
}

Status set_nodelay(const Socket& sock, bool on) {
    BOOL value = on ? TRUE : FALSE;
    if (setsockopt(sock_of(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
        return last_error();
    }
    return Done{};
}

Result<std::size_t> tcp_recv(const Socket& sock, std::span<std::uint8_t> buf) {
    int cap = buf.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(buf.size());
    int n = recv(sock_of(sock), reinterpret_cast<char*>(buf.data()), cap, 0);
    if (n == SOCKET_ERROR) {
        return last_error();
    }
    return static_cast<std::size_t>(n);
}

Status tcp_send_all(const Socket& sock, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t left = bytes.size() - done;
        int chunk = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
        int n = send(sock_of(sock), reinterpret_cast<const char*>(bytes.data() + done), chunk, 0);
        if (n == SOCKET_ERROR) {
            return last_error();
        }
        if (n == 0) {
            return error_from(WSAECONNRESET);
        }
        done += static_cast<std::size_t>(n);
    }
    return Done{};
}

void shutdown_both(const Socket& sock) {
    if (!sock.valid()) {
        return;
    }
    shutdown(sock_of(sock), SD_BOTH);
    // A shut-down socket does not always end a receive already waiting on it (Wine leaves it
    // blocked); cancelling the socket's pending I/O does, on every thread.
    CancelIoEx(reinterpret_cast<HANDLE>(sock_of(sock)), nullptr);
}

Result<std::vector<SockAddr>> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return error_from(rc);
    }
    std::vector<SockAddr> out = native::addresses_of(list, port);
    freeaddrinfo(list);
    return out;
}

// ---- TCP without waiting ----

Result<bool> wait_ready(const Socket& sock, Ready way, Millis wait) {
    WSAPOLLFD polled{};
    polled.fd = sock_of(sock);
    polled.events = way == Ready::Readable ? POLLRDNORM : POLLWRNORM;
    int rc = WSAPoll(&polled, 1, wait_ms(wait));
    if (rc == SOCKET_ERROR) {
        return last_error();
    }
    return rc > 0;
}

Result<std::optional<Accepted>> tcp_accept_pending(const Socket& listener) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET fd = accept(sock_of(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) {
            return std::optional<Accepted>{};
        }
        return error_from(err);
    }
    // The connection inherits the listener's non-blocking mode, and its event selection until
    // the poller selects its own.
    Accepted accepted = native::accepted_of(fd, ss, len);
    not_inherited(fd);
    return std::optional<Accepted>{std::move(accepted)};
}

Result<std::size_t> tcp_send_some(const Socket& sock, std::span<const std::uint8_t> bytes) {
    int cap = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<int>(bytes.size());
    int n = send(sock_of(sock), reinterpret_cast<const char*>(bytes.data()), cap, 0);
    if (n != SOCKET_ERROR) {
        return static_cast<std::size_t>(n);
    }
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        return std::size_t{0};
    }
    return error_from(err);
}

}  // namespace halvard::net
