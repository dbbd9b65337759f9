// The server thread's loop. It is the only code that touches the `Server`; everything else
// reaches it through the three channels, so game state needs no locks.
#include "host/main_loop.hpp"

#include <halvard/proto/wire.hpp>

#include <thread>

#include "tunnel/tunnel.hpp"
#include "upnp/upnp.hpp"
#include "ws/ws.hpp"

namespace halvard {

namespace {

using Clock = std::chrono::steady_clock;

// Receive threads, joined however `serve` ends, so that none outlives it.
class ReceiveThreads {
public:
    explicit ReceiveThreads(StopFlag stop) : stop_(std::move(stop)) {}
    ReceiveThreads(const ReceiveThreads&) = delete;
    ReceiveThreads& operator=(const ReceiveThreads&) = delete;
    ~ReceiveThreads() {
        stop_->store(true);
        join();
    }

    void start(net::Socket socket, Sender<Datagram> out) {
        threads_.emplace_back(receive_datagrams, std::move(socket), std::move(out), stop_);
    }
    // Each sees the stop flag within one receive time-out.
    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads_.clear();
    }

private:
    StopFlag stop_;
    std::vector<std::thread> threads_;
};

// The helpers that make the server reachable from the internet, stopped in a fixed order.
struct Reachability {
    std::optional<TunnelRunner> tunnel;
    std::optional<WsHub> bridge;
    std::optional<upnp::PortMapper> mapper;

    Reachability() = default;
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;
    ~Reachability() { stop(); }

    void stop() {
        tunnel.reset();  // ends cloudflared and removes the URL file
        if (bridge) {
            bridge->shutdown();
        }
        mapper.reset();  // removes the router's forwarding
    }
};

class Outbox {
public:
    Outbox(const Sockets& sockets, std::optional<WsHub>& bridge)
        : sockets_(sockets), bridge_(bridge) {}

    void send(const Batch& batch) {
        for (const auto& [to, bytes] : batch) {
            if (bridge_ && bridge_->send(to, bytes)) {
                continue;
            }
            if (const net::Socket* s = udp_route(sockets_, to)) {
                // A trainer that has gone away is no reason to stop or to tell anyone.
                (void)net::udp_send(*s, to, bytes);
            }
        }
    }

private:
    const Sockets& sockets_;
    std::optional<WsHub>& bridge_;
};

void print(const Sender<Event>& events, std::string text) {
    // The main thread gone means the process is ending; nothing to do about it here.
    (void)events.send(Print{std::move(text)});
}

void drain_log(Server& server, const Sender<Event>& events) {
    for (auto& line : server.log_lines) {
        print(events, std::move(line));
    }
    server.log_lines.clear();
}

}  // namespace

bool is_bridge_address(const SockAddr& a) {
    return a.ip.is_v4() && a.ip.bytes[0] == 127 && a.ip.bytes[1] == 0 && a.ip.bytes[2] == 2;
}

const net::Socket* udp_route(const Sockets& sockets, const SockAddr& to) {
    if (is_bridge_address(to)) {
        return nullptr;
    }
    if (to.ip.is_v4()) {
        if (sockets.udp4) {
            return &*sockets.udp4;
        }
        // Left to fail on a socket that takes IPv6 only; the trainer can only have reached us
        // over IPv4 when an IPv4 socket is bound, so this does not happen in practice.
        if (sockets.udp6) {
            return &*sockets.udp6;
        }
        return nullptr;
    }
    return sockets.udp6 ? &*sockets.udp6 : nullptr;
}

std::chrono::nanoseconds TickSchedule::wait(Instant now) const {
    if (now >= next_tick) {
        return std::chrono::nanoseconds{0};
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next_tick - now);
    return left < tick_interval ? left : std::chrono::nanoseconds{tick_interval};
}

bool TickSchedule::take(Instant now) {
    if (now < next_tick) {
        return false;
    }
    next_tick += tick_interval;
    if (next_tick < now) {
        next_tick = now + tick_interval;
    }
    return true;
}

void receive_datagrams(net::Socket socket, Sender<Datagram> out, StopFlag stop) {
    std::vector<std::uint8_t> buf(receive_buffer);
    while (!stop->load()) {
        auto got = net::udp_recv(socket, buf);
        if (!got) {
            // A time-out is the normal way to look at the stop flag again; any other error
            // gets a short pause so that a broken socket cannot make this thread spin.
            if (!got.error().timed_out && !got.error().interrupted) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            continue;
        }
        if (got->size < min_datagram || got->size > max_datagram) {
            continue;
        }
        auto end = buf.begin() + static_cast<std::ptrdiff_t>(got->size);
        if (!out.send(Datagram{got->from, std::vector<std::uint8_t>(buf.begin(), end)})) {
            break;
        }
    }
    socket.close();
}

