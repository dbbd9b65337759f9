// The server thread: binding the UDP sockets, the threads that work beside the loop, and the
// loop that owns the one `Server` and turns datagrams, console lines and the 50 ms tick into
// calls on it. The loop waits on its UDP sockets itself, together with a wake-up for its
// channels and the stop flag, and the tick's deadline. The loop never prints; it reports to the
// main thread through `Event`s.
#pragma once

#include <halvard/proto/wire.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "host/control.hpp"
#include "platform/net.hpp"
#include "platform/poller.hpp"
#include "session/server.hpp"
#include "sync/channel.hpp"
#include "sync/stop_flag.hpp"
#include "tunnel/status.hpp"
#include "upnp/status.hpp"

namespace halvard {

inline constexpr std::chrono::milliseconds tick_interval{50};
// One byte more than the largest datagram, so that a longer one is recognised and dropped.
inline constexpr std::size_t receive_buffer = max_datagram + 1;
// Datagrams read from one socket per system call. Between two such reads the loop looks at
// the tick's deadline, so a flood never holds up a tick for longer than one batch takes.
inline constexpr std::size_t receive_batch = 32;
// Batches read from each socket in one pass at most, so that under a flood the console's lines
// and the server's messages are not held up until the next tick either.
inline constexpr std::size_t batches_per_pass = 8;

// The server side is ready; the main thread prints the banner.
struct Ready {
    std::uint16_t port = 0;
    bool ipv4 = false;  // an IPv4 socket is bound
    bool ipv6 = false;  // an IPv6 socket is bound
    friend bool operator==(const Ready&, const Ready&) = default;
};
// One line for standard output, without its line end.
struct Print {
    std::string text;
    friend bool operator==(const Print&, const Print&) = default;
};
// The server side has shut down; always the last event.
struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
};
// A line for the log file alone: a command as it was given, marked with where it came from.
struct Logged {
    std::string text;
    friend bool operator==(const Logged&, const Logged&) = default;
};
using Event = std::variant<Ready, Print, Stopped, Logged>;

// The loop's own sockets. At least one is present while the loop runs.
struct Sockets {
    std::optional<net::Socket> udp4;  // bound to 0.0.0.0 on the server port
    std::optional<net::Socket> udp6;  // bound to [::] on the same port, IPv6 only
};

// The whole body of the server thread: binds [::] and 0.0.0.0 on the configured port
// (bind_udp, host/bind.hpp) and serves until stopped. Fails only when no socket can be bound
// (with the IPv4 bind's error) or the system gives no object to wait on them with.
// Commands sent with ctl come in on `control`, each answered with the lines it printed.
net::Status run(Config settings, Receiver<std::string> console, Sender<Event> events, StopFlag stop,
                Receiver<ControlRequest> control = {});

// Everything after binding; only `run` calls it.
net::Status serve(Config settings, Sockets sockets, std::uint16_t port,
                  Receiver<std::string> console, Sender<Event> events, StopFlag stop,
                  UpnpState upnp, TunnelState tunnel, Receiver<ControlRequest> control = {});

// ---- the pieces of the loop, on their own so that each can be checked ----

// What the loop does with a datagram it has read.
using DatagramTaker = std::function<void(const SockAddr& from, std::span<const std::uint8_t>)>;

// Reads one batch of what waits on `socket` without waiting, and passes each datagram of a
// datagram's sizes (6 to 1200 bytes) to `take`, in order, but for those from the bridge's own
// range of addresses. True when the batch came back full, so that more may be waiting; a read
// that fails counts as one that found nothing.
bool read_datagrams(const net::Socket& socket, net::DatagramBatch& batch,
                    const DatagramTaker& take);

// The slots of the tick schedule that one look at it found due.
struct DueTicks {
    std::uint64_t count = 0;  // 0: none was due
    Instant last{};           // the latest of them, when there is one

    explicit operator bool() const { return count != 0; }
};

// When the next tick is due: every 50 ms, on a grid from the first. How missed ticks count is
// one rule, for the ticks slept through while nobody plays and for those a stall held up alike:
// every slot of the grid that has passed counts as one tick, but missed ticks are not run one
// by one. They are applied in one step (`Server::skip_ticks`: the tick number and the fixed
// clock), and only the latest slot that has work runs as a tick, at the instant the loop gets to
// it; the next tick is due at the next slot of the grid, at most one interval later.
struct TickSchedule {
    Instant next_tick;

    explicit TickSchedule(Instant now) : next_tick(now + tick_interval) {}
    // How long the loop may wait for a datagram: until the tick, at most one interval.
    std::chrono::nanoseconds wait(Instant now) const;
    // Takes every slot due at `now` (none when the next lies after it): the schedule moves on
    // to the first slot after them.
    DueTicks take(Instant now);
    // The first tick of the schedule at or after `from`, for a loop that sleeps through
    // ticks with nothing to do.
    Instant first_tick_from(Instant from) const;
};

// The slots due by `now` that come before `idle_until` (`Server::idle_until`): the server slept
// through them, and they are applied at once, in one step whatever their number. Their count.
std::uint64_t catch_up(TickSchedule& schedule, Server& server, Instant now, Instant idle_until);

// The tick due at `now`, if one is: the slots missed before the latest count in one step, then
// the tick runs at `now`. Its datagrams; none when no tick was due.
std::optional<Batch> tick_when_due(TickSchedule& schedule, Server& server, Instant now);

// Which of the loop's sockets carries a datagram to `to` over UDP; none when it must be
// dropped. Bridge peers (ws::is_peer_address) never get UDP; IPv4 goes out on `udp4`, or on
// `udp6` when only that is bound; IPv6 needs `udp6`.
const net::Socket* udp_route(const Sockets& sockets, const SockAddr& to);

}  // namespace halvard
