// The client layer of coop.h: one trainer's session with one server, in the caller's memory,
// with the time passed in. It speaks through the library's own encoders and decoder, so what it
// sends is refused and what it reads is checked exactly as a trainer's own calls would be. What
// the server tells during the session is taken in client_view.cpp.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "client_state.hpp"

namespace {

// These two defaults replace a config value of 0 in init; the second serves both the join limit
// and the silence limit.
constexpr std::uint32_t default_hello_every_ms = 250;
constexpr std::uint32_t default_timeout_ms = 10000;
constexpr std::uint8_t default_state_rate = 20;
constexpr std::uint8_t max_state_rate = 60;
constexpr std::size_t max_name_text = 255;

using namespace halvard::coop::client;

// Unsigned subtraction would wrap when `then` lies ahead of `now`, and a huge result would look
// like a time-out. So since(100, 250) gives 0 and since(250, 100) gives 150.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

// ---- Datagrams -------------------------------------------------------------------------------

// Encodes one datagram into the outbox with `encode` (an encoder of coop.h).
template <class Msg, class Encode>
void send(Client& c, const Msg& msg, Encode encode) {
    // With no slot left the datagram is given up without a report. Slots come free in update, once
    // next_datagram has handed out everything queued.
    if (c.out_count == outbox_capacity) {
        return;
    }
    halvard_coop_datagram& d = c.outbox[c.out_count];
    std::size_t written = 0;
    // The count moves on only when the encoder accepts the message, so a refused one leaves its
    // slot to be overwritten by the next and is missing from the statistics.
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
    // Counted up before use, so the first State of a session bears 1.
    state.seq = ++c.seq;
    state.hour = c.hour;
    state.minute = c.minute;
    state.weather = c.weather;
    state.state = c.player;
    state.ext = c.player_ext;
    // The records were copied into `state` just above; emptying the kept ones here makes them go
    // out once, and later States carry none until set_player gives new ones.
    c.player_ext.len = 0;
    c.stats.seq = c.seq;
    send(c, state, halvard_coop_encode_state);
}

// Sends one update for each car in use. Each car counts its own sequence, and `vehicle` stays 0
// until the trainer passes an id or the server's VehicleId fills it in.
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

// Ends the session from this side and returns the queued event so that the caller can fill in its
// body. Once the status is ENDED, receive ignores what it decodes and update sends nothing.
halvard_coop_event& end_with(Client& c, halvard_coop_event_type type) {
    c.status = HALVARD_COOP_CLIENT_ENDED;
    return push_event(c, type);
}

// ---- The session -----------------------------------------------------------------------------

void take_welcome(Client& c, const halvard_coop_welcome& w) {
    if (c.status != HALVARD_COOP_CLIENT_JOINING || w.token != c.token) {
        return;  // a repeated Welcome, or one for another attempt
    }
    c.status = HALVARD_COOP_CLIENT_PLAYING;
    // Kept whole, because the session number in it goes into every later State, car update and
    // Leave.
    c.welcome = w;
    // Brings the rate into 1 to 60: 0 becomes 20, and 90 becomes 60. next_state_at divides by it,
    // so it must be set and nonzero while the client is playing.
    std::uint8_t rate = w.player_rate != 0 ? w.player_rate : default_state_rate;
    rate = std::min(rate, max_state_rate);
    c.state_rate = rate;
    c.state_base = c.now;  // the first State goes out with the next update
    c.states_since_base = 0;
    halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_WELCOMED);
    e.body.welcomed.player = w.player;
    e.body.welcomed.session = w.session;
    e.body.welcomed.snapshot_hz = w.snapshot_hz;
    // The event tells the rate really used; the kept Welcome still holds the server's own number.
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
            // One datagram can carry several life events; each becomes an event of its own, in the
            // order listed.
            for (std::size_t i = 0; i < m.body.life_events.event_count; ++i) {
                halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_LIFE);
                e.body.life.player = m.body.life_events.player;
                e.body.life.event = m.body.life_events.events[i];
            }
            return;
        case HALVARD_COOP_TRAFFIC_ROLE: {
            // Kept beside the event, so the trainer can ask for the current role at any later time
            // through halvard_coop_client_traffic_role.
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
            // These messages are not copied: the event names only the kind, and the content stays
            // in `c.message`. The trainer must read it through halvard_coop_client_message before
            // the next receive, which decodes over it.
            c.has_message = true;
            halvard_coop_event& e = push_event(c, HALVARD_COOP_EVENT_MESSAGE);
            e.body.message.kind = m.kind;
            return;
        }
        default:
            return;
    }
}

