// The 50 ms heartbeat: silent players time out and unanswered joins are forgotten, the vehicle
// table is kept current, every player gets its snapshot of what is near it, the traffic step
// runs, one-shot extension records are dropped and stale join bookkeeping is forgotten.
#include <algorithm>
#include <array>
#include <cstring>

#include "session/server.hpp"

namespace halvard {

namespace {

// The `max_players` setting is one byte, so no more players than this are ever joined.
constexpr std::size_t most_players = 255;
// The fixed bytes of the snapshot entries around their state records: a player's id, seq,
// name length and records length; a vehicle's id, controller, seq and records length.
constexpr std::size_t player_entry_frame = 7;
constexpr std::size_t vehicle_entry_frame = 8;

// What `recipient` sees. `snapshot_for` and the tick's sending both ask these, so the
// snapshots a tick sends list exactly the entries that `snapshot_for` gives.
bool sees_player(const Player& recipient, const Player& other, float radius_sq) {
    return recipient.state && other.id != recipient.id && other.state &&
           !(distance_sq(other.state->pos, recipient.state->pos) > radius_sq);
}

bool sees_vehicle(const Player& recipient, const Vehicle& car, float radius_sq) {
    // A trainer always hears about the cars it simulates, however far they are.
    const bool near =
        recipient.state && distance_sq(car.state.pos, recipient.state->pos) <= radius_sq;
    return car.controller == recipient.id || near;
}

void fill_player_entry(PlayerEntry& entry, const Player& player) {
    entry.id = player.id;
    entry.seq = player.last_seq.value_or(0);
    entry.name.assign(player.name);
    entry.state = *player.state;
    entry.ext.assign(player.ext.begin(), player.ext.end());
}

void fill_vehicle_entry(VehicleEntry& entry, const Vehicle& car) {
    entry.id = car.id;
    entry.controller = car.controller;
    entry.seq = car.last_seq.value_or(0);
    entry.state = car.state;
    entry.ext.assign(car.ext.begin(), car.ext.end());
}

// Everything of `recipient`'s snapshot but its entries.
void fill_head(const Server& server, const Player& recipient, Instant now, Snapshot& out) {
    out.world.reset();
    switch (server.settings.world) {
        case WorldMode::Fixed:
            out.world = server.world();
            break;
        case WorldMode::Lead:
            // The lead's trainer is where the time comes from; it is never told it back.
            if (const Player* lead = server.lead_player();
                lead && lead->world_report && lead->id != recipient.id) {
                out.world = lead->world_report;
            }
            break;
        case WorldMode::Off:
            break;
    }
    out.clock_ms = server.clock_ms(now);
    out.tick = server.tick_count;
    out.players_total = server.player_count_byte();
    out.max_players = server.settings.max_players;
    out.part = 0;
    out.parts = 1;
}

// Every player's and car's snapshot entry of this tick, written once into one buffer: players
// first, then vehicles. A player without a state is listed by nobody and gets an empty entry.
class TickEntries {
public:
    explicit TickEntries(const Server& server) : bytes_(room_for(server)) {
        ends_.reserve(server.players.size() + server.vehicles.size() + 1);
        ends_.push_back(0);
        PlayerEntry player_entry;
        for (const Player& player : server.players) {
            if (player.state) {
                fill_player_entry(player_entry, player);
                Snapshot::write_player(bytes_, player_entry);
            }
            ends_.push_back(bytes_.size());
        }
        VehicleEntry vehicle_entry;
        for (const Vehicle& car : server.vehicles) {
            fill_vehicle_entry(vehicle_entry, car);
            Snapshot::write_vehicle(bytes_, vehicle_entry);
            ends_.push_back(bytes_.size());
        }
    }

    // Entry `k` in the order above.
    ByteView entry(std::size_t k) const {
        return ByteView(bytes_.bytes()).subspan(ends_[k], ends_[k + 1] - ends_[k]);
    }

private:
    // An upper bound of the bytes (names and records are only ever cut), so that the buffer
    // grows once.
    static std::size_t room_for(const Server& server) {
        std::size_t room = 0;
        for (const Player& player : server.players) {
            room += player_entry_frame + PlayerState::wire_size + player.name.size() +
                    player.ext.size();
        }
        for (const Vehicle& car : server.vehicles) {
            room += vehicle_entry_frame + VehicleState::wire_size + car.ext.size();
        }
        return room;
    }

