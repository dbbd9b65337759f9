// The client layer of coop.h: one trainer's session with one server, in the caller's memory,
// with the time passed in. It speaks through the library's own encoders and decoder, so what it
// sends is refused and what it reads is checked exactly as a trainer's own calls would be.
//
// Snapshot parts are taken one by one as they arrive: their entries update the tables of
// players and cars at once, and a tick only decides who left once every one of its parts has
// come, because a lost part says nothing about the players it held.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "halvard/coop.h"

namespace {

constexpr std::uint32_t default_hello_every_ms = 250;
constexpr std::uint32_t default_timeout_ms = 10000;
constexpr std::uint8_t default_state_rate = 20;
constexpr std::uint8_t max_state_rate = 60;
constexpr std::size_t outbox_capacity = 2 + HALVARD_COOP_CLIENT_MAX_CARS + 2;
constexpr std::size_t max_name_text = 255;

struct Car {
    bool used = false;
    std::uint16_t handle = 0;
    std::uint16_t vehicle = 0;
    std::uint16_t seq = 0;
    halvard_coop_vehicle_state state{};
    halvard_coop_ext ext{};  // sent once, with the next update
};

// A table of players or vehicles by id, with the marks of the tick being assembled.
template <class Entry, std::size_t N>
struct Table {
    bool used[N] = {};
    bool seen[N] = {};
    Entry entries[N] = {};

    Entry* find(std::uint16_t id) {
        for (std::size_t i = 0; i < N; ++i) {
            if (used[i] && entries[i].id == id) {
                return &entries[i];
            }
        }
        return nullptr;
    }
    const Entry* find(std::uint16_t id) const { return const_cast<Table*>(this)->find(id); }
    std::size_t index_of(const Entry* e) const { return static_cast<std::size_t>(e - entries); }
    Entry* add(std::uint16_t id) {
        for (std::size_t i = 0; i < N; ++i) {
            if (!used[i]) {
                used[i] = true;
                entries[i] = Entry{};
                entries[i].id = id;
                return &entries[i];
            }
        }
        return nullptr;
    }
    void clear_seen() { std::fill(seen, seen + N, false); }
};

struct Tick {
    bool active = false;
    bool done = false;
    std::uint32_t tick = 0;
    std::uint8_t parts = 0;
    std::uint8_t received = 0;
    bool have[HALVARD_COOP_MAX_PARTS] = {};
};

}  // namespace

struct halvard_coop_client {
    // Set at the start.
    halvard_coop_name name{};
    std::uint8_t flags = 0;
    std::uint32_t token = 0;
    std::uint32_t hello_every_ms = 0;
    std::uint32_t join_timeout_ms = 0;
    std::uint32_t silence_timeout_ms = 0;

    halvard_coop_client_status status = HALVARD_COOP_CLIENT_JOINING;
    bool leave_pending = false;
    std::uint64_t now = 0;
    std::uint64_t started = 0;
    std::uint64_t last_heard = 0;
    std::uint64_t next_hello = 0;
    // States go out at base + n * 1000 / rate, so that the rate holds where 1000 / rate is not
    // a whole number of milliseconds.
    std::uint64_t state_base = 0;
    std::uint64_t states_since_base = 0;
    std::uint8_t state_rate = 0;
    halvard_coop_welcome welcome{};

    // What the trainer tells us.
    std::uint16_t seq = 0;
    halvard_coop_player_state player{};
    halvard_coop_ext player_ext{};  // sent once, with the next State
    std::uint8_t hour = 12;
    std::uint8_t minute = 0;
    std::uint32_t weather = HALVARD_COOP_WEATHER_UNKNOWN;
    Car cars[HALVARD_COOP_CLIENT_MAX_CARS];

    // What the server told us.
    Table<halvard_coop_player_entry, HALVARD_COOP_CLIENT_MAX_PLAYERS> players;
    Table<halvard_coop_vehicle_entry, HALVARD_COOP_CLIENT_MAX_VEHICLES> vehicles;
    Tick tick;
    bool world_known = false;
    std::uint8_t has_world = 0;
    halvard_coop_world world{};
    bool has_role = false;
    halvard_coop_traffic_role role{};
    bool has_message = false;
    halvard_coop_message message{};

