// The poller on Windows: WSAEventSelect ties every watched socket's network events to one
// manual-reset event object, and the wake-up sets the same event by hand, so one
// WaitForSingleObject takes sockets, wake-up and deadline together. (WSAPoll cannot wait on
// an event: its wake-up would have to be a datagram to a socket of our own.) The event does not
// say which socket set it; each socket's own record of its events does, and
// WSAEnumNetworkEvents reads and clears it. The event selection makes the sockets
// non-blocking, so a read that finds nothing says so at once.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net_native.hpp"
#include "platform/poller.hpp"

namespace halvard::net {

namespace {

HANDLE event_of(std::uintptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// The wait in whole milliseconds, rounded up: a wait that ended a little before the deadline
// would only come back for the rest.
DWORD wait_ms_of(std::optional<std::chrono::nanoseconds> timeout) {
    if (!timeout) {
        return INFINITE;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    if (ms <= 0) {
        return 0;
    }
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

int int_size(std::size_t size) {
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

}  // namespace

void Waker::raise() const noexcept {
    SetEvent(event_of(handle_));
}

Result<Poller> Poller::open() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return native::error_from(static_cast<int>(GetLastError()));
    }
    Poller poller;
    poller.waker_.handle_ = reinterpret_cast<std::uintptr_t>(event);
    return poller;
}

Result<Token> Poller::add(const Socket& sock) {
    if (watched_.size() >= max_watched) {
        return native::error_from(WSAEMFILE);
    }
    // Every event of interest, writability included: which ones a wait reports is the
    // poller's choice, so asking for writability never needs another WSAEventSelect. FD_CLOSE
    // too: a peer's stream that ends brings no FD_READ.
    if (WSAEventSelect(native::handle_of(sock), event_of(waker_.handle_),
                       FD_READ | FD_ACCEPT | FD_CLOSE | FD_WRITE) != 0) {
        return native::last_error();
    }
    const Token token{next_token_++};
    watched_.push_back(Watched{sock.handle(), token, false});
    return token;
}

void Poller::remove(Token token) {
    // Undone before the caller closes the socket: a handle number is used again by the next
    // socket the system makes, and a late undo would hit that one.
    if (const Watched* entry = find(token)) {
        WSAEventSelect(native::handle_of(entry->handle), nullptr, 0);
    }
    std::erase_if(watched_, [token](const Watched& entry) { return entry.token == token; });
}

// FD_WRITE is always selected (see add), so this only says whether waits report it.
void Poller::want_writable(Token token, bool on) {
    if (Watched* entry = find(token)) {
        entry->writable = on;
    }
}

Poller::Poller(Poller&& other) noexcept
    : watched_(std::move(other.watched_)),
      next_token_(other.next_token_),
      waker_(std::exchange(other.waker_, Waker{})) {}

Poller::~Poller() {
    if (waker_.handle_ == Waker{}.handle_) {
        return;
    }
    for (const Watched& entry : watched_) {
        WSAEventSelect(native::handle_of(entry.handle), nullptr, 0);
    }
    CloseHandle(event_of(waker_.handle_));
}

Result<std::span<const Readiness>> Poller::wait(std::optional<std::chrono::nanoseconds> timeout) {
    ready_.clear();
    const DWORD rc = WaitForSingleObject(event_of(waker_.handle_), wait_ms_of(timeout));
    if (rc == WAIT_FAILED) {
        return native::error_from(static_cast<int>(GetLastError()));
    }
    if (rc == WAIT_TIMEOUT) {
        return std::span<const Readiness>(ready_);
    }
    // Cleared before the sockets' records are taken: whatever happens from here on sets it
    // again, and at worst the next wait ends to find a record already taken.
    ResetEvent(event_of(waker_.handle_));
    for (const Watched& entry : watched_) {
        // Each socket keeps a record of its network events until it is asked for it; asking
        // clears it. A read that leaves bytes behind, or an accept that leaves connections,
        // records the event again; room to write comes again after a WSAEWOULDBLOCK.
        WSANETWORKEVENTS events{};
        if (WSAEnumNetworkEvents(native::handle_of(entry.handle), nullptr, &events) != 0) {
            // The read reports what is wrong with the socket.
            ready_.push_back(Readiness{entry.token, true, false});
            continue;
        }
        const bool readable = (events.lNetworkEvents & (FD_READ | FD_ACCEPT | FD_CLOSE)) != 0;
        const bool writable = entry.writable && (events.lNetworkEvents & FD_WRITE) != 0;
        if (readable || writable) {
            ready_.push_back(Readiness{entry.token, readable, writable});
        }
    }
    return std::span<const Readiness>(ready_);
}

Status udp_recv_batch(const Socket& sock, DatagramBatch& batch) {
    batch.set_size(0);
    // Winsock has no flag for a read that must not wait, so the socket itself must not: a
    // watched socket already is, this makes any other one so too.
    if (auto st = native::set_nonblocking(native::handle_of(sock), true); !st) {
        return st;
    }
    std::size_t kept = 0;
    for (std::size_t reads = 0; reads < batch.capacity(); ++reads) {
        auto buffer = batch.buffer(kept);
        sockaddr_storage ss{};
        int len = sizeof ss;
        int n = recvfrom(native::handle_of(sock), reinterpret_cast<char*>(buffer.data()),
                         int_size(buffer.size()), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        std::size_t size = 0;
        if (n == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) {
                break;
            }
            // A datagram larger than the buffer fills it and reports this; it is kept, cut.
            if (code != WSAEMSGSIZE) {
                batch.set_size(kept);
                if (kept > 0) {
                    return Done{};
                }
                return native::error_from(code);
            }
            size = buffer.size();
        } else {
            size = static_cast<std::size_t>(n);
        }
        if (auto from = native::from_native(reinterpret_cast<sockaddr*>(&ss), len)) {
            batch.set(kept++, size, *from);
        }
    }
    batch.set_size(kept);
    return Done{};
}

void udp_send_batch(const Socket& sock, std::span<const Outgoing> datagrams) {
    for (const Outgoing& out : datagrams) {
        sockaddr_storage ss;
        int len = native::to_native(out.to, ss);
        // A datagram the system refuses is left out, as on every system.
        (void)sendto(native::handle_of(sock), reinterpret_cast<const char*>(out.bytes.data()),
                     int_size(out.bytes.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
}

}  // namespace halvard::net
