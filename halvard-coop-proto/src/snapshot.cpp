// Writing a snapshot whole or cut into datagram-sized parts, and reading one part back.
#include "halvard/proto/snapshot.hpp"

#include <algorithm>

namespace halvard {

namespace {

constexpr std::uint8_t world_present = 0x01;
constexpr std::uint32_t no_weather = 0xFFFFFFFF;
constexpr std::uint8_t max_hour = 23;
constexpr std::uint8_t max_minute = 59;

// Smallest entries on the wire: empty name and empty extension block.
constexpr std::size_t min_player_entry = 4 + 1 + PlayerState::wire_size + 2;
constexpr std::size_t min_vehicle_entry = 6 + VehicleState::wire_size + 2;

void append_player(W& w, const PlayerEntry& e) {
    w.u16(e.id);
    w.u16(e.seq);
    w.name(e.name);
    e.state.write(w);
    w.ext16(e.ext);
}

void append_vehicle(W& w, const VehicleEntry& e) {
    w.u16(e.id);
    w.u16(e.controller);
    w.u16(e.seq);
    e.state.write(w);
    w.ext16(e.ext);
}

// The head after the 6-byte header.
void write_head_fields(const Snapshot& s, W& w, std::uint8_t part, std::uint8_t parts) {
    w.u32(s.tick);
    w.u32(s.clock_ms);
    w.u8(part);
    w.u8(parts);
    w.u8(s.players_total);
    w.u8(s.max_players);
    if (s.world) {
        w.u8(world_present);
        w.u8(s.world->hour);
        w.u8(s.world->minute);
        w.u32(s.world->weather);
    } else {
        w.u8(0);
        w.u8(0);
        w.u8(0);
        w.u32(no_weather);
    }
}

// The entries of one part: a run of players, then a run of vehicles.
struct PartPlan {
    std::size_t first_player = 0;
    std::size_t end_player = 0;
    std::size_t first_vehicle = 0;
    std::size_t end_vehicle = 0;
};

}  // namespace

void Snapshot::write_head(W& w, std::uint8_t part_index, std::uint8_t part_count) const {
    w.header(kind);
    write_head_fields(*this, w, part_index, part_count);
}

Bytes Snapshot::player_bytes(const PlayerEntry& entry) {
    W w;
    append_player(w, entry);
    return w.take();
}

Bytes Snapshot::vehicle_bytes(const VehicleEntry& entry) {
    W w;
    append_vehicle(w, entry);
    return w.take();
}

void Snapshot::write_player(W& w, const PlayerEntry& entry) {
    append_player(w, entry);
}

void Snapshot::write_vehicle(W& w, const VehicleEntry& entry) {
    append_vehicle(w, entry);
}

std::vector<Bytes> Snapshot::encode_split() const {
    // Every entry is written once into one buffer, players first; `ends[k]` is where entry k
    // ends. The views are taken only once the buffer has stopped growing.
    const std::size_t n_players = players.size();
    const std::size_t n_vehicles = vehicles.size();
    W entries(n_players * (min_player_entry + 16) + n_vehicles * (min_vehicle_entry + 16));
    std::vector<std::size_t> ends;
    ends.reserve(n_players + n_vehicles + 1);
    ends.push_back(0);
    for (const PlayerEntry& e : players) {
        append_player(entries, e);
        ends.push_back(entries.size());
    }
    for (const VehicleEntry& e : vehicles) {
        append_vehicle(entries, e);
        ends.push_back(entries.size());
    }
    const ByteView all(entries.bytes());
    std::vector<ByteView> views;
    views.reserve(n_players + n_vehicles);
    for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
        views.push_back(all.subspan(ends[k], ends[k + 1] - ends[k]));
    }
    const std::span<const ByteView> listed(views);
    return encode_split(listed.first(n_players), listed.subspan(n_players));
}

