// Valid packets of every kind, shared by the codec tests and the decoder fuzzing. Float values
// are chosen to survive the traffic records' 16-bit quantisation exactly.
#pragma once

#include <string>
#include <vector>

#include "halvard/proto/packet.hpp"

namespace halvard::samples {

// The bytes of ident and aux all differ, so a swapped byte order or a shifted field changes the
// value. The codec tests write this same state into hand-built datagrams, where it takes 45 bytes.
inline PlayerState player_state() {
    PlayerState s;
    s.pos = {120.5f, -3310.25f, 42.0f};
    s.vel = {3.5f, -0.25f, 0.0f};
    s.heading = 181.5f;
    s.ident = 0x0102030405060708ULL;
    s.aux = 0xA1A2A3A4;
    s.flags = 0x0101;
    s.vehicle = 17;
    s.seat = 1;
    return s;
}

inline VehicleState vehicle_state() {
    VehicleState v;
    v.ident = 0xFEEDFACE12345678ULL;
    v.pos = {-99999.0f, 12.0f, 0.5f};
    // 0.6 and 0.8 give a rotation of length 1. Writing a vehicle state normalises its rotation, so
    // another length would not come back equal.
    v.rot = {0.0f, 0.6f, 0.0f, 0.8f};
    v.vel = {-12.0f, 999.5f, 1.0f};
    v.aux = 0x5150;
    v.aux_a = 9;
    v.aux_b = 0xEE;
    return v;
}

// Records of types 1, 4 and a transient 200.
inline Bytes ext_block() {
    // Each record is whole, the one of type 4 with no data. Writers drop a cut record, so a
    // partial one here would break the round trips.
    return {0x01, 0x02, 0xAA, 0xBB, 0x04, 0x00, 0xC8, 0x01, 0x7F};
}

// The id also shifts pos.x and fills the last ident byte, which keeps cars of one list apart.
// Ident takes the low 8 bits alone: car 300 ends in 44 and stands at x = 400.
inline TrafficCar car(std::uint16_t id, bool with_look) {
    TrafficCar c;
    c.id = id;
    c.ident = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(id)};
    c.pos = {100.0f + id, -20.0f, 3.0f};
    c.rot = {0.0f, 0.0f, 0.0f, 1.0f};
    c.vel = {1.5f, -2.0f, 0.0f};
    c.kind = 3;
    // The flag, the level and the look change together, so a car never claims a look that it
    // lacks.
    c.flags = with_look ? TrafficCar::flag_has_look : 0x01;
    c.aux = {8, 7, 6, 5, 4, 3, 2, 1};
    c.extras = {4, 0, 1, 2};
    c.level = with_look ? 2 : 0;
    if (with_look) {
        TrafficLook l;
        l.head = {0x11111111, 0x22222222};
        l.pairs = {{1, 2}, {3, 4}};
        l.mark = true;
        c.look = l;
    }
    return c;
}

// Odd and even ids cover two pairings of extra and extra_arg: ped 5 has 1 and 7, ped 6 has 0 and
// 255.
inline TrafficPed ped(std::uint16_t id) {
    TrafficPed p;
    p.id = id;
    p.ident = {9, 9, 9, 9, 9, 9, 9, static_cast<std::uint8_t>(id)};
    p.pos = {-5.0f, 60.0f + id, 1.0f};
    p.heading = -90.0f;
    p.vel = {0.5f, -1.25f};
    p.flags = 0x10;
    p.extra = static_cast<std::uint8_t>(id % 2);
    p.extra_arg = id % 2 != 0 ? 7 : 255;
    return p;
}

inline Snapshot snapshot() {
    Snapshot s;
    s.tick = 777;
    s.clock_ms = 38850;
    // Larger than the single entry below: the total is a field of its own and is not derived from
    // the list.
    s.players_total = 3;
    s.max_players = 8;
    s.world = World{0x00000004, 21, 30};
    PlayerEntry pe;
    pe.id = 2;
    pe.seq = 65535;
    // Three characters in four bytes of UTF-8, so a length counted in characters would cut the
    // name.
    pe.name = "Zo\xC3\xAB";
    pe.state = player_state();
    pe.ext = ext_block();
    s.players.push_back(pe);
    VehicleEntry ve;
    ve.id = 40;
    ve.controller = 2;
    ve.seq = 12;
    ve.state = vehicle_state();
    ve.ext = {0x05, 0x01, 0x01};
    s.vehicles.push_back(ve);
    return s;
}

