// The session server as the network drives it: a server with three joined players gets a fuzzed
// sequence of datagrams (raw ones, and well-formed ones with the players' real session ids so
// that the fuzzer gets past the front door), ticks, clock steps forwards and backwards, and
// console commands. After every step the server must still hold together:
//  - at most max_players players, with distinct non-zero ids and session ids and clean names;
//  - distinct non-zero vehicle ids that no traffic entity shares, at most 8 cars per owner;
//  - every datagram it sends fits the limits, decodes, is of a kind the server sends, and goes
//    to the sender or to a player (never to a third address);
//  - after a tick, no car is driven or simulated by someone who is gone;
//  - the console lines carry no control characters (names and addresses come from outside).
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_map>

#include <halvard/proto/ext.hpp>
#include <halvard/proto/packet.hpp>
#include <halvard/proto/traffic.hpp>
#include <halvard/proto/v1.hpp>

#include "fuzz_common.hpp"
#include "session/server.hpp"

namespace halvard {
namespace {

using std::chrono::milliseconds;

const std::array<SockAddr, 9> addresses = {
    SockAddr{IpAddr::v4_of(127, 0, 0, 1), 40001, 0},
    SockAddr{IpAddr::v4_of(127, 0, 0, 1), 40002, 0},
    SockAddr{IpAddr::v4_of(127, 0, 0, 1), 40003, 0},
    SockAddr{IpAddr::v4_of(127, 0, 0, 1), 40004, 0},
    SockAddr{IpAddr::v4_of(127, 0, 0, 2), 40001, 0},
    SockAddr{IpAddr::v4_of(127, 0, 0, 3), 50000, 0},
    SockAddr{IpAddr::v6_loopback(), 40001, 0},
    SockAddr{IpAddr::v6_loopback(), 40002, 0},
    SockAddr{IpAddr::v4_of(127, 0, 2, 5), 2000, 0},  // a bridge peer's made-up address
};

// Kinds the server sends to trainers.
constexpr std::array<std::uint8_t, 10> server_kinds = {5, 6, 7, 8, 10, 11, 12, 14, 15, 16};

struct Harness {
    Server server;
    Instant now;
    // The session each address was last welcomed with.
    std::unordered_map<SockAddr, std::uint32_t, SockAddrHash> sessions;
    std::vector<std::uint16_t> seen_vehicles;

    Harness(Config c, Instant t0) : server(std::move(c), t0), now(t0) {}

    std::set<SockAddr> player_addresses() const {
        std::set<SockAddr> out;
        for (const Player& p : server.players) {
            out.insert(p.addr);
        }
        return out;
    }

    // The checks on what one entry point sent. `allowed` are the addresses it may send to.
    void check_batch(const Batch& batch, const std::set<SockAddr>& allowed) {
        for (const auto& [to, bytes] : batch) {
            FUZZ_CHECK(allowed.contains(to));
            FUZZ_CHECK(bytes.size() >= header_size && bytes.size() <= max_datagram);
            const DecodeResult d = Packet::decode(bytes);
            if (!d) {
                // Only the farewell to an old trainer is in the old format.
                const auto old = v1::CoopPacket::decode(bytes);
                FUZZ_CHECK(old && old->kind == v1::kind_bye && !old->is_join());
                continue;
            }
            const std::uint8_t kind = d.packet().kind();
            FUZZ_CHECK(std::find(server_kinds.begin(), server_kinds.end(), kind) !=
                       server_kinds.end());
            if (const auto* w = d.packet().get<Welcome>()) {
                FUZZ_CHECK(w->session != 0 && w->player != 0);
                sessions[to] = w->session;
            }
            if (const auto* id = d.packet().get<VehicleId>()) {
                seen_vehicles.push_back(id->vehicle);
            }
        }
    }