    W bytes_;
    // Entry k ends at ends_[k + 1].
    std::vector<std::size_t> ends_;
};

// Every player's snapshot parts, player by player. The same players and cars appear in many
// snapshots, so each entry is written once per tick and every recipient's parts are cut from
// those bytes.
void append_snapshots(const Server& server, Instant now, Batch& out) {
    const float radius_sq = server.stream_radius_sq();
    const std::size_t player_count = server.players.size();
    const std::size_t vehicle_count = server.vehicles.size();
    const TickEntries entries(server);

    std::vector<ByteView> seen_players;
    std::vector<ByteView> seen_vehicles;
    seen_players.reserve(player_count);
    seen_vehicles.reserve(vehicle_count);
    Snapshot head;
    for (const Player& recipient : server.players) {
        seen_players.clear();
        seen_vehicles.clear();
        for (std::size_t k = 0; k < player_count; ++k) {
            if (sees_player(recipient, server.players[k], radius_sq)) {
                seen_players.push_back(entries.entry(k));
            }
        }
        for (std::size_t k = 0; k < vehicle_count; ++k) {
            if (sees_vehicle(recipient, server.vehicles[k], radius_sq)) {
                seen_vehicles.push_back(entries.entry(player_count + k));
            }
        }
        fill_head(server, recipient, now, head);
        for (Bytes& part : head.encode_split(seen_players, seen_vehicles)) {
            out.emplace_back(recipient.addr, std::move(part));
        }
    }
}

}  // namespace

void keep_only(Bytes& records, std::span<const std::uint8_t> types) {
    // Compacts in place: a kept record never moves to a later offset, so the records still to
    // be read are untouched by the writes.
    std::size_t read = 0;
    std::size_t write = 0;
    while (records.size() - read >= 2) {
        const std::uint8_t type = records[read];
        const std::size_t len = records[read + 1];
        if (records.size() - read - 2 < len) {
            break;
        }
        const std::size_t whole = 2 + len;
        if (std::find(types.begin(), types.end(), type) != types.end()) {
            if (write != read) {
                std::memmove(records.data() + write, records.data() + read, whole);
            }
            write += whole;
        }
        read += whole;
    }
    records.resize(write);
}

Snapshot Server::snapshot_for(std::size_t index, Instant now) const {
    const Player& recipient = players[index];
    const float radius_sq = stream_radius_sq();
    Snapshot snap;
    for (const Player& other : players) {
        if (sees_player(recipient, other, radius_sq)) {
            fill_player_entry(snap.players.emplace_back(), other);
        }
    }
    for (const Vehicle& car : vehicles) {
        if (sees_vehicle(recipient, car, radius_sq)) {
            fill_vehicle_entry(snap.vehicles.emplace_back(), car);
        }
    }
    fill_head(*this, recipient, now, snap);
    return snap;
}

// Players silent for too long are told and dropped, one at a time.
void Server::drop_silent_players(Instant now, Batch& out) {
    // Each pass removes one player, so this ends after at most as many passes as players.
    for (;;) {
        const auto it = std::find_if(players.begin(), players.end(), [&](const Player& player) {
            return silent_too_long(player, now);
        });
        if (it == players.end()) {
            break;
        }
        out.emplace_back(it->addr, bye_datagram(ByeReason::TimedOut));
        remove_player(static_cast<std::size_t>(it - players.begin()), "timed out");
    }
}

// A join whose trainer never answered its Welcome was likely never asked for: nobody is told.
void Server::forget_unanswered_joins(Instant now) {
    std::erase_if(joining, [&](const Player& join) { return silent_too_long(join, now); });
}

bool Server::silent_too_long(const Player& player, Instant now) {
    return elapsed(player.last_heard, now) > silence_timeout;
}

// The vehicle upkeep for this tick's players, then handles of cars that are gone forgotten.
void Server::keep_vehicles(Instant now) {
    std::array<PlayerPos, most_players> placed;
    std::array<std::uint16_t, most_players> ids;
    std::size_t placed_count = 0;
    std::size_t id_count = 0;
    for (const Player& player : players) {
        if (id_count == ids.size()) {
            break;
        }
        ids[id_count++] = player.id;
        if (player.state) {
            placed[placed_count++] = PlayerPos{player.id, player.state->pos};
        }
    }
    assign_vehicles(std::span(placed.data(), placed_count), std::span(ids.data(), id_count),
                    stream_radius_sq(), now);

    for (Player& player : players) {
        std::erase_if(player.vehicle_handles, [&](const auto& handle) {
            return std::none_of(vehicles.begin(), vehicles.end(),
                                [&](const Vehicle& car) { return car.id == handle.second; });
        });
    }
}

// Records that are delivered once have reached this tick's snapshots.
void Server::drop_transient_records() {
    for (Player& player : players) {
        keep_only(player.ext, persistent_player_record_types);
    }
    for (Vehicle& car : vehicles) {
        keep_only(car.ext, persistent_vehicle_record_types);
    }
}

void Server::forget_stale_bookkeeping(Instant now) {
    const std::uint64_t second = second_of(now);
    std::erase_if(version_notices, [&](const auto& notice) {
        return elapsed(notice.second.answered, now) >= version_notice_lifetime;
    });
    if (now >= started) {
        std::erase_if(join_budgets,
                      [&](const auto& budget) { return budget.second.second + 1 < second; });
    }
    std::erase_if(pending_joins, [&](const auto& pending) {
        return elapsed(pending.second.last, now) >= pending_join_lifetime;
    });
}

Batch Server::tick(Instant now) {
    advance_clock(now);
    Batch out;
    drop_silent_players(now, out);
    forget_unanswered_joins(now);
    ++tick_count;
    keep_vehicles(now);
    append_snapshots(*this, now, out);
    Batch traffic_out = step_traffic(now);
    out.insert(out.end(), std::make_move_iterator(traffic_out.begin()),
               std::make_move_iterator(traffic_out.end()));
    drop_transient_records();
    forget_stale_bookkeeping(now);
    empty_since_tick = players.empty();
    return out;
}

}  // namespace halvard
