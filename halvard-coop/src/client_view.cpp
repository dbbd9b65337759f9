// The client layer's view of the server (coop.h): snapshot parts, PlayerUpdates and VehicleIds
// turned into the tables of players and cars and into events.
//
// Snapshot parts are taken one by one as they arrive: their entries update the tables at once,
// and a tick only decides who left once every one of its parts has come, because a lost part
// says nothing about the players it held.
#include <cstring>

#include "client_state.hpp"

namespace halvard::coop::client {

halvard_coop_event& push_event(Client& c, halvard_coop_event_type type) {
    static_assert(HALVARD_COOP_CLIENT_MAX_EVENTS > 0);
    if (c.event_count == HALVARD_COOP_CLIENT_MAX_EVENTS) {
        // The new one is given up (it is filled in where nobody polls it); the tables of
        // players and cars still hold what it said.
        ++c.stats.events_lost;
        std::memset(&c.lost_event, 0, sizeof c.lost_event);
        return c.lost_event;
    }
    halvard_coop_event& e =
        c.events[(c.event_first + c.event_count) % HALVARD_COOP_CLIENT_MAX_EVENTS];
    ++c.event_count;
    std::memset(&e, 0, sizeof e);
    e.type = static_cast<std::uint8_t>(type);
    return e;
}

namespace {

// An event about a player or a car, with what the table now holds of it.
halvard_coop_event& player_event(Client& c, halvard_coop_event_type type,
                                 const halvard_coop_player_entry& p) {
    halvard_coop_event& e = push_event(c, type);
    e.body.player.id = p.id;
    e.body.player.seq = p.seq;
    e.body.player.state = p.state;
    return e;
}

void vehicle_event(Client& c, halvard_coop_event_type type, const halvard_coop_vehicle_entry& v) {
    halvard_coop_event& e = push_event(c, type);
    e.body.vehicle.id = v.id;
    e.body.vehicle.controller = v.controller;
    e.body.vehicle.seq = v.seq;
    e.body.vehicle.state = v.state;
}

void take_player(Client& c, const halvard_coop_player_entry& in) {
    halvard_coop_player_entry* p = c.players.find(in.id);
    if (p == nullptr) {
        p = c.players.add(in.id);
        if (p == nullptr) {
            return;
        }
        *p = in;
        c.players.seen[c.players.index_of(p)] = true;
        player_event(c, HALVARD_COOP_EVENT_PLAYER_APPEARED, *p).body.player.name = in.name;
        return;
    }
    c.players.seen[c.players.index_of(p)] = true;
    p->name = in.name;
    p->ext = in.ext;
    if (halvard_coop_seq_newer(in.seq, p->seq) != 0) {
        p->seq = in.seq;
        p->state = in.state;
        player_event(c, HALVARD_COOP_EVENT_PLAYER_UPDATE, *p);
    }
}

void take_vehicle(Client& c, const halvard_coop_vehicle_entry& in) {
    halvard_coop_vehicle_entry* v = c.vehicles.find(in.id);
    const bool changed = v == nullptr || v->seq != in.seq || v->controller != in.controller;
    if (v == nullptr && (v = c.vehicles.add(in.id)) == nullptr) {
        return;
    }
    c.vehicles.seen[c.vehicles.index_of(v)] = true;
    *v = in;
    if (changed) {
        vehicle_event(c, HALVARD_COOP_EVENT_VEHICLE_UPDATE, *v);
    }
}

void take_world(Client& c, const halvard_coop_snapshot_head& head) {
    const bool same = c.world_known && c.has_world == head.has_world &&
                      (head.has_world == 0 || (c.world.weather == head.world.weather &&
                                               c.world.hour == head.world.hour &&
                                               c.world.minute == head.world.minute));
    if (same) {
        return;
    }
    c.world_known = true;
    c.has_world = head.has_world;
    c.world = head.world;
    halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_WORLD);
    e.body.world.has_world = head.has_world;
    e.body.world.world = head.world;
}

// The players and cars that a whole tick no longer lists have left this trainer's view.
template <class Entry, std::size_t N, class Announce>
void drop_unseen(Table<Entry, N>& table, Announce announce) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table.used[i] && !table.seen[i]) {
            table.used[i] = false;
            announce(table.entries[i]);
        }
    }
}

void finish_tick(Client& c) {
    Tick& t = c.tick;
    t.done = true;
    const bool whole = t.received == t.parts;
    ++(whole ? c.stats.ticks_whole : c.stats.ticks_partial);
    halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_SNAPSHOT);
    e.body.snapshot.tick = t.tick;
    e.body.snapshot.parts = t.parts;
    e.body.snapshot.received = t.received;
    if (!whole) {
        return;
    }
    drop_unseen(c.players, [&](const halvard_coop_player_entry& p) {
        player_event(c, HALVARD_COOP_EVENT_PLAYER_LEFT, p);
    });
    drop_unseen(c.vehicles, [&](const halvard_coop_vehicle_entry& v) {
        vehicle_event(c, HALVARD_COOP_EVENT_VEHICLE_LEFT, v);
    });
}

// Whether a part belongs to the tick being assembled (starting a newer one when it is newer);
// false for parts of older ticks, duplicates and parts that disagree about the count.
bool admit_part(Client& c, const halvard_coop_snapshot_part& p) {
    Tick& t = c.tick;
    if (p.parts == 0 || p.part >= p.parts) {
        return false;
    }
    if (t.active && p.head.tick == t.tick) {
        return !t.done && p.parts == t.parts && !t.have[p.part];
    }
    if (t.active && static_cast<std::int32_t>(p.head.tick - t.tick) < 0) {
        return false;
    }
    if (t.active && !t.done) {
        finish_tick(c);  // what arrived of the older tick is all it will get
    }
    t = Tick{};
    t.active = true;
    t.tick = p.head.tick;
    t.parts = p.parts;
    c.players.clear_seen();
    c.vehicles.clear_seen();
    return true;
}

}  // namespace

void take_snapshot_part(Client& c, const halvard_coop_snapshot_part& p) {
    if (!admit_part(c, p)) {
        return;
    }
    take_world(c, p.head);
    for (std::size_t i = 0; i < p.player_count; ++i) {
        take_player(c, p.players[i]);
    }
    for (std::size_t i = 0; i < p.vehicle_count; ++i) {
        take_vehicle(c, p.vehicles[i]);
    }
    c.tick.have[p.part] = true;
    ++c.tick.received;
    if (c.tick.received == c.tick.parts) {
        finish_tick(c);
    }
}

void take_player_update(Client& c, const halvard_coop_player_update& u) {
    halvard_coop_player_entry* p = c.players.find(u.player);
    // A player not listed yet is introduced, with its name, by the next snapshot.
    if (p == nullptr || halvard_coop_seq_newer(u.seq, p->seq) == 0) {
        return;
    }
    // The entry's records stay those of the last snapshot: a PlayerUpdate carries only the
    // records of its own State, which the next tick's snapshot lists again beside the kept ones.
    p->seq = u.seq;
    p->state = u.state;
    player_event(c, HALVARD_COOP_EVENT_PLAYER_UPDATE, *p);
}

void take_vehicle_id(Client& c, const halvard_coop_vehicle_id& v) {
    for (Car& car : c.cars) {
        if (car.used && car.handle == v.handle) {
            car.vehicle = v.vehicle;
            halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_VEHICLE_ID);
            e.body.vehicle_id = v;
            return;
        }
    }
}

}  // namespace halvard::coop::client
