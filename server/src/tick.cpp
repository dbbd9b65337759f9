// The 50 ms heartbeat: silent players time out, the vehicle table is kept current, every player
// gets its snapshot of what is near it, the traffic step runs, one-shot extension records are
// dropped and stale join bookkeeping is forgotten.
#include <algorithm>
#include <array>
#include <cstring>

#include "server.hpp"

namespace halvard {

namespace {

using std::chrono::seconds;

constexpr auto silence_timeout = seconds(10);
constexpr auto notice_lifetime = seconds(60);
constexpr std::array<std::uint8_t, 3> persistent_player_types{1, 4, 9};
constexpr std::array<std::uint8_t, 2> persistent_vehicle_types{5, 8};

// The next entry of `list` after the first `n`, reusing storage parked in `spare`.
template <class Entry>
Entry& next_entry(std::vector<Entry>& list, std::size_t& n, std::vector<Entry>& spare) {
    if (n == list.size()) {
        if (spare.empty()) {
            list.emplace_back();
        } else {
            list.push_back(std::move(spare.back()));
            spare.pop_back();
        }
    }
    return list[n++];
}

// Shortens `list` to `n` entries, parking the rest (and their buffers) in `spare`.
template <class Entry>
void park_rest(std::vector<Entry>& list, std::size_t n, std::vector<Entry>& spare) {
    while (list.size() > n) {
        spare.push_back(std::move(list.back()));
        list.pop_back();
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
        if (records.size() - read - 2 < len)
            break;
        const std::size_t whole = 2 + len;
        if (std::find(types.begin(), types.end(), type) != types.end()) {
            if (write != read)
                std::memmove(records.data() + write, records.data() + read, whole);
            write += whole;
        }
        read += whole;
    }
    records.resize(write);
}

Snapshot Server::snapshot_for(std::size_t index, Instant now) const {
    SnapshotScratch scratch;
    fill_snapshot(index, now, scratch);
    return std::move(scratch.snap);
}

void Server::fill_snapshot(std::size_t index, Instant now, SnapshotScratch& scratch) const {
    Snapshot& out = scratch.snap;
    const Player& r = players[index];
    const float radius = static_cast<float>(settings.stream_radius);
    const float r2 = radius * radius;

    std::size_t n = 0;
    if (r.state) {
        for (const Player& q : players) {
            if (q.id == r.id || !q.state)
                continue;
            if (distance_sq(q.state->pos, r.state->pos) > r2)
                continue;
            PlayerEntry& e = next_entry(out.players, n, scratch.spare_players);
            e.id = q.id;
            e.seq = q.last_seq.value_or(0);
            e.name.assign(q.name);
            e.state = *q.state;
            e.ext.assign(q.ext.begin(), q.ext.end());
        }
    }
    park_rest(out.players, n, scratch.spare_players);

    n = 0;
    for (const Vehicle& v : vehicles) {
        // A trainer always hears about the cars it simulates, however far they are.
        const bool near = r.state && distance_sq(v.state.pos, r.state->pos) <= r2;
        if (v.controller != r.id && !near)
            continue;
        VehicleEntry& e = next_entry(out.vehicles, n, scratch.spare_vehicles);
        e.id = v.id;
        e.controller = v.controller;
        e.seq = v.last_seq.value_or(0);
        e.state = v.state;
        e.ext.assign(v.ext.begin(), v.ext.end());
    }
    park_rest(out.vehicles, n, scratch.spare_vehicles);

    out.world.reset();
    switch (settings.world) {
        case WorldMode::Fixed:
            out.world = world();
            break;
        case WorldMode::Lead:
            // The lead's trainer is where the time comes from; it is never told it back.
            if (const Player* l = lead_player(); l && l->world_report && l->id != r.id)
                out.world = l->world_report;
            break;
        case WorldMode::Off:
            break;
    }
    out.clock_ms = clock_ms(now);
    out.tick = tick_count;
    out.players_total = static_cast<std::uint8_t>(std::min<std::size_t>(players.size(), 255));
    out.max_players = settings.max_players;
    out.part = 0;
    out.parts = 1;
}

Batch Server::tick(Instant now) {
    advance_clock(now);

    Batch out;
    // Each pass removes one player, so this ends after at most as many passes as players.
    for (;;) {
        const auto it = std::find_if(players.begin(), players.end(), [&](const Player& p) {
            return elapsed(p.last_heard, now) > silence_timeout;
        });
        if (it == players.end())
            break;
        out.emplace_back(it->addr, bye_datagram(ByeReason::timed_out));
        remove_player(static_cast<std::size_t>(it - players.begin()), "timed out");
    }

    ++tick_count;

    std::array<PlayerPos, 255> near_buf;
    std::array<std::uint16_t, 255> id_buf;
    std::size_t near_n = 0;
    std::size_t id_n = 0;
    for (const Player& p : players) {
        if (id_n == id_buf.size())
            break;
        id_buf[id_n++] = p.id;
        if (p.state)
            near_buf[near_n++] = PlayerPos{p.id, p.state->pos};
    }
    const float radius = static_cast<float>(settings.stream_radius);
    assign_vehicles(std::span(near_buf.data(), near_n), std::span(id_buf.data(), id_n),
                    radius * radius, now);

    for (Player& p : players) {
        std::erase_if(p.vehicle_handles, [&](const auto& entry) {
            return std::none_of(vehicles.begin(), vehicles.end(),
                                [&](const Vehicle& v) { return v.id == entry.second; });
        });
    }

    for (std::size_t i = 0; i < players.size(); ++i) {
        fill_snapshot(i, now, scratch_);
        for (Bytes& part : scratch_.snap.encode_split())
            out.emplace_back(players[i].addr, std::move(part));
    }

    Batch traffic_out = step_traffic(now);
    out.insert(out.end(), std::make_move_iterator(traffic_out.begin()),
               std::make_move_iterator(traffic_out.end()));

    for (Player& p : players)
        keep_only(p.ext, persistent_player_types);
    for (Vehicle& v : vehicles)
        keep_only(v.ext, persistent_vehicle_types);

    const std::uint64_t s = second_of(now);
    std::erase_if(version_notices, [&](const auto& e) {
        return elapsed(e.second.answered, now) >= notice_lifetime;
    });
    if (now >= started)
        std::erase_if(join_budgets, [&](const auto& e) { return e.second.second + 1 < s; });
    std::erase_if(pending_joins,
                  [&](const auto& e) { return elapsed(e.second.last, now) >= notice_lifetime; });
    return out;
}

}  // namespace halvard
