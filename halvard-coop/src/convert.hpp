// Copies between the C structs of coop.h and the protocol library's own types, either way, with
// one overload of `copy` for each pair. The two sides name their fields alike, so where a pair
// has the same fields on both sides one template serves both directions; only names, extension
// blocks, lists and optional parts are copied differently going out and coming back.
//
// Going to the protocol types, every count and length of a struct is checked against its
// capacity (HALVARD_COOP_ERR_ARGUMENT); coming back, a value that does not fit its
// fixed-capacity struct is reported (HALVARD_COOP_ERR_CAPACITY) instead of cut.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"

namespace halvard::coop {

// The verdict of one conversion: the first failure is kept.
class Conversion {
public:
    halvard_coop_result result() const { return result_; }
    bool ok() const { return result_ == HALVARD_COOP_OK; }
    void fail(halvard_coop_result why) {
        if (ok()) {
            result_ = why;
        }
    }
    // False, and the conversion has failed with `beyond`, when `n` is above `capacity`.
    bool within(std::size_t n, std::size_t capacity, halvard_coop_result beyond) {
        if (n > capacity) {
            fail(beyond);
            return false;
        }
        return true;
    }

private:
    halvard_coop_result result_ = HALVARD_COOP_OK;
};

// True when From and To are the C struct and the protocol type, in either order.
template <class From, class To, class CStruct, class Proto>
concept either_way = (std::same_as<From, CStruct> && std::same_as<To, Proto>) ||
                     (std::same_as<From, Proto> && std::same_as<To, CStruct>);

// ---- Leaves ----------------------------------------------------------------------------------

inline Vec3 vec3(const halvard_coop_vec3& v) {
    return {v.x, v.y, v.z};
}
inline halvard_coop_vec3 vec3(const Vec3& v) {
    return {v.x, v.y, v.z};
}
inline Quat quat(const halvard_coop_quat& q) {
    return {q.x, q.y, q.z, q.w};
}
inline halvard_coop_quat quat(const Quat& q) {
    return {q.x, q.y, q.z, q.w};
}
// A flag byte of the C structs and a bool of the protocol types.
inline bool flag(std::uint8_t set) {
    return set != 0;
}
inline std::uint8_t flag(bool set) {
    return set ? 1 : 0;
}

template <class T>
    requires std::is_arithmetic_v<T>
void copy(Conversion&, const T& from, T& to) {
    to = from;
}

template <class T, std::size_t N>
void copy(Conversion&, const T (&from)[N], std::array<T, N>& to) {
    std::copy_n(from, N, to.begin());
}

template <class T, std::size_t N>
void copy(Conversion&, const std::array<T, N>& from, T (&to)[N]) {
    std::copy_n(from.begin(), N, to);
}

// Enumerators are bytes in the C structs; one beyond `last` refuses the struct.
template <class Enum>
void copy_enum(Conversion& c, std::uint8_t from, Enum last, Enum& to) {
    if (c.within(from, static_cast<std::uint8_t>(last), HALVARD_COOP_ERR_ARGUMENT)) {
        to = static_cast<Enum>(from);
    }
}

template <class Enum>
void copy_enum(Conversion&, Enum from, Enum /*last*/, std::uint8_t& to) {
    to = static_cast<std::uint8_t>(from);
}

void copy(Conversion& c, const halvard_coop_name& from, std::string& to);
void copy(Conversion& c, const std::string& from, halvard_coop_name& to);
void copy(Conversion& c, const halvard_coop_ext& from, Bytes& to);
void copy(Conversion& c, const Bytes& from, halvard_coop_ext& to);

// ---- Lists and optional parts ----------------------------------------------------------------

// The first `count` items of a C array; a count beyond the array refuses the struct.
template <class Item, std::size_t N, class Count, class Out>
void copy_list(Conversion& c, const Item (&items)[N], Count count, std::vector<Out>& to) {
    if (!c.within(count, N, HALVARD_COOP_ERR_ARGUMENT)) {
        return;
    }
    to.resize(count);
    for (std::size_t i = 0; i < to.size(); ++i) {
        copy(c, items[i], to[i]);
    }
}

// Items into a C array and its count; more than the array holds leave it empty.
template <class In, class Item, std::size_t N, class Count>
void copy_list(Conversion& c, const std::vector<In>& from, Item (&items)[N], Count& count) {
    count = 0;
    if (!c.within(from.size(), N, HALVARD_COOP_ERR_CAPACITY)) {
        return;
    }
    for (std::size_t i = 0; i < from.size(); ++i) {
        copy(c, from[i], items[i]);
    }
    count = static_cast<Count>(from.size());
}

// A part that the C structs mark present with a flag byte and the protocol types keep optional.
template <class Part, class Out>
void copy_optional(Conversion& c, std::uint8_t present, const Part& part, std::optional<Out>& to) {
    if (present != 0) {
        copy(c, part, to.emplace());
    }
}

// Without the part, the C struct holds `absent` in its place.
template <class In, class Part>
void copy_optional(Conversion& c, const std::optional<In>& from, std::uint8_t& present, Part& part,
                   const Part& absent) {
    present = flag(from.has_value());
    part = absent;
    if (from) {
        copy(c, *from, part);
    }
}

// ---- Shared records --------------------------------------------------------------------------

template <class From, class To>
    requires either_way<From, To, halvard_coop_player_state, PlayerState>
void copy(Conversion&, const From& s, To& to) {
    to.pos = vec3(s.pos);
    to.vel = vec3(s.vel);
    to.heading = s.heading;
    to.ident = s.ident;
    to.aux = s.aux;
    to.flags = s.flags;
    to.vehicle = s.vehicle;
    to.seat = s.seat;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_vehicle_state, VehicleState>
void copy(Conversion&, const From& s, To& to) {
    to.ident = s.ident;
    to.pos = vec3(s.pos);
    to.rot = quat(s.rot);
    to.vel = vec3(s.vel);
    to.aux = s.aux;
    to.aux_a = s.aux_a;
    to.aux_b = s.aux_b;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_world, World>
void copy(Conversion&, const From& w, To& to) {
    to.weather = w.weather;
    to.hour = w.hour;
    to.minute = w.minute;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_life_event, LifeEvent>
void copy(Conversion&, const From& e, To& to) {
    to.detail = e.detail;
    to.event_type = e.event_type;
    to.ident = e.ident;
    to.pos = vec3(e.pos);
}

// ---- Session messages ------------------------------------------------------------------------

template <class From, class To>
    requires either_way<From, To, halvard_coop_hello, Hello>
void copy(Conversion& c, const From& h, To& to) {
    to.token = h.token;
    copy(c, h.name, to.name);
    to.flags = h.flags;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_state, State>
void copy(Conversion& c, const From& s, To& to) {
    to.session = s.session;
    to.seq = s.seq;
    to.hour = s.hour;
    to.minute = s.minute;
    to.weather = s.weather;
    copy(c, s.state, to.state);
    copy(c, s.ext, to.ext);
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_leave, Leave>
void copy(Conversion&, const From& l, To& to) {
    to.session = l.session;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_vehicle_update, VehicleUpdate>
void copy(Conversion& c, const From& v, To& to) {
    to.session = v.session;
    to.seq = v.seq;
    to.vehicle = v.vehicle;
    to.handle = v.handle;
    copy(c, v.state, to.state);
    copy(c, v.ext, to.ext);
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_welcome, Welcome>
void copy(Conversion& c, const From& w, To& to) {
    to.token = w.token;
    to.session = w.session;
    to.player = w.player;
    to.snapshot_hz = w.snapshot_hz;
    to.clock_ms = w.clock_ms;
    to.players = w.players;
    to.max_players = w.max_players;
    to.stream_radius = w.stream_radius;
    copy(c, w.server_name, to.server_name);
    to.flags = w.flags;
    to.player_rate = w.player_rate;
}

// The server's reader turns an unknown reason into 0, so any byte goes through as it is.
inline void copy(Conversion&, const halvard_coop_bye& b, Bye& to) {
    to.reason = static_cast<ByeReason>(b.reason);
}
inline void copy(Conversion&, const Bye& b, halvard_coop_bye& to) {
    to.reason = static_cast<std::uint8_t>(b.reason);
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_vehicle_id, VehicleId>
void copy(Conversion&, const From& v, To& to) {
    to.handle = v.handle;
    to.vehicle = v.vehicle;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_player_update, PlayerUpdate>
void copy(Conversion& c, const From& u, To& to) {
    to.clock_ms = u.clock_ms;
    to.player = u.player;
    to.seq = u.seq;
    copy(c, u.state, to.state);
    copy(c, u.ext, to.ext);
}

inline void copy(Conversion& c, const halvard_coop_life_events& l, LifeEvents& to) {
    to.session = l.session;
    to.player = l.player;
    copy_list(c, l.events, l.event_count, to.events);
}
inline void copy(Conversion& c, const LifeEvents& l, halvard_coop_life_events& to) {
    to.session = l.session;
    to.player = l.player;
    copy_list(c, l.events, to.events, to.event_count);
}

// ---- Snapshots -------------------------------------------------------------------------------

template <class From, class To>
    requires either_way<From, To, halvard_coop_player_entry, PlayerEntry>
void copy(Conversion& c, const From& e, To& to) {
    to.id = e.id;
    to.seq = e.seq;
    copy(c, e.name, to.name);
    copy(c, e.state, to.state);
    copy(c, e.ext, to.ext);
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_vehicle_entry, VehicleEntry>
void copy(Conversion& c, const From& e, To& to) {
    to.id = e.id;
    to.controller = e.controller;
    to.seq = e.seq;
    copy(c, e.state, to.state);
    copy(c, e.ext, to.ext);
}

// What a snapshot without world carries on the wire.
constexpr halvard_coop_world no_world{0xFFFFFFFFu, 0, 0};

template <class From, class To>
    requires either_way<From, To, halvard_coop_snapshot_head, Snapshot>
void copy(Conversion& c, const From& h, To& to) {
    to.tick = h.tick;
    to.clock_ms = h.clock_ms;
    to.players_total = h.players_total;
    to.max_players = h.max_players;
    if constexpr (std::same_as<To, Snapshot>) {
        copy_optional(c, h.has_world, h.world, to.world);
    } else {
        copy_optional(c, h.world, to.has_world, to.world, no_world);
    }
}

// The C structs keep the head in `head`, the protocol type inline.
inline void copy(Conversion& c, const halvard_coop_snapshot_part& s, Snapshot& to) {
    copy(c, s.head, to);
    to.part = s.part;
    to.parts = s.parts;
    copy_list(c, s.players, s.player_count, to.players);
    copy_list(c, s.vehicles, s.vehicle_count, to.vehicles);
}
inline void copy(Conversion& c, const Snapshot& s, halvard_coop_snapshot_part& to) {
    copy(c, s, to.head);
    to.part = s.part;
    to.parts = s.parts;
    copy_list(c, s.players, to.players, to.player_count);
    copy_list(c, s.vehicles, to.vehicles, to.vehicle_count);
}

// ---- Traffic ---------------------------------------------------------------------------------

inline void copy(Conversion& c, const halvard_coop_traffic_look& l, TrafficLook& to) {
    copy(c, l.head, to.head);
    to.mark = flag(l.mark);
    copy_list(c, l.pairs, l.pair_count, to.pairs);
}
// The reader refuses more pairs than the look can carry.
inline void copy(Conversion& c, const TrafficLook& l, halvard_coop_traffic_look& to) {
    copy(c, l.head, to.head);
    to.mark = flag(l.mark);
    copy_list(c, l.pairs, to.pairs, to.pair_count);
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_car, TrafficCar>
void copy(Conversion& c, const From& car, To& to) {
    to.id = car.id;
    copy(c, car.ident, to.ident);
    to.pos = vec3(car.pos);
    to.rot = quat(car.rot);
    to.vel = vec3(car.vel);
    to.kind = car.kind;
    to.flags = car.flags;
    copy(c, car.aux, to.aux);
    copy(c, car.extras, to.extras);
    to.level = car.level;
    if constexpr (std::same_as<To, TrafficCar>) {
        copy_optional(c, car.has_look, car.look, to.look);
    } else {
        copy_optional(c, car.look, to.has_look, to.look, halvard_coop_traffic_look{});
    }
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_ped, TrafficPed>
void copy(Conversion& c, const From& p, To& to) {
    to.id = p.id;
    copy(c, p.ident, to.ident);
    to.pos = vec3(p.pos);
    to.heading = p.heading;
    to.vel = {p.vel.x, p.vel.y};
    to.flags = p.flags;
    to.extra = p.extra;
    to.extra_arg = p.extra_arg;
}

// The list fields, which the C structs keep in `lists` and the protocol types inline.
template <class Msg>
auto& lists_of(Msg& m) {
    if constexpr (requires { m.lists; }) {
        return m.lists;
    } else {
        return m;
    }
}

template <class Msg>
void copy_lists(Conversion& c, const halvard_coop_traffic_lists& l, Msg& to) {
    copy_enum(c, l.mode, TrafficMode::Update, to.mode);
    to.part = l.part;
    to.parts = l.parts;
    copy_list(c, l.cars, l.car_count, to.cars);
    if (l.has_peds != 0) {
        copy_list(c, l.peds, l.ped_count, to.peds.emplace());
    }
}

template <class Msg>
void copy_lists(Conversion& c, const Msg& m, halvard_coop_traffic_lists& to) {
    copy_enum(c, m.mode, TrafficMode::Update, to.mode);
    to.part = m.part;
    to.parts = m.parts;
    copy_list(c, m.cars, to.cars, to.car_count);
    to.has_peds = flag(m.peds.has_value());
    to.ped_count = 0;
    if (m.peds) {
        copy_list(c, *m.peds, to.peds, to.ped_count);
    }
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_report, TrafficReport>
void copy(Conversion& c, const From& r, To& to) {
    to.session = r.session;
    to.set_id = r.set_id;
    copy_lists(c, lists_of(r), lists_of(to));
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_msg, TrafficMsg>
void copy(Conversion& c, const From& m, To& to) {
    to.clock_ms = m.clock_ms;
    to.owner = m.owner;
    to.set_id = m.set_id;
    copy_lists(c, lists_of(m), lists_of(to));
}

// Kinds 10, 13 and 14 wrap the protocol type of a traffic report or message, and share its C
// struct.
template <class Msg>
auto& unwrapped(Msg& m) {
    if constexpr (requires { m.msg; }) {
        return m.msg;
    } else if constexpr (requires { m.report; }) {
        return m.report;
    } else {
        return m;
    }
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_msg, TrafficSet> ||
             either_way<From, To, halvard_coop_traffic_report, DispatchReport> ||
             either_way<From, To, halvard_coop_traffic_msg, DispatchSet>
void copy(Conversion& c, const From& m, To& to) {
    copy(c, unwrapped(m), unwrapped(to));
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_taken_pair, TakenPair>
void copy(Conversion&, const From& t, To& to) {
    to.local = t.local;
    to.sid = t.sid;
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_stats, TrafficServerStats>
void copy(Conversion&, const From& s, To& to) {
    to.cars_cap = s.cars_cap;
    to.peds_cap = s.peds_cap;
    to.kbps = s.kbps;
    to.live_cars = s.live_cars;
    to.live_peds = s.live_peds;
    to.in_grace = s.in_grace;
    to.rescued = s.rescued;
    to.evicted = s.evicted;
    to.cap_dropped = s.cap_dropped;
    to.budget_drops = s.budget_drops;
}

// The fields of a role besides its lists and its figures.
template <class From, class To>
void copy_role_head(Conversion& c, const From& r, To& to) {
    copy_enum(c, r.role, Role::Follower, to.role);
    to.owner = r.owner;
    to.feature0 = flag(r.feature0);
    to.feature1 = flag(r.feature1);
}

inline void copy(Conversion& c, const halvard_coop_traffic_role& r, TrafficRole& to) {
    copy_role_head(c, r, to);
    copy_list(c, r.members, r.member_count, to.members);
    copy_list(c, r.taken, r.taken_count, to.taken);
    copy_optional(c, r.has_stats, r.stats, to.stats);
}
inline void copy(Conversion& c, const TrafficRole& r, halvard_coop_traffic_role& to) {
    copy_role_head(c, r, to);
    copy_list(c, r.members, to.members, to.member_count);
    copy_list(c, r.taken, to.taken, to.taken_count);
    copy_optional(c, r.stats, to.has_stats, to.stats, halvard_coop_traffic_stats{});
}

template <class From, class To>
    requires either_way<From, To, halvard_coop_traffic_hit, TrafficHit>
void copy(Conversion& c, const From& h, To& to) {
    to.target = h.target;
    to.value = h.value;
    to.attacker = h.attacker;
    copy(c, h.detail, to.detail);
    to.is_car = flag(h.is_car);
}

inline void copy(Conversion& c, const halvard_coop_traffic_hits& h, TrafficHits& to) {
    to.session = h.session;
    copy_list(c, h.hits, h.hit_count, to.hits);
}
inline void copy(Conversion& c, const TrafficHits& h, halvard_coop_traffic_hits& to) {
    to.session = h.session;
    copy_list(c, h.hits, to.hits, to.hit_count);
}

}  // namespace halvard::coop
