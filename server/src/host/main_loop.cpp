// The server thread's loop. It is the only code that touches the `Server`: it reads the UDP
// sockets itself and owns every connection of the bridge, whose hub it steps after each wait,
// and everything else reaches it through the console channel, so game state needs no locks. It
// sleeps in one wait on the sockets, the wake-up and the nearest deadline, and while nobody is
// joined it sleeps through the ticks that would have nothing to do.
#include "host/main_loop.hpp"

#include <halvard/proto/wire.hpp>

#include <functional>
#include <thread>
#include <vector>

#include "host/ban_file.hpp"
#include "host/bind.hpp"
#include "tunnel/tunnel.hpp"
#include "upnp/upnp.hpp"
#include "ws/ws.hpp"

namespace halvard {

namespace {

using Clock = std::chrono::steady_clock;

// The helpers that make the server reachable from the internet, stopped in a fixed order.
struct Reachability {
    std::optional<TunnelRunner> tunnel;
    std::optional<WsHub> bridge;
    std::optional<upnp::PortMapper> mapper;

    Reachability() = default;
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;
    ~Reachability() { stop(); }

    // The bridge first: its peers' close frames are then on their way through cloudflared
    // before it is ended.
    void stop() {
        if (bridge) {
            bridge->shutdown();
        }
        tunnel.reset();  // ends cloudflared and removes the URL file
        mapper.reset();  // removes the router's forwarding
    }
};

// Where the datagrams of a batch go: a bridge peer's straight to the bridge, the others queued
// per socket and sent together at the next flush, several to one system call.
class Outbox {
public:
    Outbox(const Sockets& sockets, std::optional<WsHub>& bridge)
        : sockets_(sockets), bridge_(bridge) {}

    void send(Batch batch) {
        for (auto& [to, bytes] : batch) {
            if (bridge_ && bridge_->send(to, bytes)) {
                continue;
            }
            if (const net::Socket* socket = udp_route(sockets_, to)) {
                queue_of(*socket).emplace_back(to, std::move(bytes));
            }
        }
    }

    // The bridge keeps a banned friend's address from every other friend.
    void share_bans(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
        if (bridge_) {
            bridge_->set_banned(bans);
        }
    }

    // A trainer that has gone away is no reason to stop or to tell anyone: send errors are
    // left to the datagram they hit.
    void flush() {
        flush_queue(sockets_.udp4, udp4_queue_);
        flush_queue(sockets_.udp6, udp6_queue_);
    }

private:
    std::vector<Datagram>& queue_of(const net::Socket& socket) {
        return sockets_.udp4 && &socket == &*sockets_.udp4 ? udp4_queue_ : udp6_queue_;
    }

    void flush_queue(const std::optional<net::Socket>& socket, std::vector<Datagram>& queue) {
        if (queue.empty()) {
            return;
        }
        staged_.clear();
        for (const auto& [to, bytes] : queue) {
            staged_.push_back(net::Outgoing{to, bytes});
        }
        net::udp_send_batch(*socket, staged_);
        queue.clear();
    }

