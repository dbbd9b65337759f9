// A fake trainer for driving a `Server` through its entry points the way the game side does,
// and helpers that decode what the server sends back with the protocol library.
//
// Time is made by hand: `at(1.5)` is one and a half seconds after a fixed origin. Addresses are
// only values here (nothing is sent anywhere); they are loopback addresses all the same.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/snapshot.hpp>
#include <halvard/proto/state.hpp>

#include "session/server.hpp"
#include "welcome_answer.hpp"

namespace halvard::testing {

// The origin of test time; `Server`s in tests are usually created at `at(0)`.
inline Instant origin() {
    return Instant{} + std::chrono::hours(24);
}
inline Instant at(double seconds) {
    return origin() +
           std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}
inline Instant at_ms(std::int64_t ms) {
    return origin() + std::chrono::milliseconds(ms);
}

inline SockAddr loop_addr(std::uint8_t host, std::uint16_t port = 40000) {
    return SockAddr{IpAddr::v4_of(127, 0, 0, host), port, 0};
}

// Settings for tests: the defaults, without the tunnel and router setup.
inline Config test_config() {
    Config settings;
    settings.tunnel = false;
    settings.upnp = false;
    return settings;
}

inline PlayerState on_foot(Vec3 pos) {
    PlayerState state;
    state.pos = pos;
    state.ident = 0x1234;
    return state;
}

inline PlayerState in_car(Vec3 pos, std::uint16_t vehicle, std::uint8_t seat) {
    PlayerState state = on_foot(pos);
    state.flags = PlayerState::flag_in_vehicle;
    state.vehicle = vehicle;
    state.seat = seat;
    return state;
}

inline VehicleState car_state(std::uint64_t ident, Vec3 pos) {
    VehicleState state;
    state.ident = ident;
    state.pos = pos;
    return state;
}

// One extension record.
inline Bytes record(std::uint8_t type, Bytes data = {}) {
    Bytes bytes(2 + data.size());
    bytes[0] = type;
    bytes[1] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 2);
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// ---- reading what the server sent ----

inline Packet decode_ok(const Bytes& datagram) {
    DecodeResult decoded = Packet::decode(datagram);
    if (!decoded) {
        return Packet{};  // an empty Hello: never what a test expects from the server
    }
    return std::move(decoded).packet();
}

// The datagrams of `batch` addressed to `to`, in order.
inline std::vector<Bytes> datagrams_to(const Batch& batch, const SockAddr& to) {
    std::vector<Bytes> out;
    for (const auto& [addr, bytes] : batch) {
        if (addr == to) {
            out.push_back(bytes);
        }
    }
    return out;
}

// The decoded messages of type T in `batch` addressed to `to`, in order.
template <class T>
std::vector<T> sent_to(const Batch& batch, const SockAddr& to) {
    std::vector<T> out;
    for (const Bytes& datagram : datagrams_to(batch, to)) {
        Packet packet = decode_ok(datagram);
        if (const T* body = packet.get<T>()) {
            out.push_back(*body);
        }
    }
    return out;
}

// The kinds of every datagram of `batch`, in order, with their destinations.
inline std::vector<std::pair<SockAddr, std::uint8_t>> kinds(const Batch& batch) {
    std::vector<std::pair<SockAddr, std::uint8_t>> out;
    for (const auto& [addr, bytes] : batch) {
        out.emplace_back(addr, bytes.size() > 5 ? bytes[5] : std::uint8_t{0});
    }
    return out;
}

// The one snapshot sent to `to` in a tick's batch, with the entries of all its parts joined;
// none when the batch holds no snapshot for `to`.
inline std::optional<Snapshot> snapshot_to(const Batch& batch, const SockAddr& to) {
    std::optional<Snapshot> whole;
    for (const Snapshot& part : sent_to<Snapshot>(batch, to)) {
        if (!whole) {
            whole = part;
            continue;
        }
        whole->players.insert(whole->players.end(), part.players.begin(), part.players.end());
        whole->vehicles.insert(whole->vehicles.end(), part.vehicles.begin(), part.vehicles.end());
    }
    return whole;
}

inline std::vector<std::uint16_t> player_ids(const Snapshot& snap) {
    std::vector<std::uint16_t> ids;
    for (const PlayerEntry& entry : snap.players) {
        ids.push_back(entry.id);
    }
    return ids;
}

inline std::vector<std::uint16_t> vehicle_ids(const Snapshot& snap) {
    std::vector<std::uint16_t> ids;
    for (const VehicleEntry& entry : snap.vehicles) {
        ids.push_back(entry.id);
    }
    return ids;
}

// ---- the fake trainer ----

struct Trainer {
    SockAddr addr;
    std::string name;
    std::uint32_t token = 0;
    std::uint8_t flags = Hello::flag_player_updates | Hello::flag_life_events;
    // Learnt from the Welcome.
    std::uint32_t session = 0;
    std::uint16_t id = 0;
    // Next State sequence number, and the next one per vehicle handle.
    std::uint16_t seq = 1;
    std::map<std::uint16_t, std::uint16_t> vehicle_seq;
    // The server's id for each of this trainer's handles, from VehicleId answers.
    std::map<std::uint16_t, std::uint16_t> vehicle_ids;
    // The time and weather this trainer reports with every State.
    std::uint8_t hour = 12;
    std::uint8_t minute = 0;
    std::uint32_t weather = 0xFFFFFFFF;

