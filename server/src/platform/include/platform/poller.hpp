// The main loop's one place of waiting: its UDP sockets, the bridge's listener and connections,
// a wake-up that other threads raise (console lines, a stop) and a deadline, in one system
// wait; and the reading and sending of several datagrams per system call. Implemented in
// poller_posix.cpp (epoll and an eventfd; recvmmsg and sendmmsg) and poller_win32.cpp (one event
// object that WSAEventSelect sets for the sockets and the wake-up sets by hand, and each socket's
// recorded network events; a loop of recvfrom and of sendto).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/net.hpp"

namespace halvard::net {

// Datagrams one batch read takes at most, and that one batch send hands the system at once.
inline constexpr std::size_t max_batch = 64;

// Ends a Poller's wait early. A view of the poller's wake-up object, valid while the poller
// lives; raising it from any thread is safe, on POSIX also from a signal handler.
class Waker {
public:
    void raise() const noexcept;
    // The same, for hooks that carry a context pointer: `waker` points at a Waker.
    static void raise_at(const void* waker) noexcept;

private:
    friend class Poller;
    std::uintptr_t handle_ = ~std::uintptr_t{0};
};

// Sockets one poller watches at most: the UDP sockets, the bridge's listener, its handshakes and
// its peers, with room to spare.
inline constexpr std::size_t max_watched = 160;

// Names one socket that a poller watches, from its registration until it is let go of. Tokens
// are never handed out twice by one poller, so a late readiness cannot be taken for another
// socket's.
enum class Token : std::uint32_t {};

// One watched socket that a wait found ready.
struct Readiness {
    Token token{};
    // Something to read, a connection to accept, the end of the stream or an error: the next
    // read or accept tells which.
    bool readable = false;
    // Room to write, for a socket whose writability was asked for.
    bool writable = false;
};

class Poller {
public:
    static Result<Poller> open();

    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&&) = delete;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller();

    const Waker& waker() const { return waker_; }

    // Watches `sock` for reading from now on, until remove(); the Socket may move meanwhile. A
    // socket that cannot be watched costs only itself: the error, and every other registration
    // stays as it was. On Windows the socket becomes non-blocking, which the event selection
    // requires. At most max_watched.
    Result<Token> add(const Socket& sock);
    // Lets go of the socket, so that it may be closed once this returns (on Windows its event
    // selection is undone). An unknown token is ignored.
    void remove(Token token);
    // Whether waits also report room to write on the socket. Ask only while output is left:
    // on POSIX a socket with room is ready at every wait; on Windows room is reported once a
    // send has failed for want of it (WSAEWOULDBLOCK) and room came back, so a writer sends
    // until the system takes no more before it asks.
    void want_writable(Token token, bool on);

    // Waits until a watched socket is ready, the wake-up is raised or `timeout` has passed
    // (none: no time limit), and clears the wake-up. A raise after the clear ends the next
    // wait. The ready sockets, each under its token once; valid until the next wait.
    Result<std::span<const Readiness>> wait(std::optional<std::chrono::nanoseconds> timeout);

private:
    // The handle, not the Socket: its owner may move it, and the handle stays the same.
    struct Watched {
        Socket::Handle handle = Socket::invalid;
        Token token{};
        bool writable = false;
    };

    Poller() = default;
    Watched* find(Token token);

    std::vector<Watched> watched_;
    std::vector<Readiness> ready_;
    std::uint32_t next_token_ = 0;
    Waker waker_;
    // The system's own list of what is watched, where it keeps one (Linux: the epoll
    // instance); Windows keeps none.
    std::uintptr_t registry_ = ~std::uintptr_t{0};
    // Linux before 5.11 has no epoll_pwait2: the first wait finds out, and the rest wait in
    // whole milliseconds without asking again.
    bool whole_ms_waits_ = false;
};

// Room for the datagrams of one batch read, each cut to `room` bytes.
class DatagramBatch {
public:
    DatagramBatch(std::size_t count, std::size_t room);

    std::size_t capacity() const { return sizes_.size(); }
    // Datagrams that the last read left in the batch.
    std::size_t size() const { return filled_; }
    const SockAddr& from(std::size_t i) const { return from_[i]; }
    // The bytes received, at most `room` (a longer datagram is cut).
    std::span<const std::uint8_t> bytes(std::size_t i) const {
        return std::span<const std::uint8_t>(storage_).subspan(i * room_, sizes_[i]);
    }

    // For the system's half: the buffer of datagram i, and what a read put there.
    std::span<std::uint8_t> buffer(std::size_t i) {
        return std::span<std::uint8_t>(storage_).subspan(i * room_, room_);
    }
    void set(std::size_t i, std::size_t size, const SockAddr& from) {
        sizes_[i] = size;
        from_[i] = from;
    }
    void set_size(std::size_t filled) { filled_ = filled; }

private:
    std::size_t room_;
    std::vector<std::uint8_t> storage_;
    std::vector<std::size_t> sizes_;
    std::vector<SockAddr> from_;
    std::size_t filled_ = 0;
};

// Reads what waits on `sock`, up to the batch's capacity, without waiting: an empty batch
// when nothing waits. An error only for a failure other than that. On Windows, which has no
// per-call way to say so, the socket is made non-blocking.
Status udp_recv_batch(const Socket& sock, DatagramBatch& batch);

// One datagram to send.
struct Outgoing {
    SockAddr to;
    std::span<const std::uint8_t> bytes;
};

// Sends the datagrams in order, as many per system call as the system takes. One that fails
// is left out and the rest still go: UDP promises nothing, and one unreachable trainer must
// not cost the others their datagrams.
void udp_send_batch(const Socket& sock, std::span<const Outgoing> datagrams);

}  // namespace halvard::net
