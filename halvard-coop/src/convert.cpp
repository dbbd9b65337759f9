#include "convert.hpp"

#include <algorithm>
#include <cstring>

namespace halvard::coop {

namespace {

constexpr std::uint8_t max_mode = HALVARD_COOP_MODE_UPDATE;
constexpr std::uint8_t max_role = HALVARD_COOP_ROLE_FOLLOWER;
// What a snapshot without world carries on the wire.
constexpr halvard_coop_world no_world{0xFFFFFFFFu, 0, 0};

static_assert(static_cast<int>(TrafficMode::Whole) == HALVARD_COOP_MODE_WHOLE &&
              static_cast<int>(TrafficMode::Part) == HALVARD_COOP_MODE_PART &&
              static_cast<int>(TrafficMode::Update) == HALVARD_COOP_MODE_UPDATE);
static_assert(static_cast<int>(Role::Own) == HALVARD_COOP_ROLE_OWN &&
              static_cast<int>(Role::Owner) == HALVARD_COOP_ROLE_OWNER &&
              static_cast<int>(Role::Follower) == HALVARD_COOP_ROLE_FOLLOWER);
static_assert(HALVARD_COOP_MAX_DATAGRAM == max_datagram && HALVARD_COOP_MAX_EXT == max_ext &&
              HALVARD_COOP_MAX_NAME == max_name &&
              HALVARD_COOP_PROTOCOL_VERSION == protocol_version);
static_assert(HALVARD_COOP_MAX_LIFE_EVENTS == LifeEvents::max_events &&
              HALVARD_COOP_MAX_LOOK_PAIRS == TrafficLook::max_pairs &&
              HALVARD_COOP_MAX_MEMBERS == TrafficRole::max_members &&
              HALVARD_COOP_MAX_PARTS == Snapshot::max_parts);

Vec3 vec3(const halvard_coop_vec3& v) {
    return {v.x, v.y, v.z};
}
halvard_coop_vec3 vec3(const Vec3& v) {
    return {v.x, v.y, v.z};
}
Quat quat(const halvard_coop_quat& q) {
    return {q.x, q.y, q.z, q.w};
}
halvard_coop_quat quat(const Quat& q) {
    return {q.x, q.y, q.z, q.w};
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::uint8_t (&bytes)[N]) {
    std::array<std::uint8_t, N> out{};
    std::copy(std::begin(bytes), std::end(bytes), out.begin());
    return out;
}

template <std::size_t N>
void copy_array(const std::array<std::uint8_t, N>& bytes, std::uint8_t (&out)[N]) {
    std::copy(bytes.begin(), bytes.end(), std::begin(out));
}

std::uint8_t as_byte(std::size_t n) {
    return static_cast<std::uint8_t>(n);
}

}  // namespace

// ---- C structs to protocol values ------------------------------------------------------------

std::size_t ToProto::count(std::size_t n, std::size_t capacity) {
    if (n > capacity) {
        ok_ = false;
        return 0;
    }
    return n;
}

std::uint8_t ToProto::enumerator(std::uint8_t value, std::uint8_t max) {
    return static_cast<std::uint8_t>(count(value, max));
}

std::string ToProto::name(const halvard_coop_name& n) {
    return std::string(n.text, count(n.len, HALVARD_COOP_NAME_CAPACITY - 1));
}

Bytes ToProto::ext(const halvard_coop_ext& e) {
    return Bytes(e.bytes, e.bytes + count(e.len, HALVARD_COOP_MAX_EXT));
}

PlayerState ToProto::player_state(const halvard_coop_player_state& s) {
    PlayerState out;
    out.pos = vec3(s.pos);
    out.vel = vec3(s.vel);
    out.heading = s.heading;
    out.ident = s.ident;
    out.aux = s.aux;
    out.flags = s.flags;
    out.vehicle = s.vehicle;
    out.seat = s.seat;
    return out;
}

VehicleState ToProto::vehicle_state(const halvard_coop_vehicle_state& s) {
    VehicleState out;
    out.ident = s.ident;
    out.pos = vec3(s.pos);
    out.rot = quat(s.rot);
    out.vel = vec3(s.vel);
    out.aux = s.aux;
    out.aux_a = s.aux_a;
    out.aux_b = s.aux_b;
    return out;
}

TrafficCar ToProto::car(const halvard_coop_traffic_car& c) {
    TrafficCar out;
    out.id = c.id;
    out.ident = array_of(c.ident);
    out.pos = vec3(c.pos);
    out.rot = quat(c.rot);
    out.vel = vec3(c.vel);
    out.kind = c.kind;
    out.flags = c.flags;
    out.aux = array_of(c.aux);
    out.extras = array_of(c.extras);
    out.level = c.level;
    if (c.has_look != 0) {
        TrafficLook& look = out.look.emplace();
        look.head = {c.look.head[0], c.look.head[1]};
        look.mark = c.look.mark != 0;
        const std::size_t n = count(c.look.pair_count, HALVARD_COOP_MAX_LOOK_PAIRS);
        for (std::size_t i = 0; i < n; ++i) {
            look.pairs.push_back({c.look.pairs[i][0], c.look.pairs[i][1]});
        }
    }
    return out;
}

TrafficPed ToProto::ped(const halvard_coop_traffic_ped& p) {
    TrafficPed out;
    out.id = p.id;
    out.ident = array_of(p.ident);
    out.pos = vec3(p.pos);
    out.heading = p.heading;
    out.vel = {p.vel.x, p.vel.y};
    out.flags = p.flags;
    out.extra = p.extra;
    out.extra_arg = p.extra_arg;
    return out;
}

traffic::ListBody ToProto::lists(const halvard_coop_traffic_lists& l) {
    traffic::ListBody out;
    out.mode = static_cast<TrafficMode>(enumerator(l.mode, max_mode));
    out.part = l.part;
    out.parts = l.parts;
    const std::size_t cars = count(l.car_count, HALVARD_COOP_LIST_MAX_CARS);
    for (std::size_t i = 0; i < cars; ++i) {
        out.cars.push_back(car(l.cars[i]));
    }
    if (l.has_peds != 0) {
        auto& peds = out.peds.emplace();
        const std::size_t n = count(l.ped_count, HALVARD_COOP_LIST_MAX_PEDS);
        for (std::size_t i = 0; i < n; ++i) {
            peds.push_back(ped(l.peds[i]));
        }
    }
    return out;
}

TrafficReport ToProto::report(const halvard_coop_traffic_report& r) {
    traffic::ListBody body = lists(r.lists);
    return TrafficReport{r.session,           r.set_id,   body.mode,
                         body.part,           body.parts, std::move(body.cars),
                         std::move(body.peds)};
}

TrafficMsg ToProto::msg(const halvard_coop_traffic_msg& m) {
    traffic::ListBody body = lists(m.lists);
    return TrafficMsg{m.clock_ms,
                      m.owner,
                      m.set_id,
                      body.mode,
                      body.part,
                      body.parts,
                      std::move(body.cars),
                      std::move(body.peds)};
}

PlayerEntry ToProto::player_entry(const halvard_coop_player_entry& e) {
    return PlayerEntry{e.id, e.seq, name(e.name), player_state(e.state), ext(e.ext)};
}

VehicleEntry ToProto::vehicle_entry(const halvard_coop_vehicle_entry& e) {
    return VehicleEntry{e.id, e.controller, e.seq, vehicle_state(e.state), ext(e.ext)};
}

Hello ToProto::hello(const halvard_coop_hello& h) {
    return Hello{h.token, name(h.name), h.flags};
}

State ToProto::state(const halvard_coop_state& s) {
    return State{s.session, s.seq, s.hour, s.minute, s.weather, player_state(s.state), ext(s.ext)};
}

VehicleUpdate ToProto::vehicle_update(const halvard_coop_vehicle_update& v) {
    return VehicleUpdate{v.session, v.seq, v.vehicle, v.handle, vehicle_state(v.state), ext(v.ext)};
}

Welcome ToProto::welcome(const halvard_coop_welcome& w) {
    Welcome out;
    out.token = w.token;
    out.session = w.session;
    out.player = w.player;
    out.snapshot_hz = w.snapshot_hz;
    out.clock_ms = w.clock_ms;
    out.players = w.players;
    out.max_players = w.max_players;
    out.stream_radius = w.stream_radius;
    out.server_name = name(w.server_name);
    out.flags = w.flags;
    out.player_rate = w.player_rate;
    return out;
}

Snapshot ToProto::snapshot(const halvard_coop_snapshot_part& s) {
    Snapshot out;
    out.tick = s.tick;
    out.clock_ms = s.clock_ms;
    out.players_total = s.players_total;
    out.max_players = s.max_players;
    if (s.has_world != 0) {
        out.world = World{s.world.weather, s.world.hour, s.world.minute};
    }
    out.part = s.part;
    out.parts = s.parts;
    const std::size_t players = count(s.player_count, HALVARD_COOP_PART_MAX_PLAYERS);
    for (std::size_t i = 0; i < players; ++i) {
        out.players.push_back(player_entry(s.players[i]));
    }
    const std::size_t vehicles = count(s.vehicle_count, HALVARD_COOP_PART_MAX_VEHICLES);
    for (std::size_t i = 0; i < vehicles; ++i) {
        out.vehicles.push_back(vehicle_entry(s.vehicles[i]));
    }
    return out;
}

TrafficRole ToProto::role(const halvard_coop_traffic_role& r) {
    TrafficRole out;
    out.role = static_cast<Role>(enumerator(r.role, max_role));
    out.owner = r.owner;
    out.members.assign(r.members, r.members + count(r.member_count, HALVARD_COOP_MAX_MEMBERS));
    const std::size_t taken = count(r.taken_count, HALVARD_COOP_MAX_TAKEN);
    for (std::size_t i = 0; i < taken; ++i) {
        out.taken.push_back(TakenPair{r.taken[i].local, r.taken[i].sid});
    }
    out.feature0 = r.feature0 != 0;
    out.feature1 = r.feature1 != 0;
    if (r.has_stats != 0) {
        const halvard_coop_traffic_stats& s = r.stats;
        out.stats =
            TrafficServerStats{s.cars_cap, s.peds_cap, s.kbps,    s.live_cars,   s.live_peds,
                               s.in_grace, s.rescued,  s.evicted, s.cap_dropped, s.budget_drops};
    }
    return out;
}

TrafficHits ToProto::hits(const halvard_coop_traffic_hits& h) {
    TrafficHits out;
    out.session = h.session;
    const std::size_t n = count(h.hit_count, HALVARD_COOP_MAX_HITS);
    for (std::size_t i = 0; i < n; ++i) {
        const halvard_coop_traffic_hit& hit = h.hits[i];
        out.hits.push_back(
            TrafficHit{hit.target, hit.value, hit.attacker, array_of(hit.detail), hit.is_car != 0});
    }
    return out;
}

PlayerUpdate ToProto::player_update(const halvard_coop_player_update& u) {
    return PlayerUpdate{u.clock_ms, u.player, u.seq, player_state(u.state), ext(u.ext)};
}

LifeEvents ToProto::life_events(const halvard_coop_life_events& l) {
    LifeEvents out;
    out.session = l.session;
    out.player = l.player;
    const std::size_t n = count(l.event_count, HALVARD_COOP_MAX_LIFE_EVENTS);
    for (std::size_t i = 0; i < n; ++i) {
        const halvard_coop_life_event& e = l.events[i];
        out.events.push_back(LifeEvent{e.detail, e.event_type, e.ident, vec3(e.pos)});
    }
    return out;
}

// ---- Protocol values to C structs ------------------------------------------------------------

bool FromProto::fits(std::size_t n, std::size_t capacity) {
    if (n > capacity) {
        result_ = HALVARD_COOP_ERR_CAPACITY;
        return false;
    }
    return true;
}

void FromProto::name(const std::string& text, halvard_coop_name& out) {
    const std::size_t n = fits(text.size(), HALVARD_COOP_NAME_CAPACITY - 1) ? text.size() : 0;
    std::memcpy(out.text, text.data(), n);
    out.text[n] = '\0';
    out.len = static_cast<std::uint16_t>(n);
}

void FromProto::ext(const Bytes& bytes, halvard_coop_ext& out) {
    const std::size_t n = fits(bytes.size(), HALVARD_COOP_MAX_EXT) ? bytes.size() : 0;
    std::copy_n(bytes.begin(), n, out.bytes);
    out.len = static_cast<std::uint16_t>(n);
}

void FromProto::player_state(const PlayerState& s, halvard_coop_player_state& out) {
    out.pos = vec3(s.pos);
    out.vel = vec3(s.vel);
    out.heading = s.heading;
    out.ident = s.ident;
    out.aux = s.aux;
    out.flags = s.flags;
    out.vehicle = s.vehicle;
    out.seat = s.seat;
}

void FromProto::vehicle_state(const VehicleState& s, halvard_coop_vehicle_state& out) {
    out.ident = s.ident;
    out.pos = vec3(s.pos);
    out.rot = quat(s.rot);
    out.vel = vec3(s.vel);
    out.aux = s.aux;
    out.aux_a = s.aux_a;
    out.aux_b = s.aux_b;
}

void FromProto::car(const TrafficCar& c, halvard_coop_traffic_car& out) {
    out.id = c.id;
    copy_array(c.ident, out.ident);
    out.pos = vec3(c.pos);
    out.rot = quat(c.rot);
    out.vel = vec3(c.vel);
    out.kind = c.kind;
    out.flags = c.flags;
    copy_array(c.aux, out.aux);
    copy_array(c.extras, out.extras);
    out.level = c.level;
    out.has_look = c.look ? 1 : 0;
    if (c.look) {
        // The reader refuses more pairs than the look can carry.
        const std::size_t n = c.look->pair_count();
        out.look.head[0] = c.look->head[0];
        out.look.head[1] = c.look->head[1];
        out.look.mark = c.look->mark ? 1 : 0;
        out.look.pair_count = as_byte(n);
        for (std::size_t i = 0; i < n; ++i) {
            out.look.pairs[i][0] = c.look->pairs[i][0];
            out.look.pairs[i][1] = c.look->pairs[i][1];
        }
    }
}

void FromProto::ped(const TrafficPed& p, halvard_coop_traffic_ped& out) {
    out.id = p.id;
    copy_array(p.ident, out.ident);
    out.pos = vec3(p.pos);
    out.heading = p.heading;
    out.vel = {p.vel.x, p.vel.y};
    out.flags = p.flags;
    out.extra = p.extra;
    out.extra_arg = p.extra_arg;
}

void FromProto::lists(TrafficMode mode, std::uint8_t part, std::uint8_t parts,
                      const std::vector<TrafficCar>& cars,
                      const std::optional<std::vector<TrafficPed>>& peds,
                      halvard_coop_traffic_lists& out) {
    out.mode = static_cast<std::uint8_t>(mode);
    out.part = part;
    out.parts = parts;
    out.car_count = 0;
    out.ped_count = 0;
    out.has_peds = peds ? 1 : 0;
    if (fits(cars.size(), HALVARD_COOP_LIST_MAX_CARS)) {
        for (std::size_t i = 0; i < cars.size(); ++i) {
            car(cars[i], out.cars[i]);
        }
        out.car_count = as_byte(cars.size());
    }
    if (peds && fits(peds->size(), HALVARD_COOP_LIST_MAX_PEDS)) {
        for (std::size_t i = 0; i < peds->size(); ++i) {
            ped((*peds)[i], out.peds[i]);
        }
        out.ped_count = as_byte(peds->size());
    }
}

void FromProto::player_entry(const PlayerEntry& e, halvard_coop_player_entry& out) {
    out.id = e.id;
    out.seq = e.seq;
    name(e.name, out.name);
    player_state(e.state, out.state);
    ext(e.ext, out.ext);
}

void FromProto::vehicle_entry(const VehicleEntry& e, halvard_coop_vehicle_entry& out) {
    out.id = e.id;
    out.controller = e.controller;
    out.seq = e.seq;
    vehicle_state(e.state, out.state);
    ext(e.ext, out.ext);
}

void FromProto::hello(const Hello& h, halvard_coop_hello& out) {
    out.token = h.token;
    name(h.name, out.name);
    out.flags = h.flags;
}

void FromProto::state(const State& s, halvard_coop_state& out) {
    out.session = s.session;
    out.seq = s.seq;
    out.hour = s.hour;
    out.minute = s.minute;
    out.weather = s.weather;
    player_state(s.state, out.state);
    ext(s.ext, out.ext);
}

void FromProto::vehicle_update(const VehicleUpdate& v, halvard_coop_vehicle_update& out) {
    out.session = v.session;
    out.seq = v.seq;
    out.vehicle = v.vehicle;
    out.handle = v.handle;
    vehicle_state(v.state, out.state);
    ext(v.ext, out.ext);
}

void FromProto::welcome(const Welcome& w, halvard_coop_welcome& out) {
    out.token = w.token;
    out.session = w.session;
    out.player = w.player;
    out.snapshot_hz = w.snapshot_hz;
    out.clock_ms = w.clock_ms;
    out.players = w.players;
    out.max_players = w.max_players;
    out.stream_radius = w.stream_radius;
    name(w.server_name, out.server_name);
    out.flags = w.flags;
    out.player_rate = w.player_rate;
}

void FromProto::snapshot(const Snapshot& s, halvard_coop_snapshot_part& out) {
    out.tick = s.tick;
    out.clock_ms = s.clock_ms;
    out.players_total = s.players_total;
    out.max_players = s.max_players;
    out.has_world = s.world ? 1 : 0;
    out.world =
        s.world ? halvard_coop_world{s.world->weather, s.world->hour, s.world->minute} : no_world;
    out.part = s.part;
    out.parts = s.parts;
    out.player_count = 0;
    out.vehicle_count = 0;
    if (fits(s.players.size(), HALVARD_COOP_PART_MAX_PLAYERS)) {
        for (std::size_t i = 0; i < s.players.size(); ++i) {
            player_entry(s.players[i], out.players[i]);
        }
        out.player_count = as_byte(s.players.size());
    }
    if (fits(s.vehicles.size(), HALVARD_COOP_PART_MAX_VEHICLES)) {
        for (std::size_t i = 0; i < s.vehicles.size(); ++i) {
            vehicle_entry(s.vehicles[i], out.vehicles[i]);
        }
        out.vehicle_count = as_byte(s.vehicles.size());
    }
}

void FromProto::report(const TrafficReport& r, halvard_coop_traffic_report& out) {
    out.session = r.session;
    out.set_id = r.set_id;
    lists(r.mode, r.part, r.parts, r.cars, r.peds, out.lists);
}

void FromProto::msg(const TrafficMsg& m, halvard_coop_traffic_msg& out) {
    out.clock_ms = m.clock_ms;
    out.owner = m.owner;
    out.set_id = m.set_id;
    lists(m.mode, m.part, m.parts, m.cars, m.peds, out.lists);
}

void FromProto::role(const TrafficRole& r, halvard_coop_traffic_role& out) {
    out.role = static_cast<std::uint8_t>(r.role);
    out.owner = r.owner;
    // Both counts are single bytes on the wire, so both lists fit their arrays.
    out.member_count =
        fits(r.members.size(), HALVARD_COOP_MAX_MEMBERS) ? as_byte(r.members.size()) : 0;
    std::copy_n(r.members.begin(), out.member_count, out.members);
    out.taken_count = fits(r.taken.size(), HALVARD_COOP_MAX_TAKEN) ? as_byte(r.taken.size()) : 0;
    for (std::size_t i = 0; i < out.taken_count; ++i) {
        out.taken[i] = halvard_coop_taken_pair{r.taken[i].local, r.taken[i].sid};
    }
    out.feature0 = r.feature0 ? 1 : 0;
    out.feature1 = r.feature1 ? 1 : 0;
    out.has_stats = r.stats ? 1 : 0;
    const TrafficServerStats s = r.stats.value_or(TrafficServerStats{});
    out.stats = halvard_coop_traffic_stats{s.cars_cap,    s.peds_cap,    s.kbps,    s.live_cars,
                                           s.live_peds,   s.in_grace,    s.rescued, s.evicted,
                                           s.cap_dropped, s.budget_drops};
}

void FromProto::hits(const TrafficHits& h, halvard_coop_traffic_hits& out) {
    out.session = h.session;
    out.hit_count = 0;
    if (!fits(h.hits.size(), HALVARD_COOP_MAX_HITS)) {
        return;
    }
    for (std::size_t i = 0; i < h.hits.size(); ++i) {
        const TrafficHit& hit = h.hits[i];
        halvard_coop_traffic_hit& c = out.hits[i];
        c.target = hit.target;
        c.value = hit.value;
        c.attacker = hit.attacker;
        copy_array(hit.detail, c.detail);
        c.is_car = hit.is_car ? 1 : 0;
    }
    out.hit_count = as_byte(h.hits.size());
}

void FromProto::player_update(const PlayerUpdate& u, halvard_coop_player_update& out) {
    out.clock_ms = u.clock_ms;
    out.player = u.player;
    out.seq = u.seq;
    player_state(u.state, out.state);
    ext(u.ext, out.ext);
}

void FromProto::life_events(const LifeEvents& l, halvard_coop_life_events& out) {
    out.session = l.session;
    out.player = l.player;
    out.event_count = 0;
    if (!fits(l.events.size(), HALVARD_COOP_MAX_LIFE_EVENTS)) {
        return;
    }
    for (std::size_t i = 0; i < l.events.size(); ++i) {
        const LifeEvent& e = l.events[i];
        out.events[i] = halvard_coop_life_event{e.detail, e.event_type, e.ident, vec3(e.pos)};
    }
    out.event_count = as_byte(l.events.size());
}

}  // namespace halvard::coop