inline TrafficReport report() {
    TrafficReport t;
    t.session = 0xABCD0123;
    t.set_id = 65535;
    t.mode = TrafficMode::Part;
    t.part = 1;
    t.parts = 3;
    t.cars = {car(1, false), car(2, true)};
    // The ped list is optional. Here it is present with two entries, while other samples leave it
    // absent, which is not the same as empty.
    t.peds = std::vector<TrafficPed>{ped(5), ped(6)};
    return t;
}

inline TrafficMsg traffic_msg() {
    TrafficMsg m;
    m.clock_ms = 123456;
    m.owner = 3;
    m.set_id = 9;
    m.mode = TrafficMode::Update;
    m.cars = {car(300, true)};
    return m;
}

struct Named {
    std::string name;
    Packet packet;
};

// One or more valid packets of each of the 16 kinds.
inline std::vector<Named> packets() {
    // Order matters at the front: the round-trip test takes entry 2 and reads it as a State, so a
    // new sample belongs after that one.
    std::vector<Named> out;
    out.push_back({"hello", Hello{0xC0FFEE01, "Driver", 3}});
    out.push_back({"hello without name", Hello{1, "", 0}});
    State st;
    st.session = 0x01020304;
    st.seq = 513;
    st.hour = 23;
    st.minute = 59;
    st.weather = 0x80000000;
    st.state = player_state();
    st.ext = ext_block();
    out.push_back({"state", st});
    // The packet pushed above holds its own copy, so the same State can be reused without its
    // tail.
    st.ext.clear();
    out.push_back({"state without tail", st});
    out.push_back({"leave", Leave{0xDEADBEEF}});
    VehicleUpdate vu;
    vu.session = 0x55;
    vu.seq = 1;
    vu.vehicle = 0;
    vu.handle = 0x4321;
    vu.state = vehicle_state();
    // Two whole records: type 7 with three data bytes and type 8 with none.
    vu.ext = {0x07, 0x03, 0x01, 0x10, 0x00, 0x08, 0x00};
    out.push_back({"vehicle update", vu});
    Welcome we;
    we.token = 0xC0FFEE01;
    we.session = 0x9ABCDEF0;
    we.player = 4;
    we.snapshot_hz = 20;
    we.clock_ms = 987654321;
    we.players = 2;
    we.max_players = 8;
    we.stream_radius = 1500;
    we.server_name = "Halvard Night Run";
    we.flags = 3;
    we.player_rate = 30;
    out.push_back({"welcome", we});
    out.push_back({"bye", Bye{ByeReason::TimedOut}});
    out.push_back({"snapshot", snapshot()});
    Snapshot empty;
    out.push_back({"empty snapshot", empty});
    out.push_back({"vehicle id", VehicleId{0x4321, 41}});
    out.push_back({"traffic report", report()});
    TrafficReport whole;
    whole.session = 7;
    whole.set_id = 2;
    whole.cars = {car(9, false)};
    out.push_back({"traffic report whole, no peds", whole});
    out.push_back({"traffic set", TrafficSet{traffic_msg()}});
    TrafficRole role;
    role.role = Role::Owner;
    role.owner = 4;
    role.members = {5, 6};
    role.taken = {{11, 301}};
    role.feature0 = true;
    role.feature1 = true;
    TrafficServerStats stats;
    stats.cars_cap = 64;
    stats.peds_cap = 48;
    stats.kbps = 96;
    // Above 65535 on purpose of range: sent in 16 bits it would come back as 4464.
    stats.rescued = 70000;
    stats.budget_drops = 3;
    role.stats = stats;
    out.push_back({"traffic role", role});
    TrafficHits hits;
    hits.session = 0x42;
    hits.hits = {TrafficHit{301, 500, 0, {1, 2, 3, 4, 5}, true},
                 TrafficHit{302, 20, 0, {0, 0, 0, 0, 9}, false}};
    out.push_back({"traffic hits", hits});
    DispatchReport dr{report()};
    // Leaves a report that differs from the traffic report sample in its kind and in having no ped
    // list.
    dr.report.peds.reset();
    out.push_back({"dispatch report", dr});
    out.push_back({"dispatch set", DispatchSet{traffic_msg()}});
    PlayerUpdate pu;
    pu.clock_ms = 5000;
    pu.player = 2;
    pu.seq = 99;
    pu.state = player_state();
    pu.ext = ext_block();
    out.push_back({"player update", pu});
    LifeEvents le;
    le.session = 0;
    le.player = 2;
    // Both events must survive decoding, which drops an ident of 0, event types such as 0 and 7,
    // and a coordinate of -100000. The x of -99999 lies just inside that limit.
    le.events = {LifeEvent{0x0102, 1, 0x1111, {1, 2, 3}}, LifeEvent{7, 3, 0x2222, {-99999, 0, 5}}};
    out.push_back({"life events", le});
    return out;
}

}  // namespace halvard::samples
