// Datagram <-> Packet for every message kind. Fields are read in their wire order through `R`,
// so every length is checked against the bytes present before it is used.
#include "halvard/proto/packet.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "halvard/proto/ext.hpp"

namespace halvard {

namespace {

template <std::size_t kind, class T>
constexpr bool is_kind = std::is_same_v<std::variant_alternative_t<kind - 1, Packet::Body>, T>;
static_assert(is_kind<1, Hello> && is_kind<4, VehicleUpdate> && is_kind<7, Snapshot> &&
              is_kind<traffic::kind_report, TrafficReport> &&
              is_kind<traffic::kind_set, TrafficSet> && is_kind<traffic::kind_role, TrafficRole> &&
              is_kind<traffic::kind_hits, TrafficHits> &&
              is_kind<traffic::kind_dispatch_report, DispatchReport> &&
              is_kind<traffic::kind_dispatch_set, DispatchSet> && is_kind<16, LifeEvents>);
static_assert(Snapshot::kind == 7 && std::variant_size_v<Packet::Body> == 16);

template <class T>
bool get(std::optional<T> v, T& out) {
    if (!v) {
        return false;
    }
    out = std::move(*v);
    return true;
}

DecodeError malformed() {
    return DecodeError{DecodeError::Kind::Malformed, 0};
}

ByeReason bye_reason(std::uint8_t v) {
    return v >= 1 && v <= 6 ? static_cast<ByeReason>(v) : ByeReason::Unknown;
}

// The unprefixed tail of a State, VehicleUpdate or PlayerUpdate, cut to whole records.
void write_tail(W& w, const Bytes& ext) {
    w.raw(ext::fit(ext, max_ext));
}

Bytes read_tail(R& r) {
    const ByteView tail = r.rest();
    return Bytes(tail.begin(), tail.end());
}

std::optional<Packet> read_hello(R& r) {
    Hello h;
    if (!get(r.u32(), h.token) || !get(r.name(), h.name)) {
        return std::nullopt;
    }
    h.flags = r.u8().value_or(0);
    return Packet(std::move(h));
}

std::optional<Packet> read_state(R& r) {
    State s;
    if (!get(r.u32(), s.session) || !get(r.u16(), s.seq) || !get(r.u8(), s.hour) ||
        !get(r.u8(), s.minute) || !get(r.u32(), s.weather) || !get(PlayerState::read(r), s.state)) {
        return std::nullopt;
    }
    s.hour = std::min<std::uint8_t>(s.hour, 23);
    s.minute = std::min<std::uint8_t>(s.minute, 59);
    s.ext = read_tail(r);
    return Packet(std::move(s));
}

std::optional<Packet> read_leave(R& r) {
    Leave l;
    if (!get(r.u32(), l.session)) {
        return std::nullopt;
    }
    return Packet(l);
}

std::optional<Packet> read_vehicle_update(R& r) {
    VehicleUpdate v;
    if (!get(r.u32(), v.session) || !get(r.u16(), v.seq) || !get(r.u16(), v.vehicle) ||
        !get(r.u16(), v.handle) || !get(VehicleState::read(r), v.state)) {
        return std::nullopt;
    }
    v.ext = read_tail(r);
    return Packet(std::move(v));
}

std::optional<Packet> read_welcome(R& r) {
    Welcome w;
    if (!get(r.u32(), w.token) || !get(r.u32(), w.session) || !get(r.u16(), w.player) ||
        !get(r.u8(), w.snapshot_hz) || !get(r.u32(), w.clock_ms) || !get(r.u8(), w.players) ||
        !get(r.u8(), w.max_players) || !get(r.u16(), w.stream_radius) ||
        !get(r.name(), w.server_name)) {
        return std::nullopt;
    }
    w.flags = r.u8().value_or(0);
    w.player_rate = r.u8().value_or(0);
    return Packet(std::move(w));
}

std::optional<Packet> read_bye(R& r) {
    const auto reason = r.u8();
    if (!reason) {
        return std::nullopt;
    }
    return Packet(Bye{bye_reason(*reason)});
}

std::optional<Packet> read_vehicle_id(R& r) {
    VehicleId v;
    if (!get(r.u16(), v.handle) || !get(r.u16(), v.vehicle)) {
        return std::nullopt;
    }
    return Packet(v);
}

std::optional<Packet> read_player_update(R& r) {
    PlayerUpdate u;
    if (!get(r.u32(), u.clock_ms) || !get(r.u16(), u.player) || !get(r.u16(), u.seq) ||
        !get(PlayerState::read(r), u.state)) {
        return std::nullopt;
    }
    u.ext = read_tail(r);
    return Packet(std::move(u));
}

std::optional<Packet> read_life_events(R& r) {
    LifeEvents l;
    std::uint8_t count = 0;
    if (!get(r.u32(), l.session) || !get(r.u16(), l.player) || !get(r.u8(), count) ||
        count > LifeEvents::max_events) {
        return std::nullopt;
    }
    // The count is checked against the bytes present before anything is reserved.
    if (r.remaining() < std::size_t{count} * LifeEvent::wire_size) {
        return std::nullopt;
    }
    l.events.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        LifeEvent e;
        if (!get(r.u16(), e.detail) || !get(r.u8(), e.event_type) || !get(r.u64(), e.ident) ||
            !get(r.f32s(), e.pos)) {
            return std::nullopt;
        }
        // One bad entry costs only itself; the sender's other events still count.
        if (!e.is_valid()) {
            continue;
        }
        l.events.push_back(e);
    }
    return Packet(std::move(l));
}

// A body whose type reads itself, wrapped in the message that carries it where that differs.
template <class Body, class Wrapped = Body>
std::optional<Packet> read_body(R& r) {
    auto body = Body::read_body(r);
    if (!body) {
        return std::nullopt;
    }
    return Packet(Wrapped{std::move(*body)});
}

using KindReader = std::optional<Packet> (*)(R&);

// One reader a kind, in kind order from 1, which is the order of Packet::Body (see `is_kind`).
constexpr std::array<KindReader, std::variant_size_v<Packet::Body>> kind_readers{
    read_hello,
    read_state,
    read_leave,
    read_vehicle_update,
    read_welcome,
    read_bye,
    read_body<Snapshot>,
    read_vehicle_id,
    read_body<TrafficReport>,
    read_body<TrafficMsg, TrafficSet>,
    read_body<TrafficRole>,
    read_body<TrafficHits>,
    read_body<TrafficReport, DispatchReport>,
    read_body<TrafficMsg, DispatchSet>,
    read_player_update,
    read_life_events,
};

std::optional<Packet> read_kind(std::uint8_t kind, R& r) {
    if (kind < 1 || kind > kind_readers.size()) {
        return std::nullopt;
    }
    return kind_readers[kind - 1](r);
}

struct BodyWriter {
    W& w;

