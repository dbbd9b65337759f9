// Sockets behind a small verb-style seam. The types here are portable values; only the
// net_posix.cpp and net_win32.cpp files beside this header, and the net_native.hpp they share,
// know which system they run on.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvard {

// An IPv4 or IPv6 address. IPv4 addresses keep their four octets in bytes[0..3].
struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddr v6_of(const std::array<std::uint8_t, 16>& octets);
    static IpAddr v4_any() { return v4_of(0, 0, 0, 0); }
    static IpAddr v6_any() { return v6_of({}); }
    static IpAddr v4_loopback() { return v4_of(127, 0, 0, 1); }
    static IpAddr v6_loopback();
    // Dotted decimal, or an IPv6 address (without brackets, an optional %zone is not accepted).
    static std::optional<IpAddr> parse(std::string_view text);

    bool is_v4() const { return !v6; }
    bool is_unspecified() const;
    bool is_loopback() const;
    // Dotted decimal, or the shortest IPv6 form (RFC 5952).
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// An address and a port: where a datagram came from or goes to.
struct SockAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 zone index; 0 for none

    // "1.2.3.4:5" or "[::1]:5"; also accepts "[fe80::1%3]:5" with a numeric zone.
    static std::optional<SockAddr> parse(std::string_view text);
    // "1.2.3.4:5", or "[2001:db8::1]:5" for IPv6 (a zone, when set, as "%n" inside the brackets).
    std::string to_string() const;

    friend bool operator==(const SockAddr&, const SockAddr&) = default;
    friend auto operator<=>(const SockAddr&, const SockAddr&) = default;
};

struct IpAddrHash {
    std::size_t operator()(const IpAddr& a) const noexcept;
};
struct SockAddrHash {
    std::size_t operator()(const SockAddr& a) const noexcept;
};

// A datagram's address (where it came from or goes to) and its bytes.
using Datagram = std::pair<SockAddr, std::vector<std::uint8_t>>;

// A value or an error of the caller's choosing: the socket verbs' Result below, and the UPnP
// client's answers with their own kinds of failure.
template <class T, class E>
class Outcome {
public:
    Outcome(T value) : value_or_error_(std::in_place_index<0>, std::move(value)) {}
    Outcome(E error) : value_or_error_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return value_or_error_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(value_or_error_); }
    const T& value() const { return std::get<0>(value_or_error_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(value_or_error_); }

private:
    std::variant<T, E> value_or_error_;
};

namespace net {

// An operating-system error: errno on POSIX, the WSA code on Windows, and its text.
struct Error {
    int code = 0;
    std::string message;
    // The operation timed out (SO_RCVTIMEO/SO_SNDTIMEO expiry, EAGAIN/EWOULDBLOCK, WSAETIMEDOUT).
    bool timed_out = false;
    // The call was interrupted (EINTR); worth retrying.
    bool interrupted = false;
    // The socket has been shut down for this direction (ESHUTDOWN, WSAESHUTDOWN): a read that
    // fails this way has reached the end of what will arrive, like the end of the stream.
    bool shut_down = false;
};

// A value or an Error.
template <class T>
using Result = Outcome<T, Error>;

struct Done {};
using Status = Result<Done>;

// Process-wide network start-up (WSAStartup on Windows); hold one while sockets are used.
// Nesting is allowed.
class Init {
public:
    Init();
    ~Init();
    Init(const Init&) = delete;
    Init& operator=(const Init&) = delete;
};

// Owns one OS socket handle; closes it when destroyed.
class Socket {
public:
    using Handle = std::uintptr_t;
    static constexpr Handle invalid = ~Handle{0};

    Socket() = default;
    explicit Socket(Handle owned) : handle_(owned) {}
    ~Socket() { close(); }
    Socket(Socket&& o) noexcept : handle_(std::exchange(o.handle_, invalid)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            handle_ = std::exchange(o.handle_, invalid);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return handle_ != invalid; }
    Handle handle() const { return handle_; }
    void close();

private:
    Handle handle_ = invalid;
};

using Millis = std::chrono::milliseconds;

// ---- UDP ----

// Binds a UDP socket. An IPv6 socket is made IPv6-only; on Windows the UDP connection-reset
// report (SIO_UDP_CONNRESET) is switched off. The socket is blocking.
Result<Socket> udp_bind(const SockAddr& local);
// A second handle to the same socket, for another thread (WSADuplicateSocketW on Windows).
Result<Socket> duplicate(const Socket& sock);
Result<SockAddr> local_addr(const Socket& sock);
Status set_recv_timeout(const Socket& sock, Millis timeout);
Status set_send_timeout(const Socket& sock, Millis timeout);
Status set_multicast_ttl(const Socket& sock, int ttl);
// Connects a UDP socket (sends nothing): the system picks the local address for that peer.
Status udp_connect(const Socket& sock, const SockAddr& peer);

struct Received {
    std::size_t size = 0;  // bytes in the buffer; a larger datagram is cut to the buffer
    SockAddr from;
};
// Receives one datagram. A receive time-out comes back as an Error with timed_out set.
Result<Received> udp_recv(const Socket& sock, std::span<std::uint8_t> buf);
Status udp_send(const Socket& sock, const SockAddr& to, std::span<const std::uint8_t> bytes);

// ---- TCP ----

// A listening TCP socket (backlog as the system allows), blocking.
Result<Socket> tcp_listen(const SockAddr& local);
struct Accepted {
    Socket conn;
    SockAddr peer;
};
// Waits up to `wait` for a connection; none when the wait ended without one.
Result<std::optional<Accepted>> tcp_accept(const Socket& listener, Millis wait);
// Connects with a connect time-out; the socket is blocking afterwards.
Result<Socket> tcp_connect(const SockAddr& peer, Millis timeout);
Status set_nodelay(const Socket& sock, bool on);
Status set_blocking(const Socket& sock, bool on);
// Reads up to buf.size() bytes; 0 means the peer closed its side.
Result<std::size_t> tcp_recv(const Socket& sock, std::span<std::uint8_t> buf);
// Writes every byte, or fails.
Status tcp_send_all(const Socket& sock, std::span<const std::uint8_t> bytes);
// Shuts both directions down, so that a thread blocked on this socket wakes.
void shutdown_both(const Socket& sock);

// ---- names ----

// Resolves a host name or address text for a port; addresses in the order the system gives.
Result<std::vector<SockAddr>> resolve(const std::string& host, std::uint16_t port);

// ---- TCP without waiting ----

// Which way a socket is to be ready.
enum class Ready { Readable, Writable };
// Waits up to `wait` until `sock` is ready that way; false when the wait ended first. A socket
// with an error or a closed peer counts as ready, so that the next read or write reports it.
Result<bool> wait_ready(const Socket& sock, Ready way, Millis wait);
// Takes one pending connection off a non-blocking listener (set_blocking(false)) without
// waiting; none when no connection is pending or the one pending went away. The connection is
// non-blocking too.
Result<std::optional<Accepted>> tcp_accept_pending(const Socket& listener);
// Sends as much of `bytes` as the socket takes at once and never waits: the count sent, 0 when
// the socket's buffer is full. On Windows the socket must be in non-blocking mode
// (set_blocking(false)); a duplicated handle shares that mode on every system.
Result<std::size_t> tcp_send_some(const Socket& sock, std::span<const std::uint8_t> bytes);

}  // namespace net
}  // namespace halvard
