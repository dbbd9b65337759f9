// The socket verbs on Linux and other POSIX systems, and their steps for the verbs that read
// the same on every system (net.cpp). Every socket is created close-on-exec so that a child
// process (cloudflared) never holds the server's ports open.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "net_native.hpp"
#include "posix_error.hpp"

namespace halvard::net {

namespace native {

Error error_from(int code) {
    Error error = posix::error_of(code);
    // Linux ends a read on a shut-down TCP socket with 0 rather than with this code; other
    // systems report it.
    error.shut_down = code == ESHUTDOWN;
    return error;
}

Error last_error() {
    return error_from(errno);
}

}  // namespace native

namespace {

using native::error_from;
using native::from_native;
using native::last_error;
using native::set_nonblocking;
using native::to_native;
using native::wait_ms;

int fd_of(const Socket& sock) {
    return native::handle_of(sock);
}

Result<Socket> open_socket(bool v6, int type) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    Socket sock(static_cast<Socket::Handle>(fd));
    if (v6) {
        // Two sockets share one port, one per family: the IPv6 one must not take IPv4 too.
        int one = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
            return last_error();
        }
    }
    return sock;
}

}  // namespace

Result<Socket> native::open_udp(bool v6) {
    return open_socket(v6, SOCK_DGRAM);
}

Result<Socket> native::open_stream(bool v6) {
    return open_socket(v6, SOCK_STREAM);
}

Result<Socket> native::open_listener(bool v6) {
    auto sock = open_stream(v6);
    if (sock) {
        // A restarted server must get its listener back while old connections sit in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd_of(*sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    return sock;
}

Status native::finish_connect(int fd, Millis timeout) {
    if (errno != EINPROGRESS) {
        return last_error();
    }
    pollfd polled{fd, POLLOUT, 0};
    int rc = ::poll(&polled, 1, wait_ms(timeout));
    if (rc < 0) {
        return last_error();
    }
    if (rc == 0) {
        return error_from(ETIMEDOUT);
    }
    return connect_outcome(fd);
}

Status native::set_timeout(const Socket& sock, int option, Millis timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_of(sock), SOL_SOCKET, option, &tv, sizeof tv) != 0) {
        return last_error();
    }
    return Done{};
}

Status native::set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return last_error();
    }
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) {
        return last_error();
    }
    return Done{};
}

Init::Init() = default;
Init::~Init() = default;

void Socket::close() {
    if (handle_ == invalid) {
        return;
    }
    ::close(static_cast<int>(handle_));
    handle_ = invalid;
}

Result<Socket> duplicate(const Socket& sock) {
    int fd = ::fcntl(fd_of(sock), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    return Socket(static_cast<Socket::Handle>(fd));
}

Result<Received> udp_recv(const Socket& sock, std::span<std::uint8_t> buf) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n =
        ::recvfrom(fd_of(sock), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
        return last_error();
    }
    auto from = from_native(reinterpret_cast<sockaddr*>(&ss), len);
    if (!from) {
        return error_from(native::family_unsupported);
    }
    return Received{static_cast<std::size_t>(n), *from};
}

Status udp_send(const Socket& sock, const SockAddr& to, std::span<const std::uint8_t> bytes) {
    sockaddr_storage ss;
    socklen_t len = to_native(to, ss);
    ssize_t n = ::sendto(fd_of(sock), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0) {
        return last_error();
    }
    return Done{};
}

Result<std::optional<Accepted>> tcp_accept(const Socket& listener, Millis wait) {
    pollfd polled{fd_of(listener), POLLIN, 0};
    int rc = ::poll(&polled, 1, wait_ms(wait));
    if (rc < 0) {
        return last_error();
    }
    if (rc == 0) {
        return std::optional<Accepted>{};
    }
    // The listener is switched to non-blocking for the accept alone: a connection that went
    // away between the poll and the accept must not leave this thread stuck.
    if (auto st = set_nonblocking(fd_of(listener), true); !st) {
        return st.error();
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    int err = errno;
    set_nonblocking(fd_of(listener), false);
    if (fd < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) {
            return std::optional<Accepted>{};
        }
        return error_from(err);
    }
    return std::optional<Accepted>{native::accepted_of(fd, ss, len)};
}

Status set_nodelay(const Socket& sock, bool on) {
    int value = on ? 1 : 0;
    if (::setsockopt(fd_of(sock), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        return last_error();
    }
    return Done{};
}

Result<std::size_t> tcp_recv(const Socket& sock, std::span<std::uint8_t> buf) {
    ssize_t n = ::recv(fd_of(sock), buf.data(), buf.size(), 0);
    if (n < 0) {
        return last_error();
    }
    return static_cast<std::size_t>(n);
}

Status tcp_send_all(const Socket& sock, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_of(sock), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (n == 0) {
            return error_from(EPIPE);
        }
        done += static_cast<std::size_t>(n);
    }
    return Done{};
}

void shutdown_both(const Socket& sock) {
    if (sock.valid()) {
        ::shutdown(fd_of(sock), SHUT_RDWR);
    }
}

Result<std::vector<SockAddr>> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        Error error;
        if (rc == EAI_SYSTEM) {
            return last_error();
        }
        error.code = rc;
        error.message = ::gai_strerror(rc);
        error.timed_out = rc == EAI_AGAIN;
        return error;
    }
    std::vector<SockAddr> out = native::addresses_of(list, port);
    ::freeaddrinfo(list);
    return out;
}

// ---- TCP without waiting ----

Result<bool> wait_ready(const Socket& sock, Ready way, Millis wait) {
    const short events = way == Ready::Readable ? POLLIN : POLLOUT;
    pollfd polled{fd_of(sock), events, 0};
    int rc = ::poll(&polled, 1, wait_ms(wait));
    if (rc < 0) {
        return last_error();
    }
    return rc > 0;
}

Result<std::optional<Accepted>> tcp_accept_pending(const Socket& listener) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
            return std::optional<Accepted>{};
        }
        return last_error();
    }
    return std::optional<Accepted>{native::accepted_of(fd, ss, len)};
}

Result<std::size_t> tcp_send_some(const Socket& sock, std::span<const std::uint8_t> bytes) {
    for (;;) {
        ssize_t n = ::send(fd_of(sock), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::size_t{0};
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

}  // namespace halvard::net
