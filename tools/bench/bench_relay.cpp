// Relay latency of the real program: the time from one simulated player's State send to
// another's receipt of the PlayerUpdate, with eight players on loopback. The same players,
// in the same run and in interleaved rounds, also play through a bare relay of a dozen lines
// (the floor: what the kernel and one thread cost), through the same over a WebSocket
// connection per player (the floor of the bridge's transport), through a two-thread relay that
// hands datagrams from one thread to another through a channel (what that hand-over costs by
// itself), and through the WebSocket bridge, with a stand-in for the tunnel program that only
// tells us the bridge's port. Beside latency, each path's CPU time per datagram it handled: the
// server's over all its threads, a reference relay's over its own threads.
//
//   bench_relay --server build/bench/server/halvard-server [--samples 48000] [--rounds 12]
//               [--rate 80] [--json out.json] [--events events.txt]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cloudflared_standin.hpp"
#include "live.hpp"
#include "platform/poller.hpp"
#include "players.hpp"
#include "stats.hpp"
#include "sync/channel.hpp"

using namespace halvard;
using namespace halvard::bench;

namespace {

// A reference relay's socket on loopback, with a receive time-out so that its threads see the
// stop flag; false when it cannot be bound.
bool bind_relay(net::Socket& socket, SockAddr& address) {
    auto s = net::udp_bind(SockAddr{IpAddr::v4_loopback(), 0, 0});
    if (!s) {
        return false;
    }
    socket = std::move(*s);
    (void)net::set_recv_timeout(socket, 100ms);
    if (auto a = net::local_addr(socket)) {
        address = *a;
    }
    return true;
}

// The CPU time of a reference relay's own threads, each of which notes its schedstat file as
// it starts; the relays run inside this program, so the process's total would count the
// players too.
class ThreadClock {
public:
    explicit ThreadClock(std::size_t threads) : threads_(threads) {}

    void note_this_thread() {
        std::lock_guard lock(mutex_);
        files_.push_back(this_thread_schedstat());
    }
    // Nanoseconds on a CPU so far, summed over the relay's threads; none when one of them has
    // not started within a second or its file cannot be read.
    std::optional<std::int64_t> cpu_ns() {
        for (int i = 0; i < 100 && noted() < threads_; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mutex_);
        if (files_.size() < threads_) {
            return std::nullopt;
        }
        std::int64_t total = 0;
        for (const fs::path& f : files_) {
            const auto on_cpu = schedstat_ns(f);
            if (!on_cpu) {
                return std::nullopt;
            }
            total += *on_cpu;
        }
        return total;
    }

private:
    std::size_t noted() {
        std::lock_guard lock(mutex_);
        return files_.size();
    }

    std::size_t threads_;
    std::mutex mutex_;
    std::vector<fs::path> files_;
};

// The floor: one thread that receives and sends every datagram on to the other players.
class BareRelay {
public:
    explicit BareRelay(std::vector<SockAddr> peers) : peers_(std::move(peers)) {
        if (!bind_relay(socket_, address_)) {
            return;
        }
        thread_ = std::thread([this] {
            clock_.note_this_thread();
            std::vector<std::uint8_t> buf(2048);
            for (long guard = 0; guard < 100000000 && !stop_.load(); ++guard) {
                auto got = net::udp_recv(socket_, buf);
                if (!got) {
                    continue;
                }
                for (const SockAddr& p : peers_) {
                    if (!(p == got->from)) {
                        (void)net::udp_send(socket_, p, {buf.data(), got->size});
                    }
                }
            }
        });
    }
    ~BareRelay() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;