    void check_state() {
        const Server& s = server;
        FUZZ_CHECK(s.players.size() <= s.settings.max_players);
        std::set<std::uint16_t> ids;
        std::set<std::uint32_t> sessions_in_use;
        for (const Player& p : s.players) {
            FUZZ_CHECK(p.id != 0 && ids.insert(p.id).second);
            FUZZ_CHECK(p.session != 0 && sessions_in_use.insert(p.session).second);
            FUZZ_CHECK(!p.name.empty() && p.name.size() <= 12);
            for (const char c : p.name) {
                FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
            }
        }
        std::set<std::uint16_t> sids;
        for (const TrafficEnt& e : s.traffic.ents) {
            FUZZ_CHECK(e.sid != 0 && sids.insert(e.sid).second);
        }
        for (const DormantEnt& e : s.traffic.dormant) {
            FUZZ_CHECK(e.sid != 0 && sids.insert(e.sid).second);
        }
        std::set<std::uint16_t> vehicle_ids;
        std::unordered_map<std::uint16_t, std::size_t> owned;
        for (const Vehicle& v : s.vehicles) {
            FUZZ_CHECK(v.id != 0 && vehicle_ids.insert(v.id).second);
            FUZZ_CHECK(!sids.contains(v.id));
            if (v.owner != 0) {
                FUZZ_CHECK(++owned[v.owner] <= max_owned_vehicles);
            }
        }
        for (const std::string& line : s.log_lines) {
            for (const char c : line) {
                const auto u = static_cast<unsigned char>(c);
                FUZZ_CHECK(u >= 0x20 && u != 0x7F);
            }
        }
        server.log_lines.clear();
    }

    void after_tick() {
        for (const Vehicle& v : server.vehicles) {
            FUZZ_CHECK(v.driver == 0 || server.player_by_id(v.driver));
            FUZZ_CHECK(v.controller == 0 || server.player_by_id(v.controller));
        }
        for (const Player& p : server.players) {
            for (const ext::Record r : ext::records(p.ext)) {
                FUZZ_CHECK(r.type == 1 || r.type == 4 || r.type == 9);
            }
        }
    }

    void datagram(const SockAddr& from, ByteView bytes) {
        std::set<SockAddr> allowed = player_addresses();
        allowed.insert(from);
        const Batch out = server.on_datagram(from, bytes, now);
        check_batch(out, allowed);
        check_state();
    }

    void tick() {
        const std::set<SockAddr> allowed = player_addresses();
        const Batch out = server.tick(now);
        check_batch(out, allowed);
        check_state();
        after_tick();
    }

    void command(std::string_view line) {
        const std::set<SockAddr> allowed = player_addresses();
        const CommandOutcome out = server.command(line, now);
        check_batch(out.batch, allowed);
        for (const auto& [to, bytes] : out.batch) {
            const DecodeResult d = Packet::decode(bytes);
            FUZZ_CHECK(d && d.packet().get<Bye>());
        }
        if (out.stop) {
            FUZZ_CHECK(server.players.empty());
        }
        check_state();
    }

