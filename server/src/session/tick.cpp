// The 50 ms heartbeat: silent players time out, the vehicle table is kept current, every player
// gets its snapshot of what is near it, the traffic step runs, one-shot extension records are
// dropped and stale join bookkeeping is forgotten.
#include <algorithm>
#include <array>
#include <cstring>

#include "session/server.hpp"

namespace halvard {

namespace {

using std::chrono::seconds;

constexpr auto silence_timeout = seconds(10);
constexpr auto notice_lifetime = seconds(60);
constexpr std::array<std::uint8_t, 3> persistent_player_types{1, 4, 9};
constexpr std::array<std::uint8_t, 2> persistent_vehicle_types{5, 8};

float stream_radius_sq(const Config& settings) {
    const float radius = static_cast<float>(settings.stream_radius);
    return radius * radius;
}

// What recipient `r` sees. `snapshot_for` and the tick's sending both ask these, so the
// snapshots a tick sends list exactly the entries that `snapshot_for` gives.
bool sees_player(const Player& r, const Player& q, float r2) {
    return r.state && q.id != r.id && q.state && !(distance_sq(q.state->pos, r.state->pos) > r2);
}

bool sees_vehicle(const Player& r, const Vehicle& v, float r2) {
    // A trainer always hears about the cars it simulates, however far they are.
    const bool near = r.state && distance_sq(v.state.pos, r.state->pos) <= r2;
    return v.controller == r.id || near;
}

void fill_player_entry(PlayerEntry& e, const Player& q) {
    e.id = q.id;
    e.seq = q.last_seq.value_or(0);
    e.name.assign(q.name);
    e.state = *q.state;
    e.ext.assign(q.ext.begin(), q.ext.end());
}

void fill_vehicle_entry(VehicleEntry& e, const Vehicle& v) {
    e.id = v.id;
    e.controller = v.controller;
    e.seq = v.last_seq.value_or(0);
    e.state = v.state;
    e.ext.assign(v.ext.begin(), v.ext.end());
}

// Everything of recipient `r`'s snapshot but its entries.
void fill_head(const Server& s, const Player& r, Instant now, Snapshot& out) {
    out.world.reset();
    switch (s.settings.world) {
        case WorldMode::Fixed:
            out.world = s.world();
            break;
        case WorldMode::Lead:
            // The lead's trainer is where the time comes from; it is never told it back.
            if (const Player* l = s.lead_player(); l && l->world_report && l->id != r.id) {
                out.world = l->world_report;
            }
            break;
        case WorldMode::Off:
            break;
    }
    out.clock_ms = s.clock_ms(now);
    out.tick = s.tick_count;
    out.players_total = static_cast<std::uint8_t>(std::min<std::size_t>(s.players.size(), 255));
    out.max_players = s.settings.max_players;
    out.part = 0;
    out.parts = 1;
}

// Every player's snapshot parts, player by player. The same players and cars appear in many
// snapshots, so each entry is written once per tick and every recipient's parts are cut from
// those bytes.
void append_snapshots(const Server& s, Instant now, Batch& out) {
    const float r2 = stream_radius_sq(s.settings);
    const std::size_t n_players = s.players.size();
    const std::size_t n_vehicles = s.vehicles.size();

    // An upper bound of the bytes (names and records are only ever cut), so that the buffer
    // grows once.
    std::size_t room = 0;
    for (const Player& q : s.players) {
        room += 7 + PlayerState::wire_size + q.name.size() + q.ext.size();
    }
    for (const Vehicle& v : s.vehicles) {
        room += 8 + VehicleState::wire_size + v.ext.size();
    }
    W entries(room);
    // Entry k ends at ends[k + 1]: players first, then vehicles. A player without a state is
    // listed by nobody and gets an empty entry.
    std::vector<std::size_t> ends;
    ends.reserve(n_players + n_vehicles + 1);
    ends.push_back(0);
    {
        PlayerEntry pe;
        for (const Player& q : s.players) {
            if (q.state) {
                fill_player_entry(pe, q);
                Snapshot::write_player(entries, pe);
            }
            ends.push_back(entries.size());
        }
        VehicleEntry ve;
        for (const Vehicle& v : s.vehicles) {
            fill_vehicle_entry(ve, v);
            Snapshot::write_vehicle(entries, ve);
            ends.push_back(entries.size());
        }
    }
    const ByteView all(entries.bytes());
    const auto entry = [&](std::size_t k) { return all.subspan(ends[k], ends[k + 1] - ends[k]); };

    std::vector<ByteView> seen_players;
    std::vector<ByteView> seen_vehicles;
    seen_players.reserve(n_players);
    seen_vehicles.reserve(n_vehicles);
    Snapshot head;
    for (const Player& r : s.players) {
        seen_players.clear();
        seen_vehicles.clear();
        for (std::size_t q = 0; q < n_players; ++q) {
            if (sees_player(r, s.players[q], r2)) {
                seen_players.push_back(entry(q));
            }
        }
        for (std::size_t v = 0; v < n_vehicles; ++v) {
            if (sees_vehicle(r, s.vehicles[v], r2)) {
                seen_vehicles.push_back(entry(n_players + v));
            }
        }
        fill_head(s, r, now, head);
        for (Bytes& part : head.encode_split(seen_players, seen_vehicles)) {
            out.emplace_back(r.addr, std::move(part));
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
    const float radius_sq = stream_radius_sq(settings);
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

Batch Server::tick(Instant now) {
    advance_clock(now);

    Batch out;
    // Each pass removes one player, so this ends after at most as many passes as players.
    for (;;) {
        const auto it = std::find_if(players.begin(), players.end(), [&](const Player& p) {
            return elapsed(p.last_heard, now) > silence_timeout;
        });
        if (it == players.end()) {
            break;
        }
        out.emplace_back(it->addr, bye_datagram(ByeReason::TimedOut));
        remove_player(static_cast<std::size_t>(it - players.begin()), "timed out");
    }

    ++tick_count;

    std::array<PlayerPos, 255> near_buf;
    std::array<std::uint16_t, 255> id_buf;
    std::size_t near_n = 0;
    std::size_t id_n = 0;
    for (const Player& p : players) {
        if (id_n == id_buf.size()) {
            break;
        }
        id_buf[id_n++] = p.id;
        if (p.state) {
            near_buf[near_n++] = PlayerPos{p.id, p.state->pos};
        }
    }
    assign_vehicles(std::span(near_buf.data(), near_n), std::span(id_buf.data(), id_n),
                    stream_radius_sq(settings), now);

    for (Player& p : players) {
        std::erase_if(p.vehicle_handles, [&](const auto& entry) {
            return std::none_of(vehicles.begin(), vehicles.end(),
                                [&](const Vehicle& v) { return v.id == entry.second; });
        });
    }

    append_snapshots(*this, now, out);

    Batch traffic_out = step_traffic(now);
    out.insert(out.end(), std::make_move_iterator(traffic_out.begin()),
               std::make_move_iterator(traffic_out.end()));

    for (Player& p : players) {
        keep_only(p.ext, persistent_player_types);
    }
    for (Vehicle& v : vehicles) {
        keep_only(v.ext, persistent_vehicle_types);
    }

    const std::uint64_t s = second_of(now);
    std::erase_if(version_notices, [&](const auto& e) {
        return elapsed(e.second.answered, now) >= notice_lifetime;
    });
    if (now >= started) {
        std::erase_if(join_budgets, [&](const auto& e) { return e.second.second + 1 < s; });
    }
    std::erase_if(pending_joins,
                  [&](const auto& e) { return elapsed(e.second.last, now) >= notice_lifetime; });
    return out;
}

}  // namespace halvard