    bool ok() const { return socket_.valid(); }
    const SockAddr& address() const { return address_; }
    std::optional<std::int64_t> cpu_ns() { return clock_.cpu_ns(); }

private:
    std::vector<SockAddr> peers_;
    net::Socket socket_;
    SockAddr address_;
    std::atomic<bool> stop_{false};
    ThreadClock clock_{1};
    std::thread thread_;
};

// A hand-over between threads and nothing else: a receive thread hands every datagram through
// one of our channels to a second thread, which sends it on. What this
// adds to the bare relay is what the hand-over between threads costs by itself.
class HandoffRelay {
public:
    explicit HandoffRelay(std::vector<SockAddr> peers) : peers_(std::move(peers)) {
        if (!bind_relay(socket_, address_)) {
            return;
        }
        auto [tx, rx] = make_channel<std::pair<SockAddr, Bytes>>();
        receiver_ = std::thread([this, tx = std::move(tx)] {
            clock_.note_this_thread();
            std::vector<std::uint8_t> buf(2048);
            for (long guard = 0; guard < 100000000 && !stop_.load(); ++guard) {
                auto got = net::udp_recv(socket_, buf);
                if (!got) {
                    continue;
                }
                (void)tx.send(
                    {got->from,
                     Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size))});
            }
        });
        sender_ = std::thread([this, rx = std::move(rx)]() mutable {
            clock_.note_this_thread();
            for (long guard = 0; guard < 100000000 && !stop_.load(); ++guard) {
                auto got = rx.recv_for(50ms);
                if (got.status != RecvStatus::Item) {
                    continue;
                }
                for (const SockAddr& p : peers_) {
                    if (!(p == got.item->first)) {
                        (void)net::udp_send(socket_, p, got.item->second);
                    }
                }
            }
        });
    }
    ~HandoffRelay() {
        stop_.store(true);
        if (receiver_.joinable()) {
            receiver_.join();
        }
        if (sender_.joinable()) {
            sender_.join();
        }
    }
    HandoffRelay(const HandoffRelay&) = delete;
    HandoffRelay& operator=(const HandoffRelay&) = delete;

    const SockAddr& address() const { return address_; }
    std::optional<std::int64_t> cpu_ns() { return clock_.cpu_ns(); }

private:
    std::vector<SockAddr> peers_;
    net::Socket socket_;
    SockAddr address_;
    std::atomic<bool> stop_{false};
    ThreadClock clock_{2};
    std::thread receiver_;
    std::thread sender_;
};

constexpr std::size_t player_count = 8;

// The bridge's floor: one thread that takes the players' WebSocket connections (any request
// head gets its 101), unmasks every binary frame a player sends and writes it, unmasked, to
// every other player's connection, waiting on them with the server's own poller. What this adds
// to the bare relay is what TCP and the framing cost by themselves.
class BareWsRelay {
public:
    BareWsRelay() {
        auto listener = net::tcp_listen(SockAddr{IpAddr::v4_loopback(), 0, 0});
        auto poller = net::Poller::open();
        if (!listener || !poller || !net::set_blocking(*listener, false)) {
            return;
        }
        listener_ = std::move(*listener);
        poller_.emplace(std::move(*poller));
        auto token = poller_->add(listener_);
        auto address = net::local_addr(listener_);
        if (!token || !address) {
            return;
        }
        listener_token_ = *token;
        address_ = *address;
        conns_.reserve(player_count);
        thread_ = std::thread([this] { run(); });
    }
    ~BareWsRelay() {
        stop_.store(true);
        if (thread_.joinable()) {
            poller_->waker().raise();
            thread_.join();
        }
    }
    BareWsRelay(const BareWsRelay&) = delete;
    BareWsRelay& operator=(const BareWsRelay&) = delete;

    bool ok() const { return thread_.joinable(); }
    const SockAddr& address() const { return address_; }
    std::optional<std::int64_t> cpu_ns() { return clock_.cpu_ns(); }

private:
    struct Conn {
        net::Socket socket;
        net::Token token{};
        Bytes in;
        bool upgraded = false;
    };

    void run() {
        clock_.note_this_thread();
        for (long guard = 0; guard < 100000000 && !stop_.load(); ++guard) {
            auto ready = poller_->wait(100ms);
            if (!ready) {
                continue;
            }
            for (const net::Readiness& r : *ready) {
                if (r.token == listener_token_) {
                    accept_one();
                } else if (Conn* c = conn_of(r.token)) {
                    read(*c);
                }
            }
        }
    }

