// The poller on Linux: an epoll instance keeps the watched sockets, so a wait costs what is
// ready, not what is watched (a full bridge is over seventy sockets, and a relayed State wakes
// the loop for one of them). epoll_pwait2 takes its time-out in nanoseconds, so a wait never ends
// a little before the tick and spins; kernels before 5.11 lack it, which the first wait finds
// out, and wait in whole milliseconds, rounded up. The sockets are watched level-triggered, as poll
// would: what a pass leaves unread is reported again. The eventfd's write is async-signal-safe,
// which lets the signal handlers wake the loop. recvmmsg and sendmmsg move a batch of datagrams per
// system call; the sockets stay blocking and the reads ask for MSG_DONTWAIT.
#include <sys/epoll.h>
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
// What the wake-up's events carry: above every token, which are 32 bits.
constexpr std::uint64_t wake_key = std::uint64_t{1} << 32;

timespec timespec_of(std::chrono::nanoseconds wait) {
    if (wait.count() < 0) {
        wait = std::chrono::nanoseconds{0};
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wait.count() / nanoseconds_per_second);
    ts.tv_nsec = static_cast<long>(wait.count() % nanoseconds_per_second);
    return ts;
}

// The wait in whole milliseconds, rounded up, for kernels without epoll_pwait2.
int wait_ms_of(std::optional<std::chrono::nanoseconds> timeout) {
    if (!timeout) {
        return -1;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 0x7fffffff));
}

// Empties the eventfd; it is non-blocking, so an empty one just says so.
void clear_wake(int fd) {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

int fd_of(std::uintptr_t handle) {
    return static_cast<int>(handle);
}

epoll_event interest(std::uint64_t key, bool writable) {
    epoll_event event{};
    event.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    event.data.u64 = key;
    return event;
}

}  // namespace

void Waker::raise() const noexcept {
    const std::uint64_t one = 1;
    // A full counter (2^64 - 2 raises unread) is still raised, so a failure changes nothing.
    (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

Result<Poller> Poller::open() {
    Poller poller;
    const int registry = ::epoll_create1(EPOLL_CLOEXEC);
    if (registry < 0) {
        return native::last_error();
    }
    poller.registry_ = static_cast<std::uintptr_t>(registry);
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        return native::last_error();
    }
    poller.waker_.handle_ = static_cast<std::uintptr_t>(wake);
    epoll_event event = interest(wake_key, false);
    if (::epoll_ctl(registry, EPOLL_CTL_ADD, wake, &event) != 0) {
        return native::last_error();
    }
    return poller;
}

Poller::Poller(Poller&& other) noexcept
    : watched_(std::move(other.watched_)),
      next_token_(other.next_token_),
      waker_(std::exchange(other.waker_, Waker{})),
      registry_(std::exchange(other.registry_, ~std::uintptr_t{0})),
      whole_ms_waits_(other.whole_ms_waits_) {}

Poller::~Poller() {
    if (waker_.handle_ != Waker{}.handle_) {
        ::close(fd_of(waker_.handle_));
    }
    if (registry_ != ~std::uintptr_t{0}) {
        ::close(fd_of(registry_));
    }
}

Result<Token> Poller::add(const Socket& sock) {
    if (!sock.valid() || native::handle_of(sock) < 0) {
        return native::error_from(EBADF);
    }
    if (watched_.size() >= max_watched) {
        return native::error_from(EMFILE);
    }
    const Token token{next_token_};
    epoll_event event = interest(static_cast<std::uint32_t>(token), false);
    if (::epoll_ctl(fd_of(registry_), EPOLL_CTL_ADD, native::handle_of(sock), &event) != 0) {
        return native::last_error();
    }
    ++next_token_;
    watched_.push_back(Watched{sock.handle(), token, false});
    return token;
}

void Poller::remove(Token token) {
    // Taken out of the kernel's list before the caller closes the socket: the list holds the
    // open socket, not its number, and would go on reporting it while anything else held it.
    if (const Watched* entry = find(token)) {
        (void)::epoll_ctl(fd_of(registry_), EPOLL_CTL_DEL, native::handle_of(entry->handle),
                          nullptr);
    }
    std::erase_if(watched_, [token](const Watched& entry) { return entry.token == token; });
}

void Poller::want_writable(Token token, bool on) {
    Watched* entry = find(token);
    if (entry == nullptr || entry->writable == on) {
        return;
    }
    epoll_event event = interest(static_cast<std::uint32_t>(token), on);
    // A socket the kernel no longer takes reports its fault at the next read.
    if (::epoll_ctl(fd_of(registry_), EPOLL_CTL_MOD, native::handle_of(entry->handle), &event) ==
        0) {
        entry->writable = on;
    }
}

Result<std::span<const Readiness>> Poller::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::array<epoll_event, max_watched + 1> events{};
    const int room = static_cast<int>(events.size());
    ready_.clear();
    const timespec ts = timespec_of(timeout.value_or(std::chrono::nanoseconds{0}));
    int rc = -1;
    if (!whole_ms_waits_) {
        rc =
            ::epoll_pwait2(fd_of(registry_), events.data(), room, timeout ? &ts : nullptr, nullptr);
        whole_ms_waits_ = rc < 0 && errno == ENOSYS;
    }
    if (whole_ms_waits_) {
        rc = ::epoll_wait(fd_of(registry_), events.data(), room, wait_ms_of(timeout));
    }
    if (rc < 0) {
        return native::last_error();
    }
    for (const epoll_event& event : std::span(events).first(static_cast<std::size_t>(rc))) {
        if (event.data.u64 == wake_key) {
            clear_wake(fd_of(waker_.handle_));
            continue;
        }
        // An error or a hang-up is read too: the read reports it and clears it.
        const bool readable = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
        const bool writable = (event.events & EPOLLOUT) != 0;
        ready_.push_back(
            Readiness{Token{static_cast<std::uint32_t>(event.data.u64)}, readable, writable});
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