// Kinds outside this list may decode well, yet receive neither counts them nor lets them put off
// the silence time-out.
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
    // The client's time never runs backwards: after a call at 1000, one at 990 still counts as
    // 1000.
    c->now = std::max(c->now, now);
    // Cleared before decoding, because the decoder writes into the very message that
    // halvard_coop_client_message hands out.
    c->has_message = false;
    const halvard_coop_result r = halvard_coop_decode(data, size, &c->message);
    const bool live =
        c->status == HALVARD_COOP_CLIENT_JOINING || c->status == HALVARD_COOP_CLIENT_PLAYING;
    // The decoder's verdict is returned even for a datagram that is then ignored, so OK means that
    // it was well formed, not that it changed the session.
    if (r != HALVARD_COOP_OK || !live || !from_server(c->message.kind)) {
        return r;
    }
    ++c->stats.datagrams_in;
    // Restarts the silence time-out, even for a datagram without further effect such as a repeated
    // Welcome. The join time-out is measured from `started` and is not put off by this.
    c->last_heard = c->now;
    if (c->message.kind == HALVARD_COOP_BYE) {
        end_with(*c, HALVARD_COOP_EVENT_BYE).body.bye.reason = c->message.body.bye.reason;
    } else if (c->message.kind == HALVARD_COOP_WELCOME) {
        // While joining, only a Welcome or a Bye has an effect; anything else from the server is
        // passed over until the session exists.
        take_welcome(*c, c->message.body.welcome);
    } else if (c->status == HALVARD_COOP_CLIENT_PLAYING) {
        take_while_playing(*c, c->message);
    }
    return r;
}

std::uint64_t next_state_at(const Client& c) {
    // Multiplying before dividing keeps rounding from adding up. At a rate of 60 the States fall
    // due 16, 33 and 50 ms after the base, and the 60th exactly 1000 ms after it; steps of a fixed
    // 16 ms would reach only 960.
    return c.state_base + c.states_since_base * 1000u / c.state_rate;
}

