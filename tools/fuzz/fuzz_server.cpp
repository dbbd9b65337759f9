// The session server as the network drives it: a server with three joined players gets a fuzzed
// sequence of datagrams (raw ones, and well-formed ones with the players' real session ids so
// that the fuzzer gets past the front door), ticks, clock steps forwards and backwards, and
// console commands. After every step the server must still hold together:
//  - at most max_players players, with distinct non-zero ids and session ids and clean names;
//    joins waiting for their answer, one per address, whose ids and sessions are nobody else's;
//    a new join that needs a seat of its own finds it within max_players;
//  - distinct non-zero vehicle ids that no traffic entity shares, at most 8 cars per owner;
//  - every datagram it sends fits the limits, decodes, is of a kind the server sends, and goes
//    to the sender or to a player (never to a third address);
//  - after a tick, no car is driven or simulated by someone who is gone;
//  - the console lines carry no control characters (names and addresses come from outside).
#include <algorithm>
#include <array>
#include <optional>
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

    Harness(Config settings, Instant start) : server(std::move(settings), start), now(start) {}

    std::set<SockAddr> player_addresses() const {
        std::set<SockAddr> out;
        for (const Player& player : server.players) {
            out.insert(player.addr);
        }
        return out;
    }

    // The checks on what one entry point sent. `allowed` are the addresses it may send to.
    void check_batch(const Batch& batch, const std::set<SockAddr>& allowed) {
        for (const auto& [to, bytes] : batch) {
            FUZZ_CHECK(allowed.contains(to));
            FUZZ_CHECK(bytes.size() >= header_size && bytes.size() <= max_datagram);
            const DecodeResult decoded = Packet::decode(bytes);
            if (!decoded) {
                // Only the farewell to an old trainer is in the old format.
                const auto old = v1::CoopPacket::decode(bytes);
                FUZZ_CHECK(old && old->kind == v1::kind_bye && !old->is_join());
                continue;
            }
            const std::uint8_t kind = decoded.packet().kind();
            FUZZ_CHECK(std::find(server_kinds.begin(), server_kinds.end(), kind) !=
                       server_kinds.end());
            if (const auto* welcome = decoded.packet().get<Welcome>()) {
                FUZZ_CHECK(welcome->session != 0 && welcome->player != 0);
                sessions[to] = welcome->session;
            }
            if (const auto* id = decoded.packet().get<VehicleId>()) {
                seen_vehicles.push_back(id->vehicle);
            }
        }
    }

    void check_state() {
        check_players();
        check_vehicles_and_traffic();
        for (const std::string& line : server.log_lines) {
            for (const char c : line) {
                const auto u = static_cast<unsigned char>(c);
                FUZZ_CHECK(u >= 0x20 && u != 0x7F);
            }
        }
        server.log_lines.clear();
    }

    void check_players() const {
        FUZZ_CHECK(server.players.size() <= server.settings.max_players);
        std::set<std::uint16_t> ids;
        std::set<std::uint32_t> sessions_in_use;
        for (const Player& player : server.players) {
            FUZZ_CHECK(player.id != 0 && ids.insert(player.id).second);
            FUZZ_CHECK(player.session != 0 && sessions_in_use.insert(player.session).second);
            FUZZ_CHECK(!player.name.empty() && player.name.size() <= 12);
            for (const char c : player.name) {
                FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
            }
        }
        // Joins that wait for their answer hold their ids and sessions, one per address.
        std::set<SockAddr> join_addresses;
        for (const Player& join : server.joining) {
            FUZZ_CHECK(join.id != 0 && ids.insert(join.id).second);
            FUZZ_CHECK(join.session != 0 && sessions_in_use.insert(join.session).second);
            FUZZ_CHECK(join_addresses.insert(join.addr).second);
        }
    }

    // The seats that players and joins hold: a join holds one unless it is at a player's
    // address, whose place it would take. A player that moves to another address leaves the
    // join at its old one holding a seat after all, so they may then be more than
    // `max_players` until a Hello needs one or the join is forgotten.
    std::size_t seats() const {
        const std::set<SockAddr> at_players = player_addresses();
        std::size_t seats = server.players.size();
        for (const Player& join : server.joining) {
            seats += at_players.contains(join.addr) ? 0 : 1;
        }
        return seats;
    }

    // The session of the join waiting at `from`, if one is.
    std::optional<std::uint32_t> join_at(const SockAddr& from) const {
        for (const Player& join : server.joining) {
            if (join.addr == from) {
                return join.session;
            }
        }
        return std::nullopt;
    }

    void check_vehicles_and_traffic() const {
        std::set<std::uint16_t> sids;
        for (const TrafficEnt& ent : server.traffic.ents) {
            FUZZ_CHECK(ent.sid != 0 && sids.insert(ent.sid).second);
        }
        for (const DormantEnt& ent : server.traffic.dormant) {
            FUZZ_CHECK(ent.sid != 0 && sids.insert(ent.sid).second);
        }
        std::set<std::uint16_t> vehicle_ids;
        std::unordered_map<std::uint16_t, std::size_t> owned;
        for (const Vehicle& car : server.vehicles) {
            FUZZ_CHECK(car.id != 0 && vehicle_ids.insert(car.id).second);
            FUZZ_CHECK(!sids.contains(car.id));
            if (car.owner != 0) {
                FUZZ_CHECK(++owned[car.owner] <= max_owned_vehicles);
            }
        }
    }

    void after_tick() {
        for (const Vehicle& car : server.vehicles) {
            FUZZ_CHECK(car.driver == 0 || server.player_by_id(car.driver));
            FUZZ_CHECK(car.controller == 0 || server.player_by_id(car.controller));
        }
        const auto& persistent = persistent_player_record_types;
        for (const Player& player : server.players) {
            for (const ext::Record record : ext::records(player.ext)) {
                FUZZ_CHECK(std::find(persistent.begin(), persistent.end(), record.type) !=
                           persistent.end());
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
            const DecodeResult decoded = Packet::decode(bytes);
            FUZZ_CHECK(decoded && decoded.packet().get<Bye>());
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

std::uint16_t some_vehicle(Harness& harness, fuzz::Input& in) {
    const std::uint8_t pick = in.u8();
    if (pick < 0x80 && !harness.server.vehicles.empty()) {
        return harness.server.vehicles[pick % harness.server.vehicles.size()].id;
    }
    if (pick < 0xC0 && !harness.seen_vehicles.empty()) {
        return harness.seen_vehicles[pick % harness.seen_vehicles.size()];
    }
    return pick < 0xE0 ? 0 : in.u16();
}

TrafficCar traffic_car(fuzz::Input& in) {
    TrafficCar car;
    car.id = in.u8();
    car.ident[0] = in.u8();
    car.pos = place(in);
    car.flags = in.u8();
    car.kind = in.u8();
    if (car.flags & TrafficCar::flag_has_look) {
        TrafficLook look;
        look.head = {in.u8(), 1};
        car.look = look;
    }
    return car;
}

// A datagram of a session-bearing kind with a real session and a fuzzed body.
void send_raw_with_session(Harness& harness, fuzz::Input& in) {
    static constexpr std::uint8_t kinds[] = {2, 3, 4, 9, 12, 13, 16};
    const auto [from, session] = harness.who(in.u8(), in);
    W datagram;
    datagram.header(kinds[in.u8() % std::size(kinds)]);
    datagram.u32(session);
    datagram.raw(in.bytes(in.u16() % 1200));
    harness.datagram(from, datagram.bytes());
}

void send_state(Harness& harness, fuzz::Input& in) {
    auto [from, session] = harness.who(in.u8(), in);
    if (in.u8() == 0xFF) {
        from = addresses[in.u8() % addresses.size()];
    }
    State msg;
    msg.session = session;
    msg.seq = in.u16();
    msg.hour = in.u8();
    msg.minute = in.u8();
    msg.weather = in.u8() < 0x80 ? in.u8() : 0x80000000u;
    msg.state.pos = place(in);
    msg.state.ident = in.u8();
    const std::uint8_t seat = in.u8();
    if (seat < 0x80) {
        msg.state.flags = PlayerState::flag_in_vehicle;
        msg.state.vehicle = some_vehicle(harness, in);
        msg.state.seat = seat % 3;
    }
    msg.ext = tail(in);
    harness.datagram(from, Packet(msg).encode());
}

void send_vehicle_update(Harness& harness, fuzz::Input& in) {
    const auto [from, session] = harness.who(in.u8(), in);
    VehicleUpdate msg;
    msg.session = session;
    msg.seq = in.u16();
    msg.vehicle = some_vehicle(harness, in);
    msg.handle = in.u8() % 12;
    msg.state.ident = in.u8() % 4;
    msg.state.pos = place(in);
    msg.ext = tail(in);
    harness.datagram(from, Packet(msg).encode());
}

void send_hello(Harness& harness, fuzz::Input& in) {
    const SockAddr& from = addresses[in.u8() % addresses.size()];
    Hello hello;
    hello.token = in.u8();
    const auto name = in.short_bytes();
    hello.name.assign(name.begin(), name.end());
    hello.flags = in.u8();
    const std::optional<std::uint32_t> waiting = harness.join_at(from);
    harness.datagram(from, Packet(hello).encode());
    // A new join that needs a seat of its own gets one within `max_players`.
    const std::optional<std::uint32_t> started = harness.join_at(from);
    if (started && started != waiting && !harness.player_addresses().contains(from)) {
        FUZZ_CHECK(harness.seats() <= harness.server.settings.max_players);
    }
}

void type_command(Harness& harness, fuzz::Input& in) {
    static constexpr std::string_view words[] = {
        "players", "cars",       "traffic",  "kick ",  "ban ", "unban all", "lead ", "world ",
        "time ",   "timespeed ", "weather ", "status", "stop", "help",      "who "};
    std::string line(words[in.u8() % std::size(words)]);
    line += in.text(in.u8() % 16);
    harness.command(line);
}

// A traffic report or dispatch report of real records.
void send_traffic_report(Harness& harness, fuzz::Input& in) {
    const auto [from, session] = harness.who(in.u8(), in);
    TrafficReport report;
    report.session = session;
    report.set_id = in.u16();
    const std::uint8_t mode = in.u8();
    report.mode = static_cast<TrafficMode>(mode % 3);
    if (report.mode == TrafficMode::Part) {
        report.parts = static_cast<std::uint8_t>(1 + in.u8() % 3);
        report.part = static_cast<std::uint8_t>(in.u8() % report.parts);
    }
    const std::size_t cars = in.u8() % 20;
    for (std::size_t i = 0; i < cars; ++i) {
        report.cars.push_back(traffic_car(in));
    }
    if (mode & 4) {
        report.peds.emplace();
        const std::size_t peds = in.u8() % 10;
        for (std::size_t i = 0; i < peds; ++i) {
            TrafficPed ped;
            ped.id = in.u8();
            ped.pos = place(in);
            report.peds->push_back(ped);
        }
    }
    const Bytes bytes =
        (mode & 8) ? Packet(DispatchReport{report}).encode() : Packet(report).encode();
    harness.datagram(from, bytes);
}

void send_hits(Harness& harness, fuzz::Input& in) {
    const auto [from, session] = harness.who(in.u8(), in);
    TrafficHits hits;
    hits.session = session;
    const std::size_t count = 1 + in.u8() % 4;
    for (std::size_t i = 0; i < count; ++i) {
        hits.hits.push_back(TrafficHit{in.u16(), in.u16(), 0, {}, (in.u8() & 1) != 0});
    }
    harness.datagram(from, Packet(hits).encode());
}

// One step of the run, chosen by `op`.
void step(Harness& harness, std::uint8_t op, fuzz::Input& in) {
    switch (op % 12) {
        case 0:
            harness.now += milliseconds(10 * in.u8());
            break;
        case 1:
            harness.now += milliseconds(in.u16());
            break;
        case 2:
            // The clock steps back a little; nothing may look old because of it.
            harness.now -= milliseconds(in.u8());
            break;
        case 3:
            harness.tick();
            break;
        case 4: {
            const SockAddr& from = addresses[in.u8() % addresses.size()];
            harness.datagram(from, in.bytes(in.u16() % 1300));
            break;
        }
        case 5:
            send_raw_with_session(harness, in);
            break;
        case 6:
            send_state(harness, in);
            break;
        case 7:
            send_vehicle_update(harness, in);
            break;
        case 8:
            send_hello(harness, in);
            break;
        case 9:
            type_command(harness, in);
            break;
        case 10:
            send_traffic_report(harness, in);
            break;
        case 11:
            send_hits(harness, in);
            break;
    }
}

void run(fuzz::Input& in) {
    const std::uint8_t shape = in.u8();
    Config settings;
    settings.tunnel = false;
    settings.upnp = false;
    settings.max_players = static_cast<std::uint8_t>(1 + shape % 8);
    settings.world = static_cast<WorldMode::Value>((shape >> 3) % 3);
    settings.player_updates = (shape & 0x20) == 0;
    settings.life_events = (shape & 0x40) == 0;
    const Instant start = Instant{} + std::chrono::hours(24);
    Harness harness(settings, start);

    // Three trainers say Hello the way the game does; what they send next makes them players.
    for (std::size_t i = 0; i < 3; ++i) {
        Hello hello{static_cast<std::uint32_t>(0x100 + i), "Driver " + std::to_string(i), 3};
        harness.datagram(addresses[i], Packet(hello).encode());
    }
    for (int count = 0; count < 400 && !in.empty(); ++count) {
        step(harness, in.u8(), in);
    }
    // The end of a run: one more tick, then the stop, which says goodbye to everyone left.
    harness.tick();
    const std::set<SockAddr> allowed = harness.player_addresses();
    const std::size_t left = harness.server.players.size();
    const Batch byes = harness.server.stop_all(harness.now);
    harness.check_batch(byes, allowed);
    FUZZ_CHECK(byes.size() == left && harness.server.players.empty());
}

}  // namespace
}  // namespace halvard

namespace {

// On a server for one: the Hellos' last join plays, moves to a new address after 3.5 s, a
// Hello there starts a join to take its place, and the player moves once more, so that the join
// needs a seat after all; then a Hello from elsewhere finds the server full. Each step goes
// with every session the Hellos got (`pick`), as only one of them is the player's.
halvard::fuzz::Seed seed_of_a_move_away() {
    halvard::fuzz::Seed seed{0x00};
    const auto states = [&](std::uint8_t picks, std::optional<std::uint8_t> from) {
        for (std::uint8_t pick = 0; pick < picks; ++pick) {
            seed.insert(seed.end(), {6, pick});
            if (from) {
                seed.insert(seed.end(), {0xFF, *from});
            } else {
                seed.push_back(0);
            }
            seed.insert(seed.end(), {0, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0});
        }
    };
    const auto wait_3500_ms = [&] { seed.insert(seed.end(), {1, 0xAC, 0x0D}); };
    states(3, std::nullopt);
    wait_3500_ms();
    states(3, 3);
    seed.insert(seed.end(), {8, 3, 5, 1, 'X', 0});
    wait_3500_ms();
    states(4, 4);
    seed.insert(seed.end(), {8, 5, 7, 1, 'Y', 0, 3});
    return seed;
}

}  // namespace

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using halvard::fuzz::Seed;
    return {
        seed_of_a_move_away(),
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
