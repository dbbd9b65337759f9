// The periodic picture of the world that each player receives (message kind 7): nearby players
// and vehicles, the tick and clock, how full the server is and the imposed time and weather.
//
// A snapshot can outgrow one datagram, so the server cuts it into parts; each part is a whole
// kind-7 datagram with the same head, its own part index and a run of the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvard/proto/state.hpp"
#include "halvard/proto/wire.hpp"

namespace halvard {

// The time and weather the server imposes. A weather with the top bit set carries no weather,
// but the time still applies.
struct World {
    std::uint32_t weather = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    friend bool operator==(const World&, const World&) = default;
};

// One other player.
struct PlayerEntry {
    std::uint16_t id = 0;
    std::uint16_t seq = 0;  // of that player's last accepted State; 0 if none
    std::string name;
    PlayerState state;
    Bytes ext;  // extension records

    friend bool operator==(const PlayerEntry&, const PlayerEntry&) = default;
};

// One vehicle.
struct VehicleEntry {
    std::uint16_t id = 0;
    std::uint16_t controller = 0;  // player whose updates are accepted; 0 for nobody
    std::uint16_t seq = 0;         // of the controller's last accepted update; 0 if none
    VehicleState state;
    Bytes ext;

    friend bool operator==(const VehicleEntry&, const VehicleEntry&) = default;
};

struct Snapshot {
    static constexpr std::uint8_t kind = 7;
    // Magic to the player count of a datagram, and the smallest datagram (both counts 0).
    static constexpr std::size_t head_size = 25;
    static constexpr std::size_t min_size = 27;
    static constexpr std::size_t max_entries = 255;
    static constexpr std::size_t max_parts = 255;

    std::uint32_t tick = 0;
    std::uint32_t clock_ms = 0;
    std::uint8_t players_total = 0;
    std::uint8_t max_players = 0;
    std::optional<World> world;
    std::uint8_t part = 0;
    std::uint8_t parts = 1;
    std::vector<PlayerEntry> players;
    std::vector<VehicleEntry> vehicles;

    // The 25-byte head, header included, with the given part index and count.
    void write_head(W& w, std::uint8_t part_index, std::uint8_t part_count) const;

    // One entry as on the wire; the name and the records are cut by `W::name` and `W::ext16`.
    static Bytes player_bytes(const PlayerEntry& entry);
    static Bytes vehicle_bytes(const VehicleEntry& entry);
    // The same bytes appended to `w`, so that many entries can share one buffer.
    static void write_player(W& w, const PlayerEntry& entry);
    static void write_vehicle(W& w, const VehicleEntry& entry);

    // What the server sends: 1 to 255 datagrams of at most 1200 bytes, in part order, holding
    // the entries in order. Entries that 255 parts cannot hold are left out.
    std::vector<Bytes> encode_split() const;
    // The same datagrams from entries already written (`player_bytes`, `write_player`, ...),
    // given in sending order; this snapshot's own entry lists are not looked at. An entry that
    // appears in many snapshots of one tick is then written once, not once per recipient.
    std::vector<Bytes> encode_split(std::span<const ByteView> player_entries,
                                    std::span<const ByteView> vehicle_entries) const;

    // One datagram with this snapshot's own part fields and at most 255 entries of each list;
    // no size limit.
    Bytes encode() const;
    // `encode` without the 6-byte header.
    void write_body(W& w) const;

    // Reads from the byte after the kind. Bytes after the last vehicle are ignored.
    static std::optional<Snapshot> read_body(R& r);
    // A whole datagram: header (kind 7), the 1200-byte limit, then `read_body`.
    static std::optional<Snapshot> decode(ByteView datagram);

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace halvard
