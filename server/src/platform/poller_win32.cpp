// The poller on Windows: WSAEventSelect ties every watched socket's arrivals to one
// manual-reset event object, and the wake-up sets the same event by hand, so one
// WaitForSingleObject takes sockets, wake-up and deadline together. (WSAPoll cannot wait on
// an event: its wake-up would have to be a datagram to a socket of our own.) The system cannot
// say which socket woke the wait, so every socket is read; the event selection makes them
// non-blocking, and a read that finds nothing says so at once.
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

Result<Poller> Poller::open(std::vector<const Socket*> sockets) {
    if (sockets.size() > max_watched) {
        return native::error_from(WSAEINVAL);
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        return native::error_from(static_cast<int>(GetLastError()));
    }
    Poller poller;
    poller.waker_.handle_ = reinterpret_cast<std::uintptr_t>(event);
    if (auto watching = poller.watch(std::move(sockets)); !watching) {
        return watching.error();
    }
    return poller;
}

Status Poller::watch(std::vector<const Socket*> sockets) {
    Status outcome = Done{};
    if (sockets.size() > max_watched) {
        sockets.resize(max_watched);
        outcome = native::error_from(WSAEINVAL);
    }
    // Undone before the caller closes a socket that leaves: a handle number is used again by
    // the next socket the system makes, and a late undo would hit that one.
    for (const Socket* sock : sockets_) {
        if (std::find(sockets.begin(), sockets.end(), sock) == sockets.end()) {
            WSAEventSelect(native::handle_of(*sock), nullptr, 0);
        }
    }
    std::vector<const Socket*> kept;
    for (const Socket* sock : sockets) {
        const bool known = std::find(sockets_.begin(), sockets_.end(), sock) != sockets_.end();
        // FD_CLOSE too: a peer's stream that ends brings no FD_READ.
        if (!known && WSAEventSelect(native::handle_of(*sock), event_of(waker_.handle_),
                                     FD_READ | FD_CLOSE) != 0) {
            outcome = native::last_error();
            continue;
        }
        kept.push_back(sock);
    }
    sockets_ = std::move(kept);
    return outcome;
}

Poller::Poller(Poller&& other) noexcept
    : sockets_(std::move(other.sockets_)), waker_(std::exchange(other.waker_, Waker{})) {}

Poller::~Poller() {
    if (waker_.handle_ == Waker{}.handle_) {
        return;
    }
    for (const Socket* sock : sockets_) {
        WSAEventSelect(native::handle_of(*sock), nullptr, 0);
    }
    CloseHandle(event_of(waker_.handle_));
}

Result<ReadySockets> Poller::wait(std::optional<std::chrono::nanoseconds> timeout) {
    const DWORD rc = WaitForSingleObject(event_of(waker_.handle_), wait_ms_of(timeout));
    if (rc == WAIT_FAILED) {
        return native::error_from(static_cast<int>(GetLastError()));
    }
    // Cleared before anything is read: what arrives from here on sets it again (a read that
    // leaves datagrams behind makes Winsock set it again too).
    ResetEvent(event_of(waker_.handle_));
    // Every socket, even after the deadline: a read of an empty one costs one call, and the
    // loop never has to trust the event to have been set again for datagrams left behind.
    const std::size_t count = sockets_.size();
    return count >= max_watched ? ~ReadySockets{0} : (ReadySockets{1} << count) - 1;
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