    void operator()(const Hello& h) const {
        w.u32(h.token);
        w.name(h.name);
        w.u8(h.flags);
    }
    void operator()(const State& s) const {
        w.u32(s.session);
        w.u16(s.seq);
        w.u8(s.hour);
        w.u8(s.minute);
        w.u32(s.weather);
        s.state.write(w);
        write_tail(w, s.ext);
    }
    void operator()(const Leave& l) const { w.u32(l.session); }
    void operator()(const VehicleUpdate& v) const {
        w.u32(v.session);
        w.u16(v.seq);
        w.u16(v.vehicle);
        w.u16(v.handle);
        v.state.write(w);
        write_tail(w, v.ext);
    }
    void operator()(const Welcome& m) const {
        w.u32(m.token);
        w.u32(m.session);
        w.u16(m.player);
        w.u8(m.snapshot_hz);
        w.u32(m.clock_ms);
        w.u8(m.players);
        w.u8(m.max_players);
        w.u16(m.stream_radius);
        w.name(m.server_name);
        w.u8(m.flags);
        w.u8(m.player_rate);
    }
    void operator()(const Bye& b) const { w.u8(static_cast<std::uint8_t>(b.reason)); }
    void operator()(const Snapshot& s) const { s.write_body(w); }
    void operator()(const VehicleId& v) const {
        w.u16(v.handle);
        w.u16(v.vehicle);
    }
    void operator()(const TrafficReport& t) const { t.write_body(w); }
    void operator()(const TrafficSet& t) const { t.msg.write_body(w); }
    void operator()(const TrafficRole& t) const { t.write_body(w); }
    void operator()(const TrafficHits& t) const { t.write_body(w); }
    void operator()(const DispatchReport& t) const { t.report.write_body(w); }
    void operator()(const DispatchSet& t) const { t.msg.write_body(w); }
    void operator()(const PlayerUpdate& u) const {
        w.u32(u.clock_ms);
        w.u16(u.player);
        w.u16(u.seq);
        u.state.write(w);
        write_tail(w, u.ext);
    }
    void operator()(const LifeEvents& l) const {
        const std::size_t n = std::min(l.events.size(), LifeEvents::max_events);
        w.u32(l.session);
        w.u16(l.player);
        w.u8(static_cast<std::uint8_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const LifeEvent& e = l.events[i];
            w.u16(e.detail);
            w.u8(e.event_type);
            w.u64(e.ident);
            w.f32s(e.pos);
        }
    }
};

}  // namespace

DecodeResult Packet::decode(ByteView datagram) {
    R r(datagram);
    if (datagram.size() < header_size || *r.u32() != magic) {
        return DecodeError{DecodeError::Kind::NotOurs, 0};
    }
    // The version comes before the length so that an old trainer's long packet is still
    // recognised as old.
    const std::uint8_t version = *r.u8();
    if (version != protocol_version) {
        return DecodeError{DecodeError::Kind::Version, version};
    }
    if (datagram.size() > max_datagram) {
        return malformed();
    }
    const std::uint8_t kind = *r.u8();
    std::optional<Packet> p = read_kind(kind, r);
    if (!p) {
        return malformed();
    }
    return std::move(*p);
}

Bytes Packet::encode() const {
    W w(128);
    w.header(kind());
    std::visit(BodyWriter{w}, body);
    return w.take();
}

}  // namespace halvard