    void accept_one() {
        auto got = net::tcp_accept_pending(listener_);
        if (!got || !*got || conns_.size() == player_count) {
            return;
        }
        Conn c;
        c.socket = std::move((*got)->conn);
        (void)net::set_blocking(c.socket, true);
        (void)net::set_nodelay(c.socket, true);
        if (auto token = poller_->add(c.socket)) {
            c.token = *token;
            conns_.push_back(std::move(c));
        }
    }

    void read(Conn& c) {
        std::uint8_t buf[4096];
        auto got = net::tcp_recv(c.socket, buf);
        if (!got || *got == 0) {
            poller_->remove(c.token);
            c.socket = net::Socket{};
            return;
        }
        c.in.insert(c.in.end(), buf, buf + *got);
        if (!c.upgraded) {
            const std::string_view text(reinterpret_cast<const char*>(c.in.data()), c.in.size());
            const auto end = text.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                return;
            }
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(end + 4));
            c.upgraded = true;
            static constexpr std::string_view answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n";
            (void)net::tcp_send_all(
                c.socket, {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
        }
        relay_frames(c);
    }

    // Every whole binary frame at the front of `from`'s bytes goes to the others, unmasked.
    void relay_frames(Conn& from) {
        std::size_t at = 0;
        for (int guard = 0; guard < 1024; ++guard) {
            const ByteView rest = ByteView(from.in).subspan(at);
            if (rest.size() < 2) {
                break;
            }
            std::size_t len = rest[1] & 0x7F;
            std::size_t head = 2;
            if (len == 126) {
                if (rest.size() < 4) {
                    break;
                }
                len = (std::size_t{rest[2]} << 8) | rest[3];
                head = 4;
            } else if (len == 127) {
                break;  // the players never send that much
            }
            if (rest.size() < head + 4 + len) {
                break;
            }
            out_.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(head));
            out_[1] &= 0x7F;
            const ByteView key = rest.subspan(head, 4);
            for (std::size_t i = 0; i < len; ++i) {
                out_.push_back(static_cast<std::uint8_t>(rest[head + 4 + i] ^ key[i % 4]));
            }
            const bool binary = (rest[0] & 0x0F) == 0x2;
            for (Conn& to : conns_) {
                if (binary && &to != &from && to.upgraded && to.socket.valid()) {
                    (void)net::tcp_send_all(to.socket, out_);
                }
            }
            at += head + 4 + len;
        }
        from.in.erase(from.in.begin(), from.in.begin() + static_cast<std::ptrdiff_t>(at));
    }

    Conn* conn_of(net::Token token) {
        for (Conn& c : conns_) {
            if (c.socket.valid() && c.token == token) {
                return &c;
            }
        }
        return nullptr;
    }

    net::Socket listener_;
    net::Token listener_token_{};
    std::optional<net::Poller> poller_;
    SockAddr address_;
    std::vector<Conn> conns_;
    Bytes out_;
    std::atomic<bool> stop_{false};
    ThreadClock clock_{1};
    std::thread thread_;
};

struct Target {
    Target(std::string k, std::string n) : key(std::move(k)), name(std::move(n)) {}
    std::string key;  // in the results file
    std::string name;
    Samples latency;
    std::vector<Samples> rounds;  // the same samples, round by round
    std::vector<Event> events;
    std::uint64_t states = 0;
    std::uint64_t failures = 0;
    // CPU time of the path's own threads while the players played, and the datagrams it
    // handled meanwhile: every one the players sent it and every one they got back.
    std::int64_t cpu_ns = 0;
    std::uint64_t handled = 0;
    bool cpu_known = true;
};