    Trainer(SockAddr a, std::string n, std::uint32_t t = 0)
        : addr(a), name(std::move(n)), token(t != 0 ? t : 0x1000u + a.ip.bytes[3] * 7u + a.port) {}

    Bytes hello() const { return Packet(Hello{token, name, flags}).encode(); }
    Bytes leave() const { return Packet(Leave{session}).encode(); }

    // A State with the next sequence number.
    Bytes state(const PlayerState& player_state, Bytes ext = {}) {
        State msg;
        msg.session = session;
        msg.seq = seq++;
        msg.hour = hour;
        msg.minute = minute;
        msg.weather = weather;
        msg.state = player_state;
        msg.ext = std::move(ext);
        return Packet(std::move(msg)).encode();
    }
    Bytes state_seq(std::uint16_t s, const PlayerState& st, Bytes ext = {}) {
        seq = s;
        return state(st, std::move(ext));
    }

    // A VehicleUpdate for the car with `handle`, with the server id learnt so far (or
    // `vehicle` when given) and the handle's next sequence number.
    Bytes vehicle(std::uint16_t handle, const VehicleState& car, Bytes ext = {},
                  std::optional<std::uint16_t> vehicle = std::nullopt) {
        VehicleUpdate msg;
        msg.session = session;
        auto& next = vehicle_seq.try_emplace(handle, std::uint16_t{1}).first->second;
        msg.seq = next++;
        const auto known = vehicle_ids.find(handle);
        msg.vehicle = vehicle ? *vehicle : (known != vehicle_ids.end() ? known->second : 0);
        msg.handle = handle;
        msg.state = car;
        msg.ext = std::move(ext);
        return Packet(std::move(msg)).encode();
    }

    Bytes life_events(std::vector<LifeEvent> events) const {
        LifeEvents msg;
        msg.session = session;
        msg.events = std::move(events);
        return Packet(std::move(msg)).encode();
    }

    Bytes traffic_report(TrafficReport r) const {
        r.session = session;
        return Packet(std::move(r)).encode();
    }
    Bytes dispatch_report(TrafficReport r) const {
        r.session = session;
        return Packet(DispatchReport{std::move(r)}).encode();
    }
    Bytes hits(std::vector<TrafficHit> list) const {
        return Packet(TrafficHits{session, std::move(list)}).encode();
    }

    // Sends `bytes` from this trainer and learns from the answers to it (Welcome, VehicleId).
    Batch send(Server& server, const Bytes& bytes, Instant now) {
        Batch out = server.on_datagram(addr, bytes, now);
        learn(out);
        return out;
    }

    void learn(const Batch& batch) {
        for (const Welcome& welcome : sent_to<Welcome>(batch, addr)) {
            if (welcome.token != token) {
                continue;
            }
            session = welcome.session;
            id = welcome.player;
        }
        for (const VehicleId& answer : sent_to<VehicleId>(batch, addr)) {
            vehicle_ids[answer.handle] = answer.vehicle;
        }
    }

    // Says Hello; true when a Welcome came back. The server serves the join only once the
    // trainer has answered from its address with the session (`prove`).
    bool say_hello(Server& server, Instant now) {
        const Batch out = send(server, hello(), now);
        return !sent_to<Welcome>(out, addr).empty();
    }

    // Answers the Welcome without changing anything else (`welcome_answer`).
    Batch prove(Server& server, Instant now) { return send(server, welcome_answer(session), now); }

    // Says Hello and answers the Welcome: a playing trainer without a State yet. True when the
    // server took it as a player.
    bool join(Server& server, Instant now) {
        if (!say_hello(server, now)) {
            return false;
        }
        prove(server, now);
        return std::any_of(server.players.begin(), server.players.end(),
                           [&](const Player& player) { return player.session == session; });
    }
};

}  // namespace halvard::testing