    // What goes out.
    halvard_coop_event events[HALVARD_COOP_CLIENT_MAX_EVENTS] = {};
    std::size_t event_first = 0;
    std::size_t event_count = 0;
    halvard_coop_event lost_event{};
    halvard_coop_datagram outbox[outbox_capacity] = {};
    std::size_t out_count = 0;
    std::size_t out_next = 0;
    halvard_coop_client_stats stats{};
};

namespace {

using Client = halvard_coop_client;

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

// ---- Events and datagrams --------------------------------------------------------------------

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

// Encodes one datagram into the outbox with `encode` (an encoder of coop.h).
template <class Msg, class Encode>
void send(Client& c, const Msg& msg, Encode encode) {
    if (c.out_count == outbox_capacity) {
        return;
    }
    halvard_coop_datagram& d = c.outbox[c.out_count];
    std::size_t written = 0;
    if (encode(&msg, d.bytes, sizeof d.bytes, &written) == HALVARD_COOP_OK) {
        d.size = static_cast<std::uint16_t>(written);
        ++c.out_count;
        ++c.stats.datagrams_out;
    }
}

void send_hello(Client& c) {
    halvard_coop_hello hello{};
    hello.token = c.token;
    hello.name = c.name;
    hello.flags = c.flags;
    send(c, hello, halvard_coop_encode_hello);
}

void send_state(Client& c) {
    static_assert(sizeof(halvard_coop_state) < 2048, "a State is built on the stack");
    halvard_coop_state state{};
    state.session = c.welcome.session;
    state.seq = ++c.seq;
    state.hour = c.hour;
    state.minute = c.minute;
    state.weather = c.weather;
    state.state = c.player;
    state.ext = c.player_ext;
    c.player_ext.len = 0;
    c.stats.seq = c.seq;
    send(c, state, halvard_coop_encode_state);
}

void send_cars(Client& c) {
    for (Car& car : c.cars) {
        if (!car.used) {
            continue;
        }
        halvard_coop_vehicle_update u{};
        u.session = c.welcome.session;
        u.seq = ++car.seq;
        u.vehicle = car.vehicle;
        u.handle = car.handle;
        u.state = car.state;
        u.ext = car.ext;
        car.ext.len = 0;
        send(c, u, halvard_coop_encode_vehicle_update);
    }
}

void send_leave(Client& c) {
    const halvard_coop_leave leave{c.welcome.session};
    // Twice: a lost Leave would keep the player on the server until its 10 s time-out.
    send(c, leave, halvard_coop_encode_leave);
    send(c, leave, halvard_coop_encode_leave);
}

halvard_coop_event& end_with(Client& c, halvard_coop_event_type type) {
    c.status = HALVARD_COOP_CLIENT_ENDED;
    return push_event(c, type);
}

// ---- Players, cars and ticks -----------------------------------------------------------------

void take_player(Client& c, const halvard_coop_player_entry& in) {
    halvard_coop_player_entry* p = c.players.find(in.id);
    if (p == nullptr) {
        p = c.players.add(in.id);
        if (p == nullptr) {
            return;
        }
        *p = in;
        c.players.seen[c.players.index_of(p)] = true;
        halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_PLAYER_APPEARED);
        e.body.player.id = in.id;
        e.body.player.seq = in.seq;
        e.body.player.state = in.state;
        e.body.player.name = in.name;
        return;
    }
    c.players.seen[c.players.index_of(p)] = true;
    p->name = in.name;
    p->ext = in.ext;
    if (halvard_coop_seq_newer(in.seq, p->seq) != 0) {
        p->seq = in.seq;
        p->state = in.state;
        halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_PLAYER_UPDATE);
        e.body.player.id = in.id;
        e.body.player.seq = in.seq;
        e.body.player.state = in.state;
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
        halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_VEHICLE_UPDATE);
        e.body.vehicle.id = in.id;
        e.body.vehicle.controller = in.controller;
        e.body.vehicle.seq = in.seq;
        e.body.vehicle.state = in.state;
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
template <class Entry, std::size_t N, class Fill>
void drop_unseen(Client& c, Table<Entry, N>& table, halvard_coop_event_type type, Fill fill) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table.used[i] && !table.seen[i]) {
            table.used[i] = false;
            fill(push_event(c, type), table.entries[i]);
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
    drop_unseen(c, c.players, HALVARD_COOP_EVENT_PLAYER_LEFT,
                [](halvard_coop_event& ev, const halvard_coop_player_entry& p) {
                    ev.body.player.id = p.id;
                    ev.body.player.seq = p.seq;
                    ev.body.player.state = p.state;
                });
    drop_unseen(c, c.vehicles, HALVARD_COOP_EVENT_VEHICLE_LEFT,
                [](halvard_coop_event& ev, const halvard_coop_vehicle_entry& v) {
                    ev.body.vehicle.id = v.id;
                    ev.body.vehicle.controller = v.controller;
                    ev.body.vehicle.seq = v.seq;
                    ev.body.vehicle.state = v.state;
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
    p->seq = u.seq;
    p->state = u.state;
    p->ext = u.ext;
    halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_PLAYER_UPDATE);
    e.body.player.id = u.player;
    e.body.player.seq = u.seq;
    e.body.player.state = u.state;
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

// ---- The session -----------------------------------------------------------------------------

void take_welcome(Client& c, const halvard_coop_welcome& w) {
    if (c.status != HALVARD_COOP_CLIENT_JOINING || w.token != c.token) {
        return;  // a repeated Welcome, or one for another attempt
    }
    c.status = HALVARD_COOP_CLIENT_PLAYING;
    c.welcome = w;
    std::uint8_t rate = w.player_rate != 0 ? w.player_rate : default_state_rate;
    rate = std::min(rate, max_state_rate);
    c.state_rate = rate;
    c.state_base = c.now;  // the first State goes out with the next update
    c.states_since_base = 0;
    halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_WELCOMED);
    e.body.welcomed.player = w.player;
    e.body.welcomed.session = w.session;
    e.body.welcomed.snapshot_hz = w.snapshot_hz;
    e.body.welcomed.player_rate = rate;
    e.body.welcomed.players = w.players;
    e.body.welcomed.max_players = w.max_players;
    e.body.welcomed.stream_radius = w.stream_radius;
    e.body.welcomed.flags = w.flags;
    e.body.welcomed.server_name = w.server_name;
}

void take_while_playing(Client& c, const halvard_coop_message& m) {
    switch (m.kind) {
        case HALVARD_COOP_SNAPSHOT:
            return take_snapshot_part(c, m.body.snapshot);
        case HALVARD_COOP_PLAYER_UPDATE:
            return take_player_update(c, m.body.player_update);
        case HALVARD_COOP_VEHICLE_ID:
            return take_vehicle_id(c, m.body.vehicle_id);
        case HALVARD_COOP_LIFE_EVENTS:
            for (std::size_t i = 0; i < m.body.life_events.event_count; ++i) {
                halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_LIFE);
                e.body.life.player = m.body.life_events.player;
                e.body.life.event = m.body.life_events.events[i];
            }
            return;
        case HALVARD_COOP_TRAFFIC_ROLE: {
            c.has_role = true;
            c.role = m.body.traffic_role;
            halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_TRAFFIC_ROLE);
            e.body.traffic_role.role = c.role.role;
            e.body.traffic_role.owner = c.role.owner;
            return;
        }
        case HALVARD_COOP_TRAFFIC_SET:
        case HALVARD_COOP_DISPATCH_SET:
        case HALVARD_COOP_TRAFFIC_HITS: {
            c.has_message = true;
            halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_MESSAGE);
            e.body.message.kind = m.kind;
            return;
        }
        default:
            return;
    }
}