    const Sockets& sockets_;
    std::optional<WsHub>& bridge_;
    std::vector<Datagram> udp4_queue_;
    std::vector<Datagram> udp6_queue_;
    std::vector<net::Outgoing> staged_;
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
void start_tunnel(const Config& settings, net::Poller& poller, const TunnelState& tunnel,
                  const Sender<Event>& events, Reachability& reach) {
    if (!settings.tunnel) {
        tunnel.set(TunnelStatus::off());
        return;
    }
    auto bridge = WsHub::start(poller);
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

// The loop's inputs besides its sockets: the console's lines and the commands sent with ctl.
struct Inputs {
    Receiver<std::string>& console;
    Receiver<ControlRequest>& control;
};

// While it exists, a console line and a raised stop flag each wake the loop's wait.
class WakeOnInput {
public:
    WakeOnInput(const net::Waker& waker, Inputs inputs, const StopFlag& stop)
        : inputs_(inputs), stop_(stop), hook_{net::Waker::raise_at, &waker} {
        const auto raise = [&waker] { waker.raise(); };
        inputs_.console.on_arrival(raise);
        inputs_.control.on_arrival(raise);
        stop_->set_wake(&hook_);
        // What came before the hooks were in place is taken at the first pass.
        waker.raise();
    }
    WakeOnInput(const WakeOnInput&) = delete;
    WakeOnInput& operator=(const WakeOnInput&) = delete;
    ~WakeOnInput() {
        stop_->set_wake(nullptr);
        inputs_.console.on_arrival(nullptr);
        inputs_.control.on_arrival(nullptr);
    }

private:
    Inputs inputs_;
    const StopFlag& stop_;
    const WakeHook hook_;
};

// A UDP socket of the loop and its name in the poller.
struct WatchedSocket {
    const net::Socket* socket = nullptr;
    net::Token token{};
};

// The loop over the one Server: what reaches it through its sockets and channels becomes calls
// on it, and what they return goes out through the outbox.
class Loop {
public:
    Loop(Server& server, Outbox& out, net::Poller& poller, std::vector<WatchedSocket> sockets,
         std::optional<WsHub>& bridge, Inputs inputs, const Sender<Event>& events,
         const StopFlag& stop, const BanKeeper& bans)
        : server_(server),
          out_(out),
          poller_(poller),
          sockets_(std::move(sockets)),
          bridge_(bridge),
          inputs_(inputs),
          events_(events),
          stop_(stop),
          bans_(bans),
          schedule_(Clock::now()),
          batch_(receive_batch, receive_buffer),
          take_([this](const SockAddr& from, std::span<const std::uint8_t> bytes) {
              take_datagram(from, bytes);
          }),
          carries_player_(
              [this](const SockAddr& address) { return server_.holds_joined_player(address); }),
          bridge_hooks_{take_, carries_player_} {}

    // Passes until the stop flag is raised.
    void serve_until_stopped() {
        while (!stop_->load()) {
            wait_for_work();
            take_datagrams();
            take_console_lines();
            tick_when_due();
            drain_log(server_, events_);
        }
    }

    // Every player is told that the server is going.
    void say_goodbye() {
        catch_up(Clock::now());
        out_.send(server_.stop_all(Clock::now()));
        out_.flush();
        drain_log(server_, events_);
    }

private:
    // Sleeps until a datagram, a bridge connection's bytes or room, a console line, a stop, a
    // deadline of the bridge or the next tick that has work; then the ticks slept through are
    // caught up on, before anything that woke the loop is seen.
    void wait_for_work() {
        const auto waited = poller_.wait(wait_time(Clock::now()));
        ready_ = waited ? *waited : std::span<const net::Readiness>{};
        if (!waited && !waited.error().interrupted) {
            // A wait that keeps failing must not make this thread spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        catch_up(Clock::now());
    }

    std::optional<std::chrono::nanoseconds> wait_time(Instant now) const {
        auto wait = more_waiting_ ? std::chrono::nanoseconds{0} : sleep_time(now);
        const auto deadline = bridge_ ? bridge_->next_deadline() : std::nullopt;
        if (deadline) {
            const auto left = *deadline > now ? *deadline - now : std::chrono::nanoseconds{0};
            wait = wait ? std::min(*wait, left) : left;
        }
        return wait;
    }

    // Until the next tick; while the ticks have nothing to do, until the first that has
    // (none: until something arrives).
    std::optional<std::chrono::nanoseconds> sleep_time(Instant now) const {
        if (idle_until_ <= schedule_.next_tick) {
            return schedule_.wait(now);
        }
        if (idle_until_ == Instant::max()) {
            return std::nullopt;
        }
        const Instant wake = schedule_.first_tick_from(idle_until_);
        return wake > now ? wake - now : std::chrono::nanoseconds{0};
    }

    // The ticks due by `now` that had nothing to do are applied as they would have run.
    void catch_up(Instant now) { halvard::catch_up(schedule_, server_, now, idle_until_); }

    // What waits on the sockets, a batch from each in turn, then the bridge's messages; a tick
    // that falls due or the pass's share of batches stops the reading, and the next pass goes
    // on without sleeping.
    void take_datagrams() {
        more_waiting_ = false;
        // A socket whose reading was cut short is read on, whatever the wait said.
        std::uint32_t unread = std::exchange(left_unread_, 0) | ready_udp_sockets();
        for (std::size_t round = 0; unread != 0; ++round) {
            if (round == batches_per_pass || (round > 0 && tick_due())) {
                more_waiting_ = true;
                left_unread_ = unread;
                break;
            }
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                const std::uint32_t bit = std::uint32_t{1} << i;
                if ((unread & bit) != 0 && !read_datagrams(*sockets_[i].socket, batch_, take_)) {
                    unread &= ~bit;
                }
            }
            out_.flush();
        }
        take_bridge_messages();
    }

    // Bit i for UDP socket i when the wait found it ready.
    std::uint32_t ready_udp_sockets() const {
        std::uint32_t ready = 0;
        for (const net::Readiness& event : ready_) {
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                if (event.token == sockets_[i].token && event.readable) {
                    ready |= std::uint32_t{1} << i;
                }
            }
        }
        return ready;
    }

    // The bridge's step: its new connections, requests, peers' messages (which go to the
    // server as they come) and room to write, and whatever of its deadlines is due.
    void take_bridge_messages() {
        if (!bridge_) {
            return;
        }
        bridge_->service(ready_, Clock::now(), bridge_hooks_);
        out_.flush();
    }

    void take_datagram(const SockAddr& from, std::span<const std::uint8_t> bytes) {
        out_.send(server_.on_datagram(from, bytes, Clock::now()));
        idle_until_ = Instant::min();
    }

    bool tick_due() const { return Clock::now() >= schedule_.next_tick; }

    // Every line typed since the last pass, in order, then every command sent with ctl, each
    // answered with the lines it printed.
    void take_console_lines() {
        while (inputs_.console) {
            auto line = inputs_.console.try_recv();
            if (line.status != RecvStatus::Item) {
                break;
            }
            run_command(*line.item, "console> ");
        }
        while (inputs_.control) {
            auto request = inputs_.control.try_recv();
            if (request.status != RecvStatus::Item) {
                break;
            }
            (void)request.item->reply.send(run_command(request.item->line, "ctl> "));
        }
    }

    std::vector<std::string> run_command(const std::string& line, std::string_view mark) {
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            (void)events_.send(Logged{std::string(mark) + line});
        }
        auto outcome = server_.command(line, Clock::now());
        if (outcome.bans_changed) {
            if (auto failed = bans_.changed(server_, bridge_ ? &*bridge_ : nullptr)) {
                print(events_, std::move(*failed));
            }
        }
        out_.share_bans(server_.bans);
        idle_until_ = Instant::min();
        out_.send(std::move(outcome.batch));
        out_.flush();
        for (const auto& text : outcome.lines) {
            print(events_, text);
        }
        if (outcome.stop) {
            stop_->store(true);
        }
        return std::move(outcome.lines);
    }

