// The server thread's loop. It is the only code that touches the `Server`; everything else
// reaches it through the three channels, so game state needs no locks.
#include "host/main_loop.hpp"

#include <halvard/proto/wire.hpp>

#include <functional>
#include <thread>
#include <vector>

#include "host/bind.hpp"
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

    // One thread for each bound socket, each reading a handle of its own.
    net::Status start_for(const Sockets& sockets, const Sender<Datagram>& out) {
        for (const auto* socket : {&sockets.udp4, &sockets.udp6}) {
            if (!*socket) {
                continue;
            }
            auto own_handle = net::duplicate(**socket);
            if (!own_handle) {
                return own_handle.error();
            }
            (void)net::set_recv_timeout(*own_handle, receive_timeout);
            threads_.emplace_back(receive_datagrams, std::move(*own_handle), out, stop_);
        }
        return net::Done{};
    }
    // Each sees the stop flag within one receive time-out.
    void join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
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
            if (const net::Socket* socket = udp_route(sockets_, to)) {
                // A trainer that has gone away is no reason to stop or to tell anyone.
                (void)net::udp_send(*socket, to, bytes);
            }
        }
    }

    // The bridge keeps a banned friend's address from every other friend.
    void share_bans(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
        if (bridge_) {
            bridge_->set_banned(bans);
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

// What the helper threads say, for the console.
std::function<void(std::string)> reports_to(const Sender<Event>& events) {
    return [events](std::string text) { print(events, std::move(text)); };
}

void drain_log(Server& server, const Sender<Event>& events) {
    for (auto& line : server.log_lines) {
        print(events, std::move(line));
    }
    server.log_lines.clear();
}

// The router is asked to forward the game port only when asked for, for an IPv4 socket and
// without the tunnel (which needs no open port).
void start_port_mapper(const Config& settings, const Sockets& sockets, std::uint16_t port,
                       const UpnpState& upnp, const Sender<Event>& events, Reachability& reach) {
    if (!sockets.udp4 || settings.tunnel || !settings.upnp) {
        upnp.set(UpnpStatus::off());
        return;
    }
    upnp.set(UpnpStatus::opening());
    reach.mapper.emplace(upnp::PortMapper::start(port, upnp, reports_to(events)));
}

// With the tunnel on, the bridge takes the trainers' WebSocket connections and cloudflared
// carries them to it; without the bridge there is nothing for cloudflared to reach.
void start_tunnel(const Config& settings, const Sender<Datagram>& datagrams, const StopFlag& stop,
                  const TunnelState& tunnel, const Sender<Event>& events, Reachability& reach) {
    if (!settings.tunnel) {
        tunnel.set(TunnelStatus::off());
        return;
    }
    auto bridge = WsHub::start(datagrams, stop);
    if (!bridge) {
        auto failed = TunnelStatus::failed("could not start local WebSocket bridge: " +
                                           bridge.error().message);
        tunnel.set(failed);
        print(events, failed.describe());
        return;
    }
    reach.bridge.emplace(std::move(*bridge));
    reach.tunnel = TunnelRunner::start(reach.bridge->port(), settings, tunnel, reports_to(events));
}

// The loop over the one Server: what reaches it through the channels becomes calls on it, and
// what they return goes out through the outbox.
class Loop {
public:
    Loop(Server& server, Outbox& out, Receiver<Datagram>& datagrams, Receiver<std::string>& console,
         const Sender<Event>& events, const StopFlag& stop)
        : server_(server),
          out_(out),
          datagrams_(datagrams),
          console_(console),
          events_(events),
          stop_(stop),
          schedule_(Clock::now()) {}

    // Passes until the stop flag is raised or every producer of datagrams has ended.
    void serve_until_stopped() {
        while (!stop_->load()) {
            if (!take_datagram()) {
                break;
            }
            take_console_lines();
            tick_when_due();
            drain_log(server_, events_);
        }
    }

    // Every player is told that the server is going.
    void say_goodbye() {
        out_.send(server_.stop_all(Clock::now()));
        drain_log(server_, events_);
    }

private:
    // Waits for one datagram, no longer than until the next tick; false once none can come.
    bool take_datagram() {
        auto got = datagrams_.recv_for(schedule_.wait(Clock::now()));
        if (got.status == RecvStatus::Disconnected) {
            return false;
        }
        if (got.status == RecvStatus::Item) {
            const auto& [from, bytes] = *got.item;
            out_.send(server_.on_datagram(from, bytes, Clock::now()));
        }
        return true;
    }

    // Every line typed since the last pass, in order.
    void take_console_lines() {
        while (console_) {
            auto line = console_.try_recv();
            if (line.status != RecvStatus::Item) {
                return;
            }
            run_command(*line.item);
        }
    }

    void run_command(const std::string& line) {
        auto outcome = server_.command(line, Clock::now());
        out_.share_bans(server_.bans);
        out_.send(outcome.batch);
        for (auto& text : outcome.lines) {
            print(events_, std::move(text));
        }
        if (outcome.stop) {
            stop_->store(true);
        }
    }

    void tick_when_due() {
        if (auto now = Clock::now(); schedule_.take(now)) {
            out_.send(server_.tick(now));
        }
    }

    Server& server_;
    Outbox& out_;
    Receiver<Datagram>& datagrams_;
    Receiver<std::string>& console_;
    const Sender<Event>& events_;
    const StopFlag& stop_;
    TickSchedule schedule_;
};

}  // namespace

const net::Socket* udp_route(const Sockets& sockets, const SockAddr& to) {
    if (ws::is_peer_address(to)) {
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
        if (!valid_datagram_size(got->size)) {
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

    auto bound = bind_udp(settings.port);
    if (!bound) {
        return bound.error();
    }

    UpnpState upnp;
    TunnelState tunnel(settings.tunnel ? TunnelStatus::starting() : TunnelStatus::off());
    return serve(std::move(settings), std::move(bound->sockets), bound->port, std::move(console),
                 std::move(events), std::move(stop), std::move(upnp), std::move(tunnel));
}

net::Status serve(Config settings, Sockets sockets, std::uint16_t port,
                  Receiver<std::string> console, Sender<Event> events, StopFlag stop,
                  UpnpState upnp, TunnelState tunnel) {
    (void)events.send(Ready{port, sockets.udp4.has_value(), sockets.udp6.has_value()});

    Reachability reach;
    start_port_mapper(settings, sockets, port, upnp, events, reach);
    auto [datagram_tx, datagrams] = make_channel<Datagram>();
    start_tunnel(settings, datagram_tx, stop, tunnel, events, reach);
    ReceiveThreads receivers(stop);
    if (auto started = receivers.start_for(sockets, datagram_tx); !started) {
        reach.stop();
        return started.error();  // the receive threads stop as `receivers` goes
    }
    // From here the channel disconnects once every producer has ended.
    datagram_tx.reset();

    Server server(settings, Clock::now());
    server.settings.port = port;
    server.upnp = upnp;
    server.tunnel = tunnel;
    Outbox out(sockets, reach.bridge);
    Loop loop(server, out, datagrams, console, events, stop);
    loop.serve_until_stopped();

    loop.say_goodbye();
    stop->store(true);
    reach.stop();
    receivers.join();
    (void)events.send(Stopped{});
    return net::Done{};
}

}  // namespace halvard