bool from_server(std::uint8_t kind) {
    switch (kind) {
        case HALVARD_COOP_WELCOME:
        case HALVARD_COOP_BYE:
        case HALVARD_COOP_SNAPSHOT:
        case HALVARD_COOP_VEHICLE_ID:
        case HALVARD_COOP_TRAFFIC_SET:
        case HALVARD_COOP_TRAFFIC_ROLE:
        case HALVARD_COOP_TRAFFIC_HITS:
        case HALVARD_COOP_DISPATCH_SET:
        case HALVARD_COOP_PLAYER_UPDATE:
        case HALVARD_COOP_LIFE_EVENTS:
            return true;
        default:
            return false;
    }
}

halvard_coop_result receive(Client* c, const std::uint8_t* data, std::size_t size,
                            std::uint64_t now) {
    if (c == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    c->now = std::max(c->now, now);
    c->has_message = false;
    const halvard_coop_result r = halvard_coop_decode(data, size, &c->message);
    const bool live =
        c->status == HALVARD_COOP_CLIENT_JOINING || c->status == HALVARD_COOP_CLIENT_PLAYING;
    if (r != HALVARD_COOP_OK || !live || !from_server(c->message.kind)) {
        return r;
    }
    ++c->stats.datagrams_in;
    c->last_heard = c->now;
    if (c->message.kind == HALVARD_COOP_BYE) {
        end_with(*c, HALVARD_COOP_EVENT_BYE).body.bye.reason = c->message.body.bye.reason;
    } else if (c->message.kind == HALVARD_COOP_WELCOME) {
        take_welcome(*c, c->message.body.welcome);
    } else if (c->status == HALVARD_COOP_CLIENT_PLAYING) {
        take_while_playing(*c, c->message);
    }
    return r;
}

std::uint64_t next_state_at(const Client& c) {
    return c.state_base + c.states_since_base * 1000u / c.state_rate;
}

void update(Client* c, std::uint64_t now) {
    if (c == nullptr) {
        return;
    }
    c->now = std::max(c->now, now);
    if (c->out_next == c->out_count) {
        c->out_next = c->out_count = 0;
    }
    if (c->leave_pending) {
        c->leave_pending = false;
        send_leave(*c);
        return;
    }
    if (c->status == HALVARD_COOP_CLIENT_JOINING) {
        if (since(c->now, c->started) >= c->join_timeout_ms) {
            end_with(*c, HALVARD_COOP_EVENT_TIMED_OUT).body.timed_out.joining = 1;
        } else if (c->now >= c->next_hello) {
            send_hello(*c);
            c->next_hello = c->now + c->hello_every_ms;
        }
        return;
    }
    if (c->status != HALVARD_COOP_CLIENT_PLAYING) {
        return;
    }
    if (since(c->now, c->last_heard) >= c->silence_timeout_ms) {
        end_with(*c, HALVARD_COOP_EVENT_TIMED_OUT).body.timed_out.joining = 0;
        return;
    }
    if (c->now >= next_state_at(*c)) {
        send_state(*c);
        send_cars(*c);
        ++c->states_since_base;
        // After a stall the client goes on from now instead of sending the missed States.
        if (next_state_at(*c) <= c->now) {
            c->state_base = c->now;
            c->states_since_base = 0;
        }
    }
}

// A name of at most `max_name_text` bytes before its NUL; false for a longer one.
bool set_name(halvard_coop_name& name, const char* text) {
    std::size_t n = 0;
    while (n <= max_name_text && text[n] != '\0') {
        ++n;
    }
    if (n > max_name_text) {
        return false;
    }
    // Longer than the name struct holds: cut as the name writer cuts, on a character boundary.
    const halvard_coop_result r = halvard_coop_name_set(&name, text);
    return r == HALVARD_COOP_OK || r == HALVARD_COOP_ERR_CAPACITY;
}

halvard_coop_result init(void* memory, std::size_t size, const halvard_coop_client_config* config,
                         std::uint64_t now, Client** out) {
    if (memory == nullptr || out == nullptr || config == nullptr || config->name == nullptr ||
        config->token == 0 || size < sizeof(Client) ||
        reinterpret_cast<std::uintptr_t>(memory) % alignof(Client) != 0) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    halvard_coop_name name{};
    if (!set_name(name, config->name)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    Client* c = new (memory) Client{};
    c->name = name;
    c->flags = config->flags;
    c->token = config->token;
    c->hello_every_ms =
        config->hello_every_ms != 0 ? config->hello_every_ms : default_hello_every_ms;
    c->join_timeout_ms = config->join_timeout_ms != 0 ? config->join_timeout_ms : default_timeout_ms;
    c->silence_timeout_ms =
        config->silence_timeout_ms != 0 ? config->silence_timeout_ms : default_timeout_ms;
    c->now = c->started = c->last_heard = c->next_hello = now;
    *out = c;
    return HALVARD_COOP_OK;
}

// The State encoder's verdict on a player state and its records.
halvard_coop_result check_player(const halvard_coop_player_state& s, const halvard_coop_ext* ext) {
    halvard_coop_state probe{};
    probe.session = 1;
    probe.state = s;
    if (ext != nullptr) {
        probe.ext = *ext;
    }
    std::uint8_t scratch[HALVARD_COOP_MAX_DATAGRAM];
    std::size_t written = 0;
    return halvard_coop_encode_state(&probe, scratch, sizeof scratch, &written);
}

halvard_coop_result set_player(Client* c, const halvard_coop_player_state* s,
                               const halvard_coop_ext* ext) {
    if (c == nullptr || s == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    const halvard_coop_result r = check_player(*s, ext);
    if (r != HALVARD_COOP_OK) {
        return r;
    }
    c->player = *s;
    c->player_ext.len = 0;
    if (ext != nullptr) {
        c->player_ext = *ext;
    }
    return HALVARD_COOP_OK;
}

Car* car_slot(Client& c, std::uint16_t handle) {
    Car* free = nullptr;
    for (Car& car : c.cars) {
        if (car.used && car.handle == handle) {
            return &car;
        }
        if (!car.used && free == nullptr) {
            free = &car;
        }
    }
    return free;
}

halvard_coop_result set_car(Client* c, std::uint16_t handle, std::uint16_t vehicle,
                            const halvard_coop_vehicle_state* s, const halvard_coop_ext* ext) {
    if (c == nullptr || s == nullptr || handle == 0) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    halvard_coop_vehicle_update probe{};
    probe.session = 1;
    probe.handle = handle;
    probe.vehicle = vehicle;
    probe.state = *s;
    if (ext != nullptr) {
        probe.ext = *ext;
    }
    std::uint8_t scratch[HALVARD_COOP_MAX_DATAGRAM];
    std::size_t written = 0;
    const halvard_coop_result r =
        halvard_coop_encode_vehicle_update(&probe, scratch, sizeof scratch, &written);
    if (r != HALVARD_COOP_OK) {
        return r;
    }
    Car* car = car_slot(*c, handle);
    if (car == nullptr) {
        return HALVARD_COOP_ERR_CAPACITY;
    }
    if (!car->used || car->state.ident != s->ident) {
        // Another car under this handle: the server gives it an id of its own.
        *car = Car{};
        car->used = true;
        car->handle = handle;
    }
    if (vehicle != 0) {
        car->vehicle = vehicle;
    }
    car->state = *s;
    car->ext = probe.ext;
    return HALVARD_COOP_OK;
}

}  // namespace

extern "C" {

size_t halvard_coop_client_size(void) {
    return sizeof(Client);
}

halvard_coop_result halvard_coop_client_init(void* memory, size_t size,
                                             const halvard_coop_client_config* config,
                                             uint64_t now_ms, halvard_coop_client** client) {
    return init(memory, size, config, now_ms, client);
}

halvard_coop_result halvard_coop_client_receive(halvard_coop_client* client, const uint8_t* data,
                                                size_t size, uint64_t now_ms) {
    return receive(client, data, size, now_ms);
}

void halvard_coop_client_update(halvard_coop_client* client, uint64_t now_ms) {
    update(client, now_ms);
}

int halvard_coop_client_next_datagram(halvard_coop_client* client, const uint8_t** data,
                                      size_t* size) {
    if (client == nullptr || data == nullptr || size == nullptr ||
        client->out_next == client->out_count) {
        return 0;
    }
    const halvard_coop_datagram& d = client->outbox[client->out_next++];
    *data = d.bytes;
    *size = d.size;
    return 1;
}

halvard_coop_result halvard_coop_client_set_player(halvard_coop_client* client,
                                                   const halvard_coop_player_state* state,
                                                   const halvard_coop_ext* ext) {
    return set_player(client, state, ext);
}

void halvard_coop_client_set_clock(halvard_coop_client* client, uint8_t hour, uint8_t minute,
                                   uint32_t weather) {
    if (client != nullptr) {
        client->hour = hour;
        client->minute = minute;
        client->weather = weather;
    }
}

halvard_coop_result halvard_coop_client_set_car(halvard_coop_client* client, uint16_t handle,
                                                uint16_t vehicle,
                                                const halvard_coop_vehicle_state* state,
                                                const halvard_coop_ext* ext) {
    return set_car(client, handle, vehicle, state, ext);
}

int halvard_coop_client_remove_car(halvard_coop_client* client, uint16_t handle) {
    if (client == nullptr) {
        return 0;
    }
    for (Car& car : client->cars) {
        if (car.used && car.handle == handle) {
            car = Car{};
            return 1;
        }
    }
    return 0;
}

void halvard_coop_client_leave(halvard_coop_client* client) {
    if (client == nullptr) {
        return;
    }
    if (client->status == HALVARD_COOP_CLIENT_PLAYING) {
        client->leave_pending = true;
    }
    if (client->status == HALVARD_COOP_CLIENT_PLAYING ||
        client->status == HALVARD_COOP_CLIENT_JOINING) {
        client->status = HALVARD_COOP_CLIENT_LEFT;
    }
}

halvard_coop_client_status halvard_coop_client_status_of(const halvard_coop_client* client) {
    return client != nullptr ? client->status : HALVARD_COOP_CLIENT_ENDED;
}

int halvard_coop_client_poll(halvard_coop_client* client, halvard_coop_event* event) {
    if (client == nullptr || event == nullptr || client->event_count == 0) {
        return 0;
    }
    *event = client->events[client->event_first];
    client->event_first = (client->event_first + 1) % HALVARD_COOP_CLIENT_MAX_EVENTS;
    --client->event_count;
    return 1;
}

const halvard_coop_welcome* halvard_coop_client_welcome(const halvard_coop_client* client) {
    if (client == nullptr || client->welcome.session == 0) {
        return nullptr;
    }
    return &client->welcome;
}

const halvard_coop_player_entry* halvard_coop_client_player(const halvard_coop_client* client,
                                                            uint16_t id) {
    return client != nullptr ? client->players.find(id) : nullptr;
}

const halvard_coop_vehicle_entry* halvard_coop_client_vehicle(const halvard_coop_client* client,
                                                              uint16_t id) {
    return client != nullptr ? client->vehicles.find(id) : nullptr;
}

const halvard_coop_traffic_role* halvard_coop_client_traffic_role(
    const halvard_coop_client* client) {
    return client != nullptr && client->has_role ? &client->role : nullptr;
}

const halvard_coop_message* halvard_coop_client_message(const halvard_coop_client* client) {
    return client != nullptr && client->has_message ? &client->message : nullptr;
}

void halvard_coop_client_stats_of(const halvard_coop_client* client,
                                  halvard_coop_client_stats* stats) {
    if (client != nullptr && stats != nullptr) {
        *stats = client->stats;
    }
}

}  // extern "C"