void update(Client* c, std::uint64_t now) {
    if (c == nullptr) {
        return;
    }
    c->now = std::max(c->now, now);
    // The outbox starts over only when everything in it was handed out; otherwise new datagrams
    // queue up behind those still waiting.
    if (c->out_next == c->out_count) {
        c->out_next = c->out_count = 0;
    }
    // Must come before the status checks: halvard_coop_client_leave has already set the status to
    // LEFT, and the checks below would return without sending the Leave.
    if (c->leave_pending) {
        c->leave_pending = false;
        send_leave(*c);
        return;
    }
    if (c->status == HALVARD_COOP_CLIENT_JOINING) {
        // Tested before the Hello, so the update that reaches the limit ends the attempt and sends
        // nothing more.
        if (since(c->now, c->started) >= c->join_timeout_ms) {
            end_with(*c, HALVARD_COOP_EVENT_TIMED_OUT).body.timed_out.joining = 1;
        } else if (c->now >= c->next_hello) {
            send_hello(*c);
            // Counted from now rather than from the missed due time, so a late update sends one
            // Hello and not a burst.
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
    // Cars have no timer of their own; they follow the State at its rate. An update sends at most
    // one such round, however late it comes.
    if (c->now >= next_state_at(*c)) {
        send_state(*c);
        send_cars(*c);
        ++c->states_since_base;
        // After a stall the client goes on from now instead of sending the missed States: the
        // State just sent is the first of the new count.
        if (next_state_at(*c) <= c->now) {
            // For example, at rate 20 with base 0 and 5 States counted, the next is due at 250. If
            // update comes at 1000, the count becomes 6 and the next due time 300 is already past;
            // with base 1000 and count 1 it becomes 1050.
            c->state_base = c->now;
            c->states_since_base = 1;
        }
    }
}

// A name of at most `max_name_text` bytes before its NUL; false for a longer one.
bool set_name(halvard_coop_name& name, const char* text) {
    std::size_t n = 0;
    // The length is tested first, so at most 256 bytes are read even when no NUL turns up. A text
    // of 255 bytes leaves the loop with n = 255 and passes; a longer one reaches 256 and is
    // refused.
    while (n <= max_name_text && text[n] != '\0') {
        ++n;
    }
    if (n > max_name_text) {
        return false;
    }
    // Longer than the name struct holds: cut as the name writer cuts, on a character boundary.
    const halvard_coop_result r = halvard_coop_name_set(&name, text);
    // A capacity result means the name was shortened to fit, which is accepted; other errors
    // refuse the name.
    return r == HALVARD_COOP_OK || r == HALVARD_COOP_ERR_CAPACITY;
}

halvard_coop_result init(void* memory, std::size_t size, const halvard_coop_client_config* config,
                         std::uint64_t now, Client** out) {
    if (memory == nullptr || out == nullptr || config == nullptr || config->name == nullptr ||
        config->token == 0 || size < sizeof(Client) ||
        reinterpret_cast<std::uintptr_t>(memory) % alignof(Client) != 0) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // The name is checked in a local first, so a refused config leaves both the caller's memory
    // and `*out` untouched.
    halvard_coop_name name{};
    if (!set_name(name, config->name)) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    // Builds the client in the caller's block, with every field at its default. The block belongs
    // to the caller and must outlive all use of the handle.
    Client* c = new (memory) Client{};
    c->name = name;
    c->flags = config->flags;
    c->token = config->token;
    c->hello_every_ms =
        config->hello_every_ms != 0 ? config->hello_every_ms : default_hello_every_ms;
    c->join_timeout_ms =
        config->join_timeout_ms != 0 ? config->join_timeout_ms : default_timeout_ms;
    c->silence_timeout_ms =
        config->silence_timeout_ms != 0 ? config->silence_timeout_ms : default_timeout_ms;
    // With `next_hello` at the start time, the first update already sends a Hello.
    c->now = c->started = c->last_heard = c->next_hello = now;
    *out = c;
    return HALVARD_COOP_OK;
}

// What `encode` makes of `probe` given a session and the records `ext`: a state the server
// would drop is refused when the trainer gives it, not when it goes out.
template <class Msg, class Encode>
halvard_coop_result verdict(Msg& probe, const halvard_coop_ext* ext, Encode encode) {
    // The trainer may give states before the Welcome, when no session number is known yet. The 1
    // goes only into the scratch buffer, which is thrown away.
    probe.session = 1;
    if (ext != nullptr) {
        probe.ext = *ext;
    }
    std::uint8_t scratch[HALVARD_COOP_MAX_DATAGRAM];
    std::size_t written = 0;
    return encode(&probe, scratch, sizeof scratch, &written);
}

halvard_coop_result set_player(Client* c, const halvard_coop_player_state* s,
                               const halvard_coop_ext* ext) {
    if (c == nullptr || s == nullptr) {
        return HALVARD_COOP_ERR_ARGUMENT;
    }
    halvard_coop_state probe{};
    probe.state = *s;
    const halvard_coop_result r = verdict(probe, ext, halvard_coop_encode_state);
    if (r != HALVARD_COOP_OK) {
        return r;
    }
    // Stored only after the encoder accepted it, so a refused call leaves the previous state in
    // place to be sent on.
    c->player = *s;
    // Without records of its own, a call leaves those not sent yet to go with the next State.
    if (ext != nullptr) {
        c->player_ext = *ext;
    }
    return HALVARD_COOP_OK;
}

// Finds the slot that holds `handle`, else the first free one, else null. The scan can't stop at a
// free slot: with cars in slots 0 and 1 and the first removed, the second is still found in slot 1
// instead of being entered twice.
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
    probe.handle = handle;
    probe.vehicle = vehicle;
    probe.state = *s;
    const halvard_coop_result r = verdict(probe, ext, halvard_coop_encode_vehicle_update);
    if (r != HALVARD_COOP_OK) {
        return r;
    }
    Car* car = car_slot(*c, handle);
    if (car == nullptr) {
        return HALVARD_COOP_ERR_CAPACITY;
    }
    // Emptying the slot also puts its sequence and vehicle id back to 0 and drops unsent records.
    // With the same `ident` all of these are kept, and the sequence runs on.
    if (!car->used || car->state.ident != s->ident) {
        // Another car under this handle: the server gives it an id of its own.
        *car = Car{};
        car->used = true;
        car->handle = handle;
    }
    // 0 means the trainer names no id, so one already learned from the server's VehicleId stays.
    if (vehicle != 0) {
        car->vehicle = vehicle;
    }
    car->state = *s;
    if (ext != nullptr) {
        car->ext = *ext;
    }
    return HALVARD_COOP_OK;
}

}  // namespace