std::vector<Bytes> Snapshot::encode_split(std::span<const ByteView> player_entries,
                                          std::span<const ByteView> vehicle_entries) const {
    const std::size_t n_players = player_entries.size();
    const std::size_t n_vehicles = vehicle_entries.size();
    std::vector<PartPlan> plan;
    std::size_t next_player = 0;
    std::size_t next_vehicle = 0;
    do {
        PartPlan p{next_player, next_player, next_vehicle, next_vehicle};
        std::size_t size = min_size;
        while (next_player < n_players && next_player - p.first_player < max_entries &&
               size + player_entries[next_player].size() <= max_datagram) {
            size += player_entries[next_player].size();
            ++next_player;
        }
        p.end_player = next_player;
        // Vehicles only once every player is placed: a part never has vehicles before players
        // that come later.
        if (next_player == n_players) {
            while (next_vehicle < n_vehicles && next_vehicle - p.first_vehicle < max_entries &&
                   size + vehicle_entries[next_vehicle].size() <= max_datagram) {
                size += vehicle_entries[next_vehicle].size();
                ++next_vehicle;
            }
        }
        p.end_vehicle = next_vehicle;
        plan.push_back(p);
    } while ((next_player < n_players || next_vehicle < n_vehicles) && plan.size() < max_parts);

    std::vector<Bytes> out;
    out.reserve(plan.size());
    const auto count = static_cast<std::uint8_t>(plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PartPlan& p = plan[i];
        W w(max_datagram);
        write_head(w, static_cast<std::uint8_t>(i), count);
        w.u8(static_cast<std::uint8_t>(p.end_player - p.first_player));
        for (std::size_t k = p.first_player; k < p.end_player; ++k) {
            w.raw(player_entries[k]);
        }
        w.u8(static_cast<std::uint8_t>(p.end_vehicle - p.first_vehicle));
        for (std::size_t k = p.first_vehicle; k < p.end_vehicle; ++k) {
            w.raw(vehicle_entries[k]);
        }
        out.push_back(w.take());
    }
    return out;
}

void Snapshot::write_body(W& w) const {
    write_head_fields(*this, w, part, parts);
    const std::size_t n_players = std::min(players.size(), max_entries);
    w.u8(static_cast<std::uint8_t>(n_players));
    for (std::size_t i = 0; i < n_players; ++i) {
        append_player(w, players[i]);
    }
    const std::size_t n_vehicles = std::min(vehicles.size(), max_entries);
    w.u8(static_cast<std::uint8_t>(n_vehicles));
    for (std::size_t i = 0; i < n_vehicles; ++i) {
        append_vehicle(w, vehicles[i]);
    }
}

Bytes Snapshot::encode() const {
    W w(max_datagram);
    w.header(kind);
    write_body(w);
    return w.take();
}

std::optional<Snapshot> Snapshot::read_body(R& r) {
    const auto tick = r.u32();
    const auto clock = r.u32();
    const auto part = r.u8();
    const auto parts = r.u8();
    const auto total = r.u8();
    const auto max = r.u8();
    const auto world_flag = r.u8();
    const auto hour = r.u8();
    const auto minute = r.u8();
    const auto weather = r.u32();
    const auto player_count = r.u8();
    if (!tick || !clock || !part || !parts || !total || !max || !world_flag || !hour || !minute ||
        !weather || !player_count) {
        return std::nullopt;
    }
    Snapshot s;
    s.tick = *tick;
    s.clock_ms = *clock;
    s.part = *part;
    s.parts = *parts;
    s.players_total = *total;
    s.max_players = *max;
    if ((*world_flag & world_present) != 0) {
        s.world = World{*weather, std::min(*hour, max_hour), std::min(*minute, max_minute)};
    }

    // Counts come from the datagram: reserve no more than the bytes left can hold.
    s.players.reserve(std::min<std::size_t>(*player_count, r.remaining() / min_player_entry));
    for (std::size_t i = 0; i < *player_count; ++i) {
        PlayerEntry e;
        const auto id = r.u16();
        const auto seq = r.u16();
        if (!id || !seq) {
            return std::nullopt;
        }
        auto name = r.name();
        if (!name) {
            return std::nullopt;
        }
        const auto state = PlayerState::read(r);
        if (!state) {
            return std::nullopt;
        }
        auto ext = r.ext16();
        if (!ext) {
            return std::nullopt;
        }
        s.players.push_back(PlayerEntry{*id, *seq, std::move(*name), *state, std::move(*ext)});
    }

    const auto vehicle_count = r.u8();
    if (!vehicle_count) {
        return std::nullopt;
    }
    s.vehicles.reserve(std::min<std::size_t>(*vehicle_count, r.remaining() / min_vehicle_entry));
    for (std::size_t i = 0; i < *vehicle_count; ++i) {
        const auto id = r.u16();
        const auto controller = r.u16();
        const auto seq = r.u16();
        if (!id || !controller || !seq) {
            return std::nullopt;
        }
        const auto state = VehicleState::read(r);
        if (!state) {
            return std::nullopt;
        }
        auto ext = r.ext16();
        if (!ext) {
            return std::nullopt;
        }
        s.vehicles.push_back(VehicleEntry{*id, *controller, *seq, *state, std::move(*ext)});
    }
    return s;
}

std::optional<Snapshot> Snapshot::decode(ByteView datagram) {
    if (datagram.size() > max_datagram) {
        return std::nullopt;
    }
    R r(datagram);
    const auto m = r.u32();
    const auto version = r.u8();
    const auto k = r.u8();
    if (!m || *m != magic || !version || *version != protocol_version || !k || *k != kind) {
        return std::nullopt;
    }
    return read_body(r);
}

}  // namespace halvard
