// Simulated trainers for the live benchmarks: joining, and playing for a while — each sends
// its State many times a second (and, when asked, its cars and the traffic it owns) while a
// thread per trainer takes in what comes back. What comes back is kept as timed events: the
// latency of every relayed State, the gap between snapshots, and farewells.
//
// The same players can talk to the server or to a bare relay that sends every datagram on to
// the other players unchanged; then a State comes back as a State rather than a PlayerUpdate.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/traffic.hpp>

#include "live.hpp"
#include "platform/net.hpp"

namespace halvard::bench {

// Says Hello until a Welcome with our token comes back: a few tries, because joins from one
// address are limited to a handful a second.
template <class Link>
std::optional<Welcome> join(Link& link, const std::string& name, std::uint32_t token) {
    Hello hello;
    hello.token = token;
    hello.name = name;
    hello.flags = Hello::flag_player_updates | Hello::flag_life_events;
    const Bytes bytes = Packet(hello).encode();
    for (int attempt = 0; attempt < 24; ++attempt) {
        if (!link.send(bytes)) {
            return std::nullopt;
        }
        const auto until = Clock::now() + 450ms;
        for (int i = 0; i < 50 && Clock::now() < until; ++i) {
            auto got = link.recv();
            if (!got) {
                continue;
            }
            const DecodeResult decoded = Packet::decode(*got);
            if (!decoded) {
                continue;
            }
            const Packet& p = decoded.packet();
            if (const auto* w = p.get<Welcome>(); w && w->token == token) {
                return *w;
            }
        }
    }
    return std::nullopt;
}

template <class Link>
void leave(Link& link, std::uint32_t session) {
    (void)link.send(Packet(Leave{session}).encode());
}

enum class EventKind : std::uint8_t { Relay, SnapshotGap, Bye };

struct Event {
    std::int64_t at = 0;     // steady clock, nanoseconds
    std::int64_t value = 0;  // relay: latency; snapshot gap: the gap (ns)
    EventKind kind = EventKind::Relay;
    std::uint8_t player = 0;  // the receiver
};

struct PlayOptions {
    double rate_hz = 80;  // States per second per player
    std::chrono::milliseconds warmup{500};
    // Stop once this many relays have been timed (0: play for `longest`).
    std::size_t wanted = 0;
    std::chrono::milliseconds longest{60000};
    // The players talk to a bare relay: sessions are the player's index + 1, and a relayed
    // State comes back as it was sent.
    bool bare = false;
    // Cars each player reports, with every other State.
    std::size_t cars = 0;
    // Player 0 owns traffic (64 cars with looks, 48 pedestrians, a whole set about every
    // 100 ms) and every player says it shares traffic.
    bool traffic = false;
};

struct PlayResult {
    std::vector<Event> events;
    std::vector<std::int64_t> state_times;  // when each State left, steady clock ns
    std::uint64_t states_sent = 0;
    std::uint64_t send_failures = 0;
    // Every datagram the links received while playing, of any kind.
    std::uint64_t received = 0;
    std::int64_t started = 0;  // steady clock ns
    std::int64_t ended = 0;
};

struct Seat {
    std::uint32_t session = 0;
    std::uint16_t id = 0;
};

inline Vec3 spot_of(std::size_t i) {
    return Vec3{static_cast<float>(i) * 3.0f, 0, 30};
}

// The owner's traffic as the trainer reports it, cut into parts.
inline std::vector<Bytes> traffic_set_datagrams(std::uint32_t session, std::uint16_t set_id,
                                                Vec3 around) {
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 0; i < 64; ++i) {
        TrafficCar c;
        c.id = static_cast<std::uint16_t>(i + 1);
        c.ident = {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
        c.pos = Vec3{around.x + static_cast<float>(i % 8) * 6.0f,
                     around.y + static_cast<float>(i / 8) * 6.0f, around.z};
        c.kind = static_cast<std::uint8_t>(i);
        TrafficLook look;
        look.head = {0x1000u + i, 0x2000u + i};
        for (std::uint32_t k = 0; k < 4; ++k) {
            look.pairs.push_back({k, 0x30u + i});
        }
        c.look = look;
        c.flags = TrafficCar::flag_has_look;
        cars.push_back(c);
    }
    std::vector<TrafficPed> peds;
    for (std::uint16_t i = 0; i < 48; ++i) {
        TrafficPed p;
        p.id = static_cast<std::uint16_t>(i + 1);
        p.ident = {static_cast<std::uint8_t>(i), 9, 9, 9, 9, 9, 9, 9};
        p.pos = Vec3{around.x - static_cast<float>(i % 6) * 4.0f,
                     around.y - static_cast<float>(i / 6) * 4.0f, around.z};
        peds.push_back(p);
    }
    const auto parts = traffic::split_set(cars, peds, traffic::report_head);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        TrafficReport r;
        r.session = session;
        r.set_id = set_id;
        r.mode = TrafficMode::Part;
        r.part = static_cast<std::uint8_t>(i);
        r.parts = static_cast<std::uint8_t>(parts.size());
        r.cars = parts[i].cars;
        r.peds = parts[i].peds;
        out.push_back(Packet(std::move(r)).encode());
    }
    return out;
}