net::Status run(Config settings, Receiver<std::string> console, Sender<Event> events,
                StopFlag stop) {
    net::Init init;

    std::uint16_t port = settings.port;
    auto udp6 = net::udp_bind(SockAddr{IpAddr::v6_any(), settings.port});
    if (udp6) {
        if (auto local = net::local_addr(*udp6)) {
            port = local->port;
        }
    }
    auto udp4 = net::udp_bind(SockAddr{IpAddr::v4_any(), port});
    if (!udp4 && !udp6) {
        return udp4.error();
    }

    Sockets sockets;
    if (udp4) {
        sockets.udp4 = std::move(*udp4);
    }
    if (udp6) {
        sockets.udp6 = std::move(*udp6);
    }
    const net::Socket& first = sockets.udp4 ? *sockets.udp4 : *sockets.udp6;
    if (auto local = net::local_addr(first)) {
        port = local->port;
    }

    UpnpState upnp;
    TunnelState tunnel(settings.tunnel ? TunnelStatus::starting() : TunnelStatus::off());
    return serve(std::move(settings), std::move(sockets), port, std::move(console),
                 std::move(events), std::move(stop), std::move(upnp), std::move(tunnel));
}

net::Status serve(Config settings, Sockets sockets, std::uint16_t port,
                  Receiver<std::string> console, Sender<Event> events, StopFlag stop,
                  UpnpState upnp, TunnelState tunnel) {
    (void)events.send(Ready{port, sockets.udp4.has_value(), sockets.udp6.has_value()});

    Reachability reach;
    if (sockets.udp4 && !settings.tunnel && settings.upnp) {
        upnp.set(UpnpStatus::opening());
        Sender<Event> reports = events;
        reach.mapper.emplace(upnp::PortMapper::start(
            port, upnp, [reports](std::string text) { print(reports, std::move(text)); }));
    } else {
        upnp.set(UpnpStatus::off());
    }

    auto [datagram_tx, datagrams] = make_channel<Datagram>();

    if (settings.tunnel) {
        auto bridge = WsHub::start(datagram_tx, stop);
        if (!bridge) {
            auto failed = TunnelStatus::failed("could not start local WebSocket bridge: " +
                                               bridge.error().message);
            tunnel.set(failed);
            print(events, failed.describe());
        } else {
            reach.bridge.emplace(std::move(*bridge));
            Sender<Event> reports = events;
            reach.tunnel = TunnelRunner::start(
                reach.bridge->port(), settings, tunnel,
                [reports](std::string text) { print(reports, std::move(text)); });
        }
    } else {
        tunnel.set(TunnelStatus::off());
    }

    ReceiveThreads receivers(stop);
    for (auto* socket : {&sockets.udp4, &sockets.udp6}) {
        if (!*socket) {
            continue;
        }
        auto dup = net::duplicate(**socket);
        if (!dup) {
            reach.stop();
            return dup.error();  // the receive threads stop as `receivers` goes
        }
        (void)net::set_recv_timeout(*dup, receive_timeout);
        receivers.start(std::move(*dup), datagram_tx);
    }
    // From here the channel disconnects once every producer has ended.
    datagram_tx.reset();

    Server server(settings, Clock::now());
    server.settings.port = port;
    server.upnp = upnp;
    server.tunnel = tunnel;
    TickSchedule schedule(Clock::now());
    Outbox out(sockets, reach.bridge);

    while (!stop->load()) {
        auto got = datagrams.recv_for(schedule.wait(Clock::now()));
        if (got.status == RecvStatus::Disconnected) {
            break;
        }
        if (got.status == RecvStatus::Item) {
            const auto& [from, bytes] = *got.item;
            out.send(server.on_datagram(from, bytes, Clock::now()));
        }

        while (console) {
            auto line = console.try_recv();
            if (line.status != RecvStatus::Item) {
                break;
            }
            auto outcome = server.command(*line.item, Clock::now());
            out.send(outcome.batch);
            for (auto& text : outcome.lines) {
                print(events, std::move(text));
            }
            if (outcome.stop) {
                stop->store(true);
            }
        }

        if (auto now = Clock::now(); schedule.take(now)) {
            out.send(server.tick(now));
        }

        drain_log(server, events);
    }

    out.send(server.stop_all(Clock::now()));
    drain_log(server, events);
    stop->store(true);
    reach.stop();
    receivers.join();
    (void)events.send(Stopped{});
    return net::Done{};
}

}  // namespace halvard
