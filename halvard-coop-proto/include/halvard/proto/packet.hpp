// The current protocol's messages: one variant per kind, and the codec between datagrams and
// packets that both ends use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "halvard/proto/snapshot.hpp"
#include "halvard/proto/state.hpp"
#include "halvard/proto/traffic.hpp"
#include "halvard/proto/wire.hpp"

namespace halvard {

// Kind 1, trainer to server: a join request.
struct Hello {
    static constexpr std::uint8_t flag_player_updates = 1;
    static constexpr std::uint8_t flag_life_events = 2;

    std::uint32_t token = 0;  // 0 is ignored by the server
    std::string name;
    std::uint8_t flags = 0;

    bool takes_player_updates() const { return (flags & flag_player_updates) != 0; }
    bool takes_life_events() const { return (flags & flag_life_events) != 0; }
    friend bool operator==(const Hello&, const Hello&) = default;
};

// Kind 2, trainer to server: the trainer's own player.
struct State {
    std::uint32_t session = 0;
    std::uint16_t seq = 0;
    std::uint8_t hour = 0;      // at most 23 after decoding
    std::uint8_t minute = 0;    // at most 59 after decoding
    std::uint32_t weather = 0;  // top bit set: unknown
    PlayerState state;
    Bytes ext;

    bool weather_known() const { return (weather & 0x80000000u) == 0; }
    friend bool operator==(const State&, const State&) = default;
};

// Kind 3, trainer to server.
struct Leave {
    std::uint32_t session = 0;
    friend bool operator==(const Leave&, const Leave&) = default;
};

// Kind 4, trainer to server: a car the trainer simulates.
struct VehicleUpdate {
    std::uint32_t session = 0;
    std::uint16_t seq = 0;
    std::uint16_t vehicle = 0;  // 0 while the trainer does not know the server id yet
    std::uint16_t handle = 0;   // the trainer's own handle for the car
    VehicleState state;
    Bytes ext;
    friend bool operator==(const VehicleUpdate&, const VehicleUpdate&) = default;
};

// Kind 5, server to trainer: the join was accepted.
struct Welcome {
    static constexpr std::uint8_t flag_player_updates = 1;
    static constexpr std::uint8_t flag_life_events = 2;

    std::uint32_t token = 0;
    std::uint32_t session = 0;
    std::uint16_t player = 0;
    std::uint8_t snapshot_hz = 20;
    std::uint32_t clock_ms = 0;
    std::uint8_t players = 0;
    std::uint8_t max_players = 0;
    std::uint16_t stream_radius = 0;
    std::string server_name;
    std::uint8_t flags = 0;
    std::uint8_t player_rate = 0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

enum class ByeReason : std::uint8_t {
    Unknown = 0,
    Stopping = 1,
    Kicked = 2,
    Full = 3,
    Banned = 4,
    Version = 5,
    TimedOut = 6,
};

// Kind 6, server to trainer: the farewell.
struct Bye {
    ByeReason reason = ByeReason::Unknown;
    friend bool operator==(const Bye&, const Bye&) = default;
};

// Kind 8, server to trainer: the server id of the trainer's car with that handle.
struct VehicleId {
    std::uint16_t handle = 0;
    std::uint16_t vehicle = 0;
    friend bool operator==(const VehicleId&, const VehicleId&) = default;
};

// Kind 13: the same body as kind 9, for police dispatch units.
struct DispatchReport {
    TrafficReport report;
    friend bool operator==(const DispatchReport&, const DispatchReport&) = default;
};

// Kind 10: a follower's share of its owner's ordinary traffic.
struct TrafficSet {
    TrafficMsg msg;
    friend bool operator==(const TrafficSet&, const TrafficSet&) = default;
};

// Kind 14: the same for dispatch units.
struct DispatchSet {
    TrafficMsg msg;
    friend bool operator==(const DispatchSet&, const DispatchSet&) = default;
};

// Kind 15, server to trainer: one player's state passed on at once.
struct PlayerUpdate {
    std::uint32_t clock_ms = 0;
    std::uint16_t player = 0;
    std::uint16_t seq = 0;
    PlayerState state;
    Bytes ext;
    friend bool operator==(const PlayerUpdate&, const PlayerUpdate&) = default;
};

// A kill or a wreck.
struct LifeEvent {
    static constexpr std::size_t wire_size = 23;

    std::uint16_t detail = 0;
    std::uint8_t event_type = 0;  // 1, 2 or 3
    std::uint64_t ident = 0;      // never 0
    Vec3 pos;
    // What a reader keeps: a known type, an ident and a position.
    bool is_valid() const {
        return event_type >= 1 && event_type <= 3 && ident != 0 && is_position(pos);
    }
    friend bool operator==(const LifeEvent&, const LifeEvent&) = default;
};

// Kind 16, both ways.
struct LifeEvents {
    static constexpr std::size_t max_events = 16;

    std::uint32_t session = 0;  // 0 from the server
    std::uint16_t player = 0;   // from the server: whose events; ignored by the server
    std::vector<LifeEvent> events;
    friend bool operator==(const LifeEvents&, const LifeEvents&) = default;
};

struct DecodeError {
    enum class Kind : std::uint8_t {
        NotOurs,    // too short, or another magic
        Version,    // our magic, another protocol version (in `version`)
        Malformed,  // too long, unknown kind, or a field missing or invalid
    };
    Kind kind = Kind::Malformed;
    std::uint8_t version = 0;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

class DecodeResult;

struct Packet {
    // In kind order: alternative i is kind i + 1.
    using Body = std::variant<Hello, State, Leave, VehicleUpdate, Welcome, Bye, Snapshot, VehicleId,
                              TrafficReport, TrafficSet, TrafficRole, TrafficHits, DispatchReport,
                              DispatchSet, PlayerUpdate, LifeEvents>;

    Body body;

    Packet() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Packet> &&
                 std::is_constructible_v<Body, T &&>)
    Packet(T&& b) : body(std::forward<T>(b)) {}  // NOLINT: a packet is its body

    std::uint8_t kind() const { return static_cast<std::uint8_t>(body.index() + 1); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&body);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&body);
    }

    // Never fails in an uncontrolled way; reads `datagram` in place.
    static DecodeResult decode(ByteView datagram);
    // One datagram; snapshots are written whole (the server splits them instead).
    Bytes encode() const;

    friend bool operator==(const Packet&, const Packet&) = default;
};

class DecodeResult {
public:
    DecodeResult(Packet p) : v_(std::move(p)) {}  // NOLINT: implicit by design
    DecodeResult(DecodeError e) : v_(e) {}        // NOLINT: implicit by design

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const Packet& packet() const& { return std::get<Packet>(v_); }
    Packet& packet() & { return std::get<Packet>(v_); }
    Packet packet() && { return std::get<Packet>(std::move(v_)); }
    // Only when !ok().
    DecodeError error() const { return std::get<DecodeError>(v_); }

private:
    std::variant<Packet, DecodeError> v_;
};

}  // namespace halvard