// Plays with every link at once: this thread sends, one thread per link receives. Returns
// when enough relays are timed or the time is up.
template <class Link>
PlayResult play(std::vector<Link*> links, const std::vector<Seat>& seats, const PlayOptions& o) {
    const std::size_t n = links.size();
    PlayResult result;
    if (n == 0 || seats.size() != n) {
        return result;
    }

    // When each player's State with a given sequence number left, by player and number.
    auto sent_at = std::make_unique<std::atomic<std::int64_t>[]>(n * 65536);
    std::vector<int> index_of(65536, -1);
    for (std::size_t i = 0; i < n; ++i) {
        index_of[seats[i].id] = static_cast<int>(i);
    }

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> timed{0};
    std::atomic<std::uint64_t> received{0};
    const std::int64_t start = now_ns();
    const std::int64_t counted_from =
        start + std::chrono::duration_cast<std::chrono::nanoseconds>(o.warmup).count();
    result.started = start;
    result.state_times.reserve(
        static_cast<std::size_t>(o.rate_hz * static_cast<double>(n) *
                                 (static_cast<double>(o.longest.count()) / 1000.0 + 1.0)));

    std::vector<std::vector<Event>> events(n);
    std::vector<std::thread> receivers;
    for (std::size_t r = 0; r < n; ++r) {
        events[r].reserve(o.wanted ? o.wanted / n + 1024 : 65536);
        receivers.emplace_back([&, r] {
            std::optional<std::uint32_t> last_tick;
            std::int64_t last_tick_at = 0;
            // Each receive waits at most about 100 ms; the count bounds the thread besides
            // the stop flag (about ten minutes of silence, far beyond any run).
            for (long guard = 0; guard < 100000000 && !stop.load(); ++guard) {
                auto got = links[r]->recv();
                if (!got) {
                    continue;
                }
                received.fetch_add(1, std::memory_order_relaxed);
                const std::int64_t t = now_ns();
                const DecodeResult decoded = Packet::decode(*got);
                if (!decoded) {
                    continue;
                }
                const Packet& p = decoded.packet();
                int from = -1;
                std::uint16_t seq = 0;
                if (o.bare) {
                    if (const auto* s = p.get<State>(); s && s->session >= 1 && s->session <= n) {
                        from = static_cast<int>(s->session - 1);
                        seq = s->seq;
                    }
                } else if (const auto* u = p.get<PlayerUpdate>()) {
                    from = index_of[u->player];
                    seq = u->seq;
                } else if (const auto* s = p.get<Snapshot>()) {
                    if (!last_tick || *last_tick != s->tick) {
                        if (last_tick) {
                            events[r].push_back({t, t - last_tick_at, EventKind::SnapshotGap,
                                                 static_cast<std::uint8_t>(r)});
                        }
                        last_tick = s->tick;
                        last_tick_at = t;
                    }
                } else if (p.get<Bye>()) {
                    events[r].push_back({t, 0, EventKind::Bye, static_cast<std::uint8_t>(r)});
                }
                if (from < 0 || static_cast<std::size_t>(from) == r) {
                    continue;
                }
                const std::int64_t t0 = sent_at[static_cast<std::size_t>(from) * 65536 + seq].load(
                    std::memory_order_acquire);
                if (t0 == 0 || t0 < counted_from) {
                    continue;
                }
                events[r].push_back({t, t - t0, EventKind::Relay, static_cast<std::uint8_t>(r)});
                timed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // Every player sends in turn, spread evenly over its own period.
    const auto slot = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 / (o.rate_hz * static_cast<double>(n))));
    const auto first = Clock::now();
    const auto until = first + o.longest;
    const traffic::Caps caps{true, true, true};
    const Bytes caps_record = caps.record();
    std::vector<std::uint16_t> seq(n, 1);
    std::vector<std::uint64_t> turns(n, 0);
    std::uint16_t set_id = 0;
    const auto turns_per_set = static_cast<std::uint64_t>(std::max(1.0, o.rate_hz / 10.0));
    const std::uint64_t most_slots =
        static_cast<std::uint64_t>(o.rate_hz * static_cast<double>(n) *
                                   (static_cast<double>(o.longest.count()) / 1000.0 + 1.0));
    for (std::uint64_t k = 0; k < most_slots; ++k) {
        const auto due = first + slot * static_cast<std::int64_t>(k);
        if (due >= until) {
            break;
        }
        if (o.wanted && timed.load(std::memory_order_relaxed) >= o.wanted) {
            break;
        }
        std::this_thread::sleep_until(due);
        const std::size_t i = k % n;
        const std::uint64_t turn = turns[i]++;
        Link& link = *links[i];

        State s;
        s.session = o.bare ? static_cast<std::uint32_t>(i + 1) : seats[i].session;
        s.seq = seq[i]++;
        s.hour = 12;
        s.weather = 0xFFFFFFFFu;
        s.state.pos = spot_of(i);
        s.state.pos.x += static_cast<float>(turn % 16) * 0.05f;
        s.state.ident = 0xBE7C0000u + i;
        s.state.heading = static_cast<float>(turn % 360);
        if (o.traffic) {
            s.ext = caps_record;
        }
        const Bytes state = Packet(std::move(s)).encode();
        const std::uint16_t this_seq = static_cast<std::uint16_t>(seq[i] - 1);
        const std::int64_t sent_ns = now_ns();
        sent_at[i * 65536 + this_seq].store(sent_ns, std::memory_order_release);
        if (!link.send(state)) {
            ++result.send_failures;
        }
        result.state_times.push_back(sent_ns);
        ++result.states_sent;

        if (o.cars && turn % 2 == 0) {
            for (std::size_t c = 0; c < o.cars; ++c) {
                VehicleUpdate v;
                v.session = seats[i].session;
                v.seq = static_cast<std::uint16_t>(turn / 2 + 1);
                v.handle = static_cast<std::uint16_t>(c + 1);
                v.state.ident = 0xCA000000u + i * 16 + c;
                v.state.pos = spot_of(i);
                v.state.pos.y += 5.0f + static_cast<float>(c) * 4.0f;
                (void)link.send(Packet(std::move(v)).encode());
            }
        }
        if (o.traffic && i == 0 && turn % turns_per_set == 0) {
            for (const Bytes& part :
                 traffic_set_datagrams(seats[i].session, ++set_id, spot_of(0))) {
                (void)link.send(part);
            }
        }
    }
    stop.store(true);
    for (auto& t : receivers) {
        t.join();
    }
    result.ended = now_ns();
    result.received = received.load();
    for (auto& list : events) {
        result.events.insert(result.events.end(), list.begin(), list.end());
    }
    std::sort(result.events.begin(), result.events.end(),
              [](const Event& a, const Event& b) { return a.at < b.at; });
    return result;
}

}  // namespace halvard::bench