// Adds one round's CPU time (readings before and after it) and datagrams to the path's.
void take_cost(Target& t, std::optional<std::int64_t> before, std::optional<std::int64_t> after,
               const PlayResult& r) {
    if (!before || !after) {
        t.cpu_known = false;
        return;
    }
    t.cpu_ns += *after - *before;
    t.handled += (r.states_sent - r.send_failures) + r.received;
}

void take(Target& t, const PlayResult& r) {
    Samples round;
    for (const Event& e : r.events) {
        if (e.kind != EventKind::Relay) {
            continue;
        }
        t.latency.add(e.value);
        round.add(e.value);
    }
    t.rounds.push_back(std::move(round));
    t.events.insert(t.events.end(), r.events.begin(), r.events.end());
    t.states += r.states_sent;
    t.failures += r.send_failures;
}

IpAddr loopback_host(std::uint8_t last) {
    return IpAddr::v4_of(127, 0, 0, last);
}

template <class Link>
bool join_all(std::vector<std::unique_ptr<Link>>& links, std::vector<Seat>& seats,
              std::uint32_t token_base) {
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto w = join(*links[i], "Bench" + std::to_string(i + 1),
                      token_base + static_cast<std::uint32_t>(i));
        if (!w) {
            return false;
        }
        seats.push_back(Seat{w->session, w->player});
    }
    return true;
}

template <class Link>
std::vector<Link*> raw(std::vector<std::unique_ptr<Link>>& links) {
    std::vector<Link*> out;
    for (auto& l : links) {
        out.push_back(l.get());
    }
    return out;
}

// The players play through a reference relay that runs inside this program, its CPU time
// (its own threads') counted as well.
template <class Relay, class Link>
void play_relay(Target& target, Relay& relay, std::vector<Link*> links, PlayOptions opts) {
    std::vector<Seat> seats;
    for (std::size_t i = 0; i < links.size(); ++i) {
        seats.push_back(Seat{static_cast<std::uint32_t>(i + 1), 0});
    }
    opts.bare = true;
    const auto before = relay.cpu_ns();
    const PlayResult played = play(std::move(links), seats, opts);
    take_cost(target, before, relay.cpu_ns(), played);
    take(target, played);
}

// One round through a UDP reference relay (bare or with a thread hand-over): the players on
// loopback hosts from `first_host` on, each sending to the relay, which passes every datagram on
// to the others.
template <class Relay>
void play_reference(Target& target, std::uint8_t first_host, const PlayOptions& opts) {
    std::vector<std::unique_ptr<UdpLink>> links;
    std::vector<SockAddr> peers;
    for (std::size_t i = 0; i < player_count; ++i) {
        links.push_back(std::make_unique<UdpLink>(
            loopback_host(static_cast<std::uint8_t>(first_host + i)), SockAddr{}));
        peers.push_back(links.back()->address());
    }
    Relay relay(peers);
    for (auto& link : links) {
        link->retarget(relay.address());
    }
    play_relay(target, relay, raw(links), opts);
}

// One round through the bare WebSocket relay, a connection per player; a relay that cannot
// start or take the players is reported, and the round goes on without it.
void play_ws_reference(Target& target, const PlayOptions& opts) {
    BareWsRelay relay;
    if (!relay.ok()) {
        std::cerr << "bench_relay: the bare WebSocket relay did not start\n";
        return;
    }
    std::vector<std::unique_ptr<WsLink>> links;
    for (std::size_t i = 0; i < player_count; ++i) {
        links.push_back(std::make_unique<WsLink>(relay.address()));
        if (!links.back()->ok()) {
            std::cerr << "bench_relay: bare WebSocket relay: " << links.back()->error() << "\n";
            return;
        }
    }
    play_relay(target, relay, raw(links), opts);
}

// One round against the server, its CPU time (all of its threads) counted as well.
template <class Link>
void play_server(Target& target, const ServerProcess& server, std::vector<Link*> links,
                 const std::vector<Seat>& seats, const PlayOptions& opts) {
    const auto before = cpu_ns(server.pid());
    const PlayResult played = play(std::move(links), seats, opts);
    take_cost(target, before, cpu_ns(server.pid()), played);
    take(target, played);
}

