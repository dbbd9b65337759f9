// The poller on Linux. ppoll, not epoll: about a hundred descriptors at most (two sockets, the
// bridge's listener, handshakes and peers, and the eventfd), so a registry kept by the kernel
// saves little, and ppoll takes its time-out in
// nanoseconds, so a wait never ends a little before the tick and spins. The eventfd's write is
// async-signal-safe, which lets the signal handlers wake the loop. recvmmsg and sendmmsg move
// a batch of datagrams per system call; the sockets stay blocking and the reads ask for
// MSG_DONTWAIT.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "net_native.hpp"
#include "platform/poller.hpp"

namespace halvard::net {

namespace {

constexpr long nanoseconds_per_second = 1000000000L;
// A send that a signal interrupts is tried again, this many times in one batch.
constexpr int interrupted_retries = 8;

timespec timespec_of(std::chrono::nanoseconds wait) {
    if (wait.count() < 0) {
        wait = std::chrono::nanoseconds{0};
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wait.count() / nanoseconds_per_second);
    ts.tv_nsec = static_cast<long>(wait.count() % nanoseconds_per_second);
    return ts;
}

// Empties the eventfd; it is non-blocking, so an empty one just says so.
void clear_wake(int fd) {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

}  // namespace

void Waker::raise() const noexcept {
    const std::uint64_t one = 1;
    // A full counter (2^64 - 2 raises unread) is still raised, so a failure changes nothing.
    (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

Result<Poller> Poller::open() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return native::last_error();
    }
    Poller poller;
    poller.waker_.handle_ = static_cast<std::uintptr_t>(fd);
    return poller;
}

Poller::Poller(Poller&& other) noexcept
    : watched_(std::move(other.watched_)),
      next_token_(other.next_token_),
      waker_(std::exchange(other.waker_, Waker{})) {}

Poller::~Poller() {
    if (waker_.handle_ != Waker{}.handle_) {
        ::close(static_cast<int>(waker_.handle_));
    }
}

Result<Token> Poller::add(const Socket& sock) {
    // ppoll would report a bad descriptor as ready for ever; it is refused here instead.
    if (!sock.valid() || native::handle_of(sock) < 0) {
        return native::error_from(EBADF);
    }
    if (watched_.size() >= max_watched) {
        return native::error_from(EMFILE);
    }
    const Token token{next_token_++};
    watched_.push_back(Watched{sock.handle(), token, false});
    return token;
}

void Poller::remove(Token token) {
    std::erase_if(watched_, [token](const Watched& entry) { return entry.token == token; });
}

Result<std::span<const Readiness>> Poller::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::array<pollfd, max_watched + 1> polled{};
    const std::size_t count = watched_.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Watched& entry = watched_[i];
        const short events = static_cast<short>(POLLIN | (entry.writable ? POLLOUT : 0));
        polled[i] = pollfd{native::handle_of(entry.handle), events, 0};
    }
    polled[count] = pollfd{static_cast<int>(waker_.handle_), POLLIN, 0};
    timespec ts{};
    if (timeout) {
        ts = timespec_of(*timeout);
    }
    ready_.clear();
    int rc = ::ppoll(polled.data(), count + 1, timeout ? &ts : nullptr, nullptr);
    if (rc < 0) {
        return native::last_error();
    }
    if (polled[count].revents != 0) {
        clear_wake(static_cast<int>(waker_.handle_));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const short got = polled[i].revents;
        if (got == 0) {
            continue;
        }
        // An error or a hang-up is read too: the read reports it and clears it.
        const bool readable = (got & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
        const bool writable = (got & POLLOUT) != 0;
        ready_.push_back(Readiness{watched_[i].token, readable, writable});
    }
    return std::span<const Readiness>(ready_);
}

Status udp_recv_batch(const Socket& sock, DatagramBatch& batch) {
    batch.set_size(0);
    const std::size_t want = std::min(batch.capacity(), max_batch);
    std::array<mmsghdr, max_batch> headers{};
    std::array<iovec, max_batch> pieces{};
    std::array<sockaddr_storage, max_batch> sources{};
    for (std::size_t i = 0; i < want; ++i) {
        auto buffer = batch.buffer(i);
        pieces[i] = iovec{buffer.data(), buffer.size()};
        headers[i].msg_hdr.msg_name = &sources[i];
        headers[i].msg_hdr.msg_namelen = sizeof sources[i];
        headers[i].msg_hdr.msg_iov = &pieces[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(native::handle_of(sock), headers.data(), static_cast<unsigned>(want),
                         MSG_DONTWAIT, nullptr);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Done{};
        }
        return native::last_error();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        auto from = native::from_native(reinterpret_cast<const sockaddr*>(&sources[i]),
                                        headers[i].msg_hdr.msg_namelen);
        if (!from) {
            continue;
        }
        if (kept != i) {
            auto to = batch.buffer(kept);
            std::memmove(to.data(), batch.buffer(i).data(), headers[i].msg_len);
        }
        batch.set(kept++, headers[i].msg_len, *from);
    }
    batch.set_size(kept);
    return Done{};
}

void udp_send_batch(const Socket& sock, std::span<const Outgoing> datagrams) {
    std::array<mmsghdr, max_batch> headers{};
    std::array<iovec, max_batch> pieces{};
    std::array<sockaddr_storage, max_batch> targets{};
    std::size_t done = 0;
    int retries = 0;
    // Every round sends at least one datagram or leaves one out (or is one of a few retries),
    // so this ends.
    while (done < datagrams.size()) {
        const std::size_t count = std::min(datagrams.size() - done, max_batch);
        for (std::size_t i = 0; i < count; ++i) {
            const Outgoing& out = datagrams[done + i];
            headers[i] = mmsghdr{};
            pieces[i] = iovec{const_cast<std::uint8_t*>(out.bytes.data()), out.bytes.size()};
            headers[i].msg_hdr.msg_namelen = native::to_native(out.to, targets[i]);
            headers[i].msg_hdr.msg_name = &targets[i];
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(native::handle_of(sock), headers.data(), static_cast<unsigned>(count),
                              MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR && retries++ < interrupted_retries) {
            continue;
        }
        // The datagram at the front failed: it is the one left out.
        done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
}

}  // namespace halvard::net