    // The session of the n-th welcomed address, or an arbitrary value.
    std::pair<SockAddr, std::uint32_t> who(std::uint8_t pick, fuzz::Input& in) {
        if (pick >= 0xF0 || sessions.empty()) {
            return {addresses[pick % addresses.size()], in.u32()};
        }
        auto it = sessions.begin();
        std::advance(it, pick % sessions.size());
        return *it;
    }
};

// A short block of extension records, often carrying the traffic capabilities or a take-over.
Bytes tail(fuzz::Input& in) {
    const std::uint8_t mode = in.u8();
    Bytes out;
    if (mode & 1) {
        const Bytes caps = traffic::Caps{true, (mode & 2) != 0, (mode & 4) != 0}.record();
        out.insert(out.end(), caps.begin(), caps.end());
    }
    if (mode & 8) {
        const Bytes take = traffic::TakeOver{(mode & 16) != 0, in.u16()}.record();
        out.insert(out.end(), take.begin(), take.end());
    }
    if (mode & 32) {
        const auto raw = in.short_bytes();
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

// Positions on a coarse grid around the origin, so that players meet, group and see cars.
Vec3 place(fuzz::Input& in) {
    return {static_cast<float>(static_cast<std::int8_t>(in.u8())) * 4.0f,
            static_cast<float>(static_cast<std::int8_t>(in.u8())) * 4.0f, 10.0f};
}

std::uint16_t some_vehicle(Harness& h, fuzz::Input& in) {
    const std::uint8_t pick = in.u8();
    if (pick < 0x80 && !h.server.vehicles.empty()) {
        return h.server.vehicles[pick % h.server.vehicles.size()].id;
    }
    if (pick < 0xC0 && !h.seen_vehicles.empty()) {
        return h.seen_vehicles[pick % h.seen_vehicles.size()];
    }
    return pick < 0xE0 ? 0 : in.u16();
}

TrafficCar traffic_car(fuzz::Input& in) {
    TrafficCar c;
    c.id = in.u8();
    c.ident[0] = in.u8();
    c.pos = place(in);
    c.flags = in.u8();
    c.kind = in.u8();
    if (c.flags & TrafficCar::flag_has_look) {
        TrafficLook l;
        l.head = {in.u8(), 1};
        c.look = l;
    }
    return c;
}

void run(fuzz::Input& in) {
    const std::uint8_t cfg = in.u8();
    Config c;
    c.tunnel = false;
    c.upnp = false;
    c.max_players = static_cast<std::uint8_t>(1 + cfg % 8);
    c.world = static_cast<WorldMode::Value>((cfg >> 3) % 3);
    c.player_updates = (cfg & 0x20) == 0;
    c.life_events = (cfg & 0x40) == 0;
    const Instant t0 = Instant{} + std::chrono::hours(24);
    Harness h(c, t0);

    // Three trainers join the way the game does.
    for (std::size_t i = 0; i < 3; ++i) {
        Hello hello{static_cast<std::uint32_t>(0x100 + i), "Driver " + std::to_string(i), 3};
        h.datagram(addresses[i], Packet(hello).encode());
    }

    for (int step = 0; step < 400 && !in.empty(); ++step) {
        const std::uint8_t op = in.u8();
        switch (op % 12) {
            case 0:
                h.now += milliseconds(10 * in.u8());
                break;
            case 1:
                h.now += milliseconds(in.u16());
                break;
            case 2:
                // The clock steps back a little; nothing may look old because of it.
                h.now -= milliseconds(in.u8());
                break;
            case 3:
                h.tick();
                break;
            case 4: {
                const SockAddr& from = addresses[in.u8() % addresses.size()];
                h.datagram(from, in.bytes(in.u16() % 1300));
                break;
            }
            case 5: {
                // A datagram of a session-bearing kind with a real session and a fuzzed body.
                static constexpr std::uint8_t kinds[] = {2, 3, 4, 9, 12, 13, 16};
                const auto [from, session] = h.who(in.u8(), in);
                W w;
                w.header(kinds[in.u8() % std::size(kinds)]);
                w.u32(session);
                w.raw(in.bytes(in.u16() % 1200));
                h.datagram(from, w.bytes());
                break;
            }
            case 6: {
                auto [from, session] = h.who(in.u8(), in);
                if (in.u8() == 0xFF) {
                    from = addresses[in.u8() % addresses.size()];
                }
                State s;
                s.session = session;
                s.seq = in.u16();
                s.hour = in.u8();
                s.minute = in.u8();
                s.weather = in.u8() < 0x80 ? in.u8() : 0x80000000u;
                s.state.pos = place(in);
                s.state.ident = in.u8();
                const std::uint8_t seat = in.u8();
                if (seat < 0x80) {
                    s.state.flags = PlayerState::flag_in_vehicle;
                    s.state.vehicle = some_vehicle(h, in);
                    s.state.seat = seat % 3;
                }
                s.ext = tail(in);
                h.datagram(from, Packet(s).encode());
                break;
            }
            case 7: {
                const auto [from, session] = h.who(in.u8(), in);
                VehicleUpdate v;
                v.session = session;
                v.seq = in.u16();
                v.vehicle = some_vehicle(h, in);
                v.handle = in.u8() % 12;
                v.state.ident = in.u8() % 4;
                v.state.pos = place(in);
                v.ext = tail(in);
                h.datagram(from, Packet(v).encode());
                break;
            }
            case 8: {
                const SockAddr& from = addresses[in.u8() % addresses.size()];
                Hello hello;
                hello.token = in.u8();
                const auto name = in.short_bytes();
                hello.name.assign(name.begin(), name.end());
                hello.flags = in.u8();
                h.datagram(from, Packet(hello).encode());
                break;
            }
            case 9: {
                static constexpr std::string_view words[] = {
                    "players",   "cars",   "traffic", "kick ", "ban ",
                    "unban all", "lead ",  "world ",  "time ", "timespeed ",
                    "weather ",  "status", "stop",    "help",  "who "};
                std::string line(words[in.u8() % std::size(words)]);
                line += in.text(in.u8() % 16);
                h.command(line);
                break;
            }
            case 10: {
                // A traffic report or dispatch report of real records.
                const auto [from, session] = h.who(in.u8(), in);
                TrafficReport r;
                r.session = session;
                r.set_id = in.u16();
                const std::uint8_t mode = in.u8();
                r.mode = static_cast<TrafficMode>(mode % 3);
                if (r.mode == TrafficMode::Part) {
                    r.parts = static_cast<std::uint8_t>(1 + in.u8() % 3);
                    r.part = static_cast<std::uint8_t>(in.u8() % r.parts);
                }
                const std::size_t n = in.u8() % 20;
                for (std::size_t i = 0; i < n; ++i) {
                    r.cars.push_back(traffic_car(in));
                }
                if (mode & 4) {
                    r.peds.emplace();
                    const std::size_t m = in.u8() % 10;
                    for (std::size_t i = 0; i < m; ++i) {
                        TrafficPed p;
                        p.id = in.u8();
                        p.pos = place(in);
                        r.peds->push_back(p);
                    }
                }
                const Bytes bytes =
                    (mode & 8) ? Packet(DispatchReport{r}).encode() : Packet(r).encode();
                h.datagram(from, bytes);
                break;
            }
            case 11: {
                const auto [from, session] = h.who(in.u8(), in);
                TrafficHits hits;
                hits.session = session;
                const std::size_t n = 1 + in.u8() % 4;
                for (std::size_t i = 0; i < n; ++i) {
                    hits.hits.push_back(TrafficHit{in.u16(), in.u16(), 0, {}, (in.u8() & 1) != 0});
                }
                h.datagram(from, Packet(hits).encode());
                break;
            }
        }
    }
    // The end of a run: one more tick, then the stop, which says goodbye to everyone left.
    h.tick();
    const std::set<SockAddr> allowed = h.player_addresses();
    const std::size_t left = h.server.players.size();
    const Batch byes = h.server.stop_all(h.now);
    h.check_batch(byes, allowed);
    FUZZ_CHECK(byes.size() == left && h.server.players.empty());
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using halvard::fuzz::Seed;
    return {
        // States for the three players near each other, a tick, cars, more ticks.
        Seed{0x00, 6, 0, 1, 0,    12, 30, 0, 1, 2, 7,    0xFF, 1,  //
             6,    1, 2, 0, 12,   30, 0,  2, 2, 7, 0xFF, 1,        //
             6,    2, 3, 0, 12,   30, 0,  3, 3, 7, 0xFF, 1,        //
             3,    0, 5,                                           //
             7,    0, 1, 0, 0xE0, 1,  1,  3, 3, 0, 3,    0,    5,  //
             7,    1, 1, 0, 0xE0, 2,  2,  4, 4, 0, 3,    0,    5, 3},
        // Traffic owners and followers: capabilities in the states, reports, ticks, hits.
        Seed{0x00, 6, 0, 1, 0,    12,   30, 0,  1, 1, 7,    0xFF, 7,  //
             6,    1, 2, 0, 12,   30,   0,  2,  2, 7, 0xFF, 7,        //
             10,   0, 1, 0, 0x04, 5,    1,  1,  1, 1, 0,    3,    2, 2, 2, 2, 0,
             3,    3, 3, 3, 3,    0x80, 3,  0,  3, 2, 9,    9,    9, 9, 9, 9,  //
             3,    0, 5, 3, 0,    10,   3,  11, 1, 1, 1,    0,    5, 0, 1, 3},
        // Commands among joins: kick, ban, a rejoin, a Hello flood, a silence that times out.
        Seed{0x07, 9,   3,   1,   '1',  9,    4, 1, 'D', 8,   1,    9,    4,
             'N',  'e', 'w', '!', 3,    8,    4, 4, 3,   'A', 'B',  'C',  0,
             9,    5,   0,   1,   0xFF, 0x2F, 3, 0, 200, 1,   0x30, 0x75, 3},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvard::fuzz::Input in(data, size);
    halvard::run(in);
    return 0;
}