extern "C" {

// To be asked before init, which refuses a smaller block or one not aligned for the struct.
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

// Hands out the queued datagrams in order, one per call, and returns 0 when none is left; call it
// until then after each update. `*data` points into the outbox, whose slots are written again only
// by a later update.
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

// The values go with every later State until the next call. Before the first call a State says
// 12:00 with unknown weather.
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

// Nothing is sent about the removal; the car's updates simply stop. The same handle given again
// later starts as a new car, with its sequence from 1 and no vehicle id unless one is passed.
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
    // Only marks the Leave as due: one more update must follow to queue it, and next_datagram to
    // fetch it. While joining there is no session to leave, so only the status changes.
    if (client->status == HALVARD_COOP_CLIENT_PLAYING) {
        client->leave_pending = true;
    }
    if (client->status == HALVARD_COOP_CLIENT_PLAYING ||
        client->status == HALVARD_COOP_CLIENT_JOINING) {
        client->status = HALVARD_COOP_CLIENT_LEFT;
    }
}

halvard_coop_client_status halvard_coop_client_status_of(const halvard_coop_client* client) {
    // A null client reads as ENDED, so a caller's loop on the status stops.
    return client != nullptr ? client->status : HALVARD_COOP_CLIENT_ENDED;
}

int halvard_coop_client_poll(halvard_coop_client* client, halvard_coop_event* event) {
    if (client == nullptr || event == nullptr || client->event_count == 0) {
        return 0;
    }
    *event = client->events[client->event_first];
    // The queue is a ring: the oldest event is copied out and the start moves on, wrapping to 0
    // after the last slot. Polling frees room, without which push_event gives up new events.
    client->event_first = (client->event_first + 1) % HALVARD_COOP_CLIENT_MAX_EVENTS;
    --client->event_count;
    return 1;
}

const halvard_coop_welcome* halvard_coop_client_welcome(const halvard_coop_client* client) {
    // A session of 0 marks that no Welcome was taken. Since nothing clears it afterwards, the
    // Welcome can still be read once the session has ended.
    if (client == nullptr || client->welcome.session == 0) {
        return nullptr;
    }
    return &client->welcome;
}

// The pointer leads into the live table: a later receive may change the entry, or free its slot
// and give it to another player. Copy what must last.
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
    // Null unless the last receive brought a traffic set, a dispatch set or traffic hits while
    // playing.
    return client != nullptr && client->has_message ? &client->message : nullptr;
}

void halvard_coop_client_stats_of(const halvard_coop_client* client,
                                  halvard_coop_client_stats* stats) {
    if (client != nullptr && stats != nullptr) {
        *stats = client->stats;
    }
}

}  // extern "C"
