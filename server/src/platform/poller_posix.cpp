// The poller on Linux. ppoll, not epoll: a few dozen descriptors at most (two sockets, the
// bridge's peers and the eventfd), whose list changes only when a peer comes or goes, so a
// registry kept by the kernel saves little, and ppoll takes its time-out in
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

Result<Poller> Poller::open(std::vector<const Socket*> sockets) {
    if (sockets.size() > max_watched) {
        return native::error_from(EINVAL);
    }
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return native::last_error();
    }
    Poller poller;
    poller.waker_.handle_ = static_cast<std::uintptr_t>(fd);
    if (auto watching = poller.watch(std::move(sockets)); !watching) {
        return watching.error();
    }
    return poller;
}

Poller::Poller(Poller&& other) noexcept
    : sockets_(std::move(other.sockets_)), waker_(std::exchange(other.waker_, Waker{})) {}

Poller::~Poller() {
    if (waker_.handle_ != Waker{}.handle_) {
        ::close(static_cast<int>(waker_.handle_));
    }
}

Status Poller::watch(std::vector<const Socket*> sockets) {
    const bool all = sockets.size() <= max_watched;
    sockets.resize(std::min(sockets.size(), max_watched));
    sockets_ = std::move(sockets);
    if (!all) {
        return Error{EINVAL, "too many sockets to watch", false, false, false};
    }
    return Done{};
}

Result<ReadySockets> Poller::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::array<pollfd, max_watched + 1> watched{};
    const std::size_t count = std::min(sockets_.size(), max_watched);
    for (std::size_t i = 0; i < count; ++i) {
        watched[i] = pollfd{native::handle_of(*sockets_[i]), POLLIN, 0};
    }
    watched[count] = pollfd{static_cast<int>(waker_.handle_), POLLIN, 0};
    timespec ts{};
    if (timeout) {
        ts = timespec_of(*timeout);
    }
    int rc = ::ppoll(watched.data(), count + 1, timeout ? &ts : nullptr, nullptr);
    if (rc < 0) {
        return native::last_error();
    }
    if (watched[count].revents != 0) {
        clear_wake(static_cast<int>(waker_.handle_));
    }
    ReadySockets ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // An error or a hang-up is read too: the read reports it and clears it.
        if (watched[i].revents != 0) {
            ready |= ReadySockets{1} << i;
        }
    }
    return ready;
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