    // The tick is the last call of a pass, so right after it the server can say how long its
    // ticks will have nothing to do.
    void tick_when_due() {
        if (auto batch = halvard::tick_when_due(schedule_, server_, Clock::now())) {
            out_.send(std::move(*batch));
            out_.flush();
            idle_until_ = server_.idle_until();
        }
    }

    Server& server_;
    Outbox& out_;
    net::Poller& poller_;
    const std::vector<WatchedSocket> sockets_;  // the UDP sockets
    std::optional<WsHub>& bridge_;
    Inputs inputs_;
    const Sender<Event>& events_;
    const StopFlag& stop_;
    const BanKeeper& bans_;
    TickSchedule schedule_;
    net::DatagramBatch batch_;
    const DatagramTaker take_;
    const ws::PlayerQuery carries_player_;
    const ws::LoopHooks bridge_hooks_;
    // Until when the ticks have nothing to do; after any other call on the server, unknown
    // until the next tick says.
    Instant idle_until_ = Instant::min();
    // What the last wait found; valid until the next.
    std::span<const net::Readiness> ready_;
    // A batch came back full or a tick cut the reading short: the next wait does not sleep,
    // and these sockets are read on.
    bool more_waiting_ = false;
    std::uint32_t left_unread_ = 0;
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

Instant TickSchedule::first_tick_from(Instant from) const {
    if (from <= next_tick) {
        return next_tick;
    }
    const auto intervals = (from - next_tick + tick_interval - std::chrono::nanoseconds{1}) /
                           std::chrono::duration_cast<std::chrono::nanoseconds>(tick_interval);
    return next_tick + intervals * tick_interval;
}

DueTicks TickSchedule::take(Instant now) {
    if (now < next_tick) {
        return DueTicks{};
    }
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(tick_interval);
    const auto behind = static_cast<std::uint64_t>((now - next_tick) / interval);
    const DueTicks due{behind + 1, next_tick + static_cast<std::int64_t>(behind) * interval};
    next_tick = due.last + interval;
    return due;
}

std::uint64_t catch_up(TickSchedule& schedule, Server& server, Instant now, Instant idle_until) {
    if (idle_until <= schedule.next_tick) {
        return 0;
    }
    // Instants count in nanoseconds: the slots before `idle_until` are those up to 1 ns before.
    const Instant slept_until = std::min(now, idle_until - std::chrono::nanoseconds{1});
    const DueTicks slept = schedule.take(slept_until);
    server.skip_ticks(slept.count, slept.last);
    return slept.count;
}

std::optional<Batch> tick_when_due(TickSchedule& schedule, Server& server, Instant now) {
    const DueTicks due = schedule.take(now);
    if (!due) {
        return std::nullopt;
    }
    server.skip_ticks(due.count - 1, due.last - tick_interval);
    return server.tick(now);
}

bool read_datagrams(const net::Socket& socket, net::DatagramBatch& batch,
                    const DatagramTaker& take) {
    if (!net::udp_recv_batch(socket, batch)) {
        return false;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The bridge's peers have 127.0.2.0/24 to themselves: over UDP such a source is a
        // program on this PC speaking as a friend who came through the tunnel.
        if (valid_datagram_size(batch.bytes(i).size()) && !ws::is_peer_address(batch.from(i))) {
            take(batch.from(i), batch.bytes(i));
        }
    }
    return batch.size() == batch.capacity();
}

net::Status run(Config settings, Receiver<std::string> console, Sender<Event> events, StopFlag stop,
                Receiver<ControlRequest> control) {
    net::Init init;

    auto bound = bind_udp(settings.port);
    if (!bound) {
        return bound.error();
    }

    UpnpState upnp;
    TunnelState tunnel(settings.tunnel ? TunnelStatus::starting() : TunnelStatus::off());
    return serve(std::move(settings), std::move(bound->sockets), bound->port, std::move(console),
                 std::move(events), std::move(stop), std::move(upnp), std::move(tunnel),
                 std::move(control));
}

namespace {

// The sockets the loop reads, IPv4 first, each watched by the poller.
net::Result<std::vector<WatchedSocket>> watch_udp(const Sockets& sockets, net::Poller& poller) {
    std::vector<WatchedSocket> out;
    for (const auto* socket : {&sockets.udp4, &sockets.udp6}) {
        if (*socket) {
            auto token = poller.add(**socket);
            if (!token) {
                return token.error();
            }
            out.push_back(WatchedSocket{&**socket, *token});
        }
    }
    return out;
}

}  // namespace

net::Status serve(Config settings, Sockets sockets, std::uint16_t port,
                  Receiver<std::string> console, Sender<Event> events, StopFlag stop,
                  UpnpState upnp, TunnelState tunnel, Receiver<ControlRequest> control) {
    (void)events.send(Ready{port, sockets.udp4.has_value(), sockets.udp6.has_value()});

    // Before the bridge, whose connections it watches; and so it also outlives them.
    auto poller = net::Poller::open();
    if (!poller) {
        return poller.error();
    }
    auto udp = watch_udp(sockets, *poller);
    if (!udp) {
        return udp.error();
    }
    Reachability reach;
    start_port_mapper(settings, sockets, port, upnp, events, reach);
    start_tunnel(settings, *poller, tunnel, events, reach);

    Server server(settings, Clock::now());
    server.settings.port = port;
    server.upnp = upnp;
    server.tunnel = tunnel;
    Outbox out(sockets, reach.bridge);
    const BanKeeper bans(config::file_setting(settings.bans_file));
    for (auto& line : bans.restore(server, reach.bridge ? &*reach.bridge : nullptr)) {
        print(events, std::move(line));
    }
    out.share_bans(server.bans);
    const Inputs inputs{console, control};
    {
        WakeOnInput wake(poller->waker(), inputs, stop);
        Loop loop(server, out, *poller, std::move(*udp), reach.bridge, inputs, events, stop, bans);
        loop.serve_until_stopped();
        loop.say_goodbye();
    }
    stop->store(true);
    reach.stop();
    (void)events.send(Stopped{});
    return net::Done{};
}

}  // namespace halvard