// The bridge's port from the command line the stand-in was started with ("--url" and then
// "http://127.0.0.1:PORT").
std::optional<std::uint16_t> bridge_port_of(const test::StandIn& standin) {
    const auto args = standin.args();
    if (!args) {
        return std::nullopt;
    }
    constexpr std::string_view prefix = "http://127.0.0.1:";
    for (const std::string& a : *args) {
        if (a.rfind(prefix, 0) != 0) {
            continue;
        }
        try {
            return static_cast<std::uint16_t>(std::stoul(a.substr(prefix.size())));
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Prints every path's latency and CPU cost against the bare relay (the first path) and returns
// them for the results file.
Json summarise(const std::vector<Target*>& paths, double rate) {
    Target& bare = *paths.front();
    const double floor50 = to_us(bare.latency.quantile(0.5));
    const double floor99 = to_us(bare.latency.quantile(0.99));
    std::printf(
        "Relay latency, %zu players, %.0f States/s each, State send to PlayerUpdate "
        "receipt (us)\n",
        player_count, rate);
    std::printf("  %-26s %9s %8s %8s %8s %9s %7s %7s %10s %7s\n", "path", "samples", "p50", "p99",
                "p99.9", "max", "p50 x", "p99 x", "ns/dgram", "cpu x");
    // CPU nanoseconds per datagram handled; below zero when not measured.
    const auto per_datagram = [](const Target& t) {
        if (!t.cpu_known || t.handled == 0) {
            return -1.0;
        }
        return static_cast<double>(t.cpu_ns) / static_cast<double>(t.handled);
    };
    const double floor_cpu = per_datagram(bare);
    Json targets;
    for (Target* t : paths) {
        if (t->latency.empty()) {
            continue;
        }
        const double p50 = to_us(t->latency.quantile(0.5));
        const double p99 = to_us(t->latency.quantile(0.99));
        const double cpu = per_datagram(*t);
        const double cpu_ratio = cpu >= 0 && floor_cpu > 0 ? cpu / floor_cpu : -1.0;
        std::printf("  %-26s %9zu %8.1f %8.1f %8.1f %9.1f %7.2f %7.2f %10.0f %7.2f\n",
                    t->name.c_str(), t->latency.size(), p50, p99, to_us(t->latency.quantile(0.999)),
                    to_us(t->latency.max()), p50 / floor50, p99 / floor99, cpu, cpu_ratio);
        Json j = latency_json(t->latency, true);
        // The ratios round by round: each round plays every path once, close together in time,
        // so a busy spell of the machine shows here as one odd round rather than in the total.
        std::vector<double> r50, r99;
        for (std::size_t k = 0; k < t->rounds.size() && k < bare.rounds.size(); ++k) {
            if (t->rounds[k].empty() || bare.rounds[k].empty()) {
                continue;
            }
            r50.push_back(static_cast<double>(t->rounds[k].quantile(0.5)) /
                          static_cast<double>(bare.rounds[k].quantile(0.5)));
            r99.push_back(static_cast<double>(t->rounds[k].quantile(0.99)) /
                          static_cast<double>(bare.rounds[k].quantile(0.99)));
        }
        std::vector<std::pair<double, double>> per_round;
        for (std::size_t k = 0; k < r50.size(); ++k) {
            per_round.emplace_back(r50[k], r99[k]);
        }
        j.str("name", t->name)
            .num("p50_ratio", p50 / floor50)
            .num("p99_ratio", p99 / floor99)
            .pairs("round_ratios", per_round)
            .num("states_sent", t->states)
            .num("send_failures", t->failures)
            .num("datagrams_handled", t->handled);
        if (cpu >= 0) {
            j.num("cpu_ns", t->cpu_ns).num("cpu_ns_per_datagram", cpu);
        }
        if (cpu_ratio >= 0) {
            j.num("cpu_ratio", cpu_ratio);
        }
        targets.obj(t->key, j);
    }
    return targets;
}

// Waits (10 s at most) for the stand-in to be started by the server with the bridge's port.
std::optional<std::uint16_t> wait_for_bridge_port(const test::StandIn& standin) {
    for (int i = 0; i < 500; ++i) {
        if (const auto port = bridge_port_of(standin)) {
            return port;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// One round against the server over UDP: the players join, play and leave. False when they
// could not join.
bool play_udp_round(Target& udp, const ServerProcess& server, std::uint32_t token,
                    const PlayOptions& opts) {
    std::vector<std::unique_ptr<UdpLink>> links;
    for (std::size_t i = 0; i < player_count; ++i) {
        links.push_back(std::make_unique<UdpLink>(loopback_host(static_cast<std::uint8_t>(60 + i)),
                                                  server.address()));
    }
    std::vector<Seat> seats;
    if (!join_all(links, seats, token)) {
        std::cerr << "bench_relay: players could not join over UDP\n";
        return false;
    }
    play_server(udp, server, raw(links), seats, opts);
    for (std::size_t i = 0; i < links.size(); ++i) {
        leave(*links[i], seats[i].session);
    }
    return true;
}

// The same through the bridge, a WebSocket connection per player; the bridge's peers go when
// their connections close.
bool play_ws_round(Target& ws, const ServerProcess& server, std::uint16_t bridge_port,
                   std::uint32_t token, const PlayOptions& opts) {
    std::vector<std::unique_ptr<WsLink>> links;
    for (std::size_t i = 0; i < player_count; ++i) {
        links.push_back(std::make_unique<WsLink>(SockAddr{IpAddr::v4_loopback(), bridge_port, 0}));
        if (!links.back()->ok()) {
            std::cerr << "bench_relay: bridge: " << links.back()->error() << "\n";
            return false;
        }
    }
    std::vector<Seat> seats;
    if (!join_all(links, seats, token)) {
        std::cerr << "bench_relay: players could not join through the bridge\n";
        return false;
    }
    play_server(ws, server, raw(links), seats, opts);
    for (std::size_t i = 0; i < links.size(); ++i) {
        leave(*links[i], seats[i].session);
    }
    return true;
}

// Every event, for a closer look: path, time (ms), kind, value (us), receiving player.
void write_events(const std::string& path, const std::vector<Target*>& paths) {
    std::string text = "path at_ms kind value_us player\n";
    char line[96];
    const Target& first = *paths.front();
    const std::int64_t origin = first.events.empty() ? 0 : first.events.front().at;
    for (const Target* t : paths) {
        for (const Event& e : t->events) {
            std::snprintf(line, sizeof line, "%s %.3f %d %.1f %d\n", t->key.c_str(),
                          static_cast<double>(e.at - origin) / 1e6, static_cast<int>(e.kind),
                          to_us(e.value), e.player);
            text += line;
        }
    }
    write_file(path, text);
}

// The paths; the bare relay comes first, as the others are measured against it.
struct Paths {
    Target bare{"bare", "bare relay"};
    Target bare_ws{"bare_ws", "bare WebSocket relay"};
    Target handoff{"handoff", "two-thread relay"};
    Target udp{"udp", "server, UDP"};
    Target ws{"ws", "server, WebSocket bridge"};

    std::vector<Target*> all() { return {&bare, &bare_ws, &handoff, &udp, &ws}; }
};

// Every round plays each path once, close together in time, and each round starts one path
// further on, so that no path always follows the same one; false when players could not join
// the server.
bool play_rounds(Paths& paths, const ServerProcess& server,
                 std::optional<std::uint16_t> bridge_port, std::size_t rounds,
                 const PlayOptions& opts) {
    for (std::size_t round = 0; round < rounds; ++round) {
        const std::uint32_t token = 0x5EED0000u + static_cast<std::uint32_t>(round) * 0x200u;
        const std::vector<std::function<bool()>> steps = {
            [&] {
                play_reference<BareRelay>(paths.bare, 40, opts);
                return true;
            },
            [&] {
                play_ws_reference(paths.bare_ws, opts);
                return true;
            },
            [&] {
                play_reference<HandoffRelay>(paths.handoff, 50, opts);
                return true;
            },
            [&] { return play_udp_round(paths.udp, server, token, opts); },
            [&] {
                return !bridge_port ||
                       play_ws_round(paths.ws, server, *bridge_port, token + 0x100u, opts);
            },
        };
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (!steps[(round + k) % steps.size()]()) {
                return false;
            }
        }
        // Leaves are taken before the next round joins.
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the server as its tunnel program: play that part instead.
    if (auto code = test::run_if_standin(argc, argv)) {
        return *code;
    }
    const Args args(argc, argv);
    const auto exe = args.get("server");
    if (!exe || exe->empty()) {
        std::cerr << "usage: bench_relay --server PATH [--samples N] [--rounds N] [--rate HZ] "
                     "[--json FILE]\n";
        return 2;
    }
    const auto samples = static_cast<std::size_t>(std::max(1000L, args.number("samples", 48000)));
    const auto rounds = static_cast<std::size_t>(std::clamp(args.number("rounds", 12), 1L, 24L));
    const double rate = static_cast<double>(std::clamp(args.number("rate", 80), 10L, 100L));

    net::Init init;
    Scratch scratch("relay");
    if (!scratch.ok()) {
        std::cerr << "bench_relay: no scratch folder\n";
        return 1;
    }
    // The tunnel program is a stand-in that announces a made-up address and stays; it tells
    // us the bridge's port through the command line it was given. Nothing leaves the machine:
    // our trainers connect to the bridge themselves.
    const fs::path bin = scratch.path() / "bin";
    std::error_code ec;
    fs::create_directory(bin, ec);
    const auto standin = test::StandIn::create(bin, {"say https://halvard-bench.trycloudflare.com",
                                                     "say Registered tunnel connection", "stay"});
    if (!standin) {
        std::cerr << "bench_relay: no stand-in for the tunnel program\n";
    }

    const std::string path = bin.string() + ":" + os::env_var("PATH").value_or("/usr/bin:/bin");
    // Relays as often as trainers may send (player_rate at its top), one group of friends.
    ServerProcess server(*exe, scratch.path(), bench_ini(standin.has_value(), "player_rate = 60\n"),
                         {{"PATH", path}});
    if (!server.ok()) {
        std::cerr << "bench_relay: " << server.error() << "\n";
        return 1;
    }
    const auto bridge_port = standin ? wait_for_bridge_port(*standin) : std::nullopt;
    if (!bridge_port) {
        std::cerr << "bench_relay: the bridge did not come up; skipping it\n";
    }

    Paths paths;
    PlayOptions opts;
    opts.rate_hz = rate;
    opts.wanted = (samples + rounds - 1) / rounds;
    opts.longest = 60s;
    const bool played = play_rounds(paths, server, bridge_port, rounds, opts);
    const bool clean = server.stop();

    const Json targets = summarise(paths.all(), rate);
    if (!clean) {
        std::printf("  (the server did not stop cleanly)\n");
    }

    if (auto out = args.get("events"); out && !out->empty()) {
        write_events(*out, paths.all());
    }

    if (auto out = args.get("json"); out && !out->empty()) {
        Json j;
        j.str("bench", "relay")
            .num("players", static_cast<int>(player_count))
            .num("rate_hz", rate)
            .num("rounds", static_cast<int>(rounds))
            .str("load_average", load_average())
            .flag("bridge", bridge_port.has_value())
            .flag("clean_stop", clean)
            .obj("targets", targets);
        write_file(*out, j.text() + "\n");
    }
    return !played || paths.udp.latency.empty() ? 1 : 0;
}
