// Traffic records: cars, pedestrians, looks, hits and statistics, with the quantisation of
// rotations, velocities and headings. Readers are total: a record must lie whole inside the
// bytes given, and reading stays within the record's own length.
#include "halvard/proto/traffic.hpp"

#include <algorithm>
#include <cmath>

#include "halvard/proto/state.hpp"

namespace halvard {

namespace {

constexpr float rot_scale = 32767.0f;
constexpr float vel_scale = 100.0f;
constexpr float heading_scale = 100.0f;

// Record lengths as the length byte gives them, which does not count itself.
constexpr std::uint8_t car_fixed = 46;
constexpr std::uint8_t car_with_extras = 50;
constexpr std::uint8_t car_with_level = 51;
constexpr std::uint8_t car_with_look = 60;
constexpr std::uint8_t ped_fixed = 29;
constexpr std::uint8_t ped_with_extra = 31;
constexpr std::uint8_t hit_len = 12;
constexpr std::uint8_t stats_len = 28;

// A look's count byte: the number of pairs and the mark bit.
constexpr std::uint8_t look_mark = 0x80;
constexpr std::uint8_t look_count_mask = 0x7F;
constexpr std::size_t look_pair_bytes = 8;
constexpr std::uint8_t hit_is_car = 0x01;
// A rotation whose length is outside this range is no rotation; one inside is rescaled.
constexpr float min_rot_norm = 0.5f;
constexpr float max_rot_norm = 1.5f;
// 64-bit FNV-1a, which the look versions are.
constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_array(R& r) {
    const auto bytes = r.bytes(N);
    if (!bytes) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// The record's own bytes after its length byte, which must all be present. Reading inside them
// cannot pass the record's end, and the caller's reader is already past it.
std::optional<ByteView> record_body(R& r, std::uint8_t min_len) {
    const auto len = r.u8();
    if (!len || *len < min_len) {
        return std::nullopt;
    }
    return r.bytes(*len);
}

// The fields below are inside a body of at least the minimum length, so these reads succeed.
std::uint8_t take_u8(R& r) {
    return r.u8().value_or(0);
}
std::uint16_t take_u16(R& r) {
    return r.u16().value_or(0);
}
std::uint32_t take_u32(R& r) {
    return r.u32().value_or(0);
}
float take_f32(R& r) {
    return r.f32().value_or(0.0f);
}
template <std::size_t N>
std::array<std::uint8_t, N> take_array(R& r) {
    return read_array<N>(r).value_or(std::array<std::uint8_t, N>{});
}

Vec3 take_position(R& r) {
    Vec3 p;
    p.x = take_f32(r);
    p.y = take_f32(r);
    p.z = take_f32(r);
    return p;
}

float dequantise(R& r, float scale) {
    return static_cast<float>(r.i16().value_or(0)) / scale;
}

}  // namespace

void TrafficLook::write(W& w) const {
    const std::size_t count = pair_count();
    w.u32(head[0]);
    w.u32(head[1]);
    w.u8(static_cast<std::uint8_t>(count | (mark ? look_mark : 0)));
    for (std::size_t i = 0; i < count; ++i) {
        w.u32(pairs[i][0]);
        w.u32(pairs[i][1]);
    }
}

std::optional<TrafficLook> TrafficLook::read(R& r) {
    const auto h0 = r.u32();
    const auto h1 = r.u32();
    const auto count = r.u8();
    if (!h0 || !h1 || !count) {
        return std::nullopt;
    }
    const std::size_t pairs = *count & look_count_mask;
    if (pairs > max_pairs || r.remaining() < look_pair_bytes * pairs) {
        return std::nullopt;
    }
    TrafficLook look;
    look.head = {*h0, *h1};
    look.mark = (*count & look_mark) != 0;
    look.pairs.resize(pairs);
    for (auto& pair : look.pairs) {
        pair = {take_u32(r), take_u32(r)};
    }
    return look;
}

std::uint32_t TrafficLook::version() const {
    std::uint64_t hash = fnv_offset_basis;
    const auto feed = [&hash](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= fnv_prime;
        }
    };
    const auto word_pair = [](std::uint32_t hi, std::uint32_t lo) {
        return (static_cast<std::uint64_t>(hi) << 32) | lo;
    };
    feed(word_pair(head[0], head[1]));
    feed(mark ? 1 : 0);
    for (std::size_t i = 0; i < pair_count(); ++i) {
        feed(word_pair(pairs[i][0], pairs[i][1]));
    }
    const auto folded = static_cast<std::uint32_t>((hash >> 32) ^ (hash & 0xFFFFFFFFULL));
    return folded != 0 ? folded : 1;
}

std::size_t TrafficCar::wire_size() const {
    if (look) {
        return 1 + car_with_look + look_pair_bytes * look->pair_count();
    }
    if (level != 0) {
        return 1 + car_with_level;
    }
    if (extras[0] != 0) {
        return 1 + car_with_extras;
    }
    return 1 + car_fixed;
}

void TrafficCar::write(W& w) const {
    const std::size_t len = wire_size() - 1;
    w.u8(static_cast<std::uint8_t>(len));
    w.u16(id);
    w.raw(ident);
    w.f32s(pos);
    for (const std::int16_t c : traffic::rotation_on_wire(rot)) {
        w.i16(c);
    }
    for (const float c : {vel.x, vel.y, vel.z}) {
        w.i16(traffic::quantise(c, vel_scale));
    }
    w.u8(kind);
    w.u8(flags);
    w.raw(aux);
    if (len >= car_with_extras) {
        w.raw(extras);
    }
    if (len >= car_with_level) {
        w.u8(std::min(level, max_level));
    }
    if (look) {
        look->write(w);
    }
}

std::optional<TrafficCar> TrafficCar::read(R& outer) {
    const auto body = record_body(outer, car_fixed);
    if (!body) {
        return std::nullopt;
    }
    const std::size_t len = body->size();
    R r(*body);
    TrafficCar car;
    car.id = take_u16(r);
    car.ident = take_array<8>(r);
    car.pos = take_position(r);
    if (!is_position(car.pos)) {
        return std::nullopt;
    }
    std::array<std::int16_t, 4> wire{};
    for (std::int16_t& c : wire) {
        c = r.i16().value_or(0);
    }
    const std::optional<Quat> unit = traffic::rotation_from_wire(wire);
    if (!unit) {
        return std::nullopt;
    }
    car.rot = *unit;
    car.vel.x = dequantise(r, vel_scale);
    car.vel.y = dequantise(r, vel_scale);
    car.vel.z = dequantise(r, vel_scale);
    car.kind = take_u8(r);
    car.flags = take_u8(r);
    car.aux = take_array<8>(r);
    if (len >= car_with_extras) {
        car.extras = take_array<4>(r);
    }
    if (len >= car_with_level) {
        const std::uint8_t level = take_u8(r);
        car.level = level <= max_level ? level : 0;
    }
    if (len >= car_with_look) {
        car.look = TrafficLook::read(r);
        if (!car.look) {
            return std::nullopt;
        }
    }
    return car;
}

void TrafficPed::write(W& w) const {
    const bool long_form = extra != 0;
    w.u8(long_form ? ped_with_extra : ped_fixed);
    w.u16(id);
    w.raw(ident);
    w.f32s(pos);
    w.i16(traffic::quantise(traffic::wrap_heading(heading), heading_scale));
    w.i16(traffic::quantise(vel.x, vel_scale));
    w.i16(traffic::quantise(vel.y, vel_scale));
    w.u8(flags);
    if (long_form) {
        w.u8(extra);
        w.u8(extra_arg);
    }
}

std::optional<TrafficPed> TrafficPed::read(R& outer) {
    const auto body = record_body(outer, ped_fixed);
    if (!body) {
        return std::nullopt;
    }
    R r(*body);
    TrafficPed ped;
    ped.id = take_u16(r);
    ped.ident = take_array<8>(r);
    ped.pos = take_position(r);
    if (!is_position(ped.pos)) {
        return std::nullopt;
    }
    ped.heading = dequantise(r, heading_scale);
    ped.vel.x = dequantise(r, vel_scale);
    ped.vel.y = dequantise(r, vel_scale);
    ped.flags = take_u8(r);
    if (body->size() >= ped_with_extra) {
        ped.extra = take_u8(r);
        ped.extra_arg = take_u8(r);
    }
    return ped;
}

void TrafficHit::write(W& w) const {
    w.u8(hit_len);
    w.u16(target);
    w.u8(is_car ? hit_is_car : 0);
    w.u8(detail[0]);
    w.u16(value);
    w.u8(detail[1]);
    w.u8(detail[2]);
    w.u8(detail[3]);
    w.u8(detail[4]);
    w.u16(attacker);
}

std::optional<TrafficHit> TrafficHit::read(R& outer) {
    const auto body = record_body(outer, hit_len);
    if (!body) {
        return std::nullopt;
    }
    R r(*body);
    TrafficHit hit;
    hit.target = take_u16(r);
    hit.is_car = (take_u8(r) & hit_is_car) != 0;
    hit.detail[0] = take_u8(r);
    hit.value = take_u16(r);
    for (std::size_t i = 1; i < hit.detail.size(); ++i) {
        hit.detail[i] = take_u8(r);
    }
    hit.attacker = take_u16(r);
    return hit;
}

void TrafficServerStats::write(W& w) const {
    w.u8(stats_len);
    for (const std::uint16_t v : {cars_cap, peds_cap, kbps, live_cars, live_peds, in_grace}) {
        w.u16(v);
    }
    for (const std::uint32_t v : {rescued, evicted, cap_dropped, budget_drops}) {
        w.u32(v);
    }
}

std::optional<TrafficServerStats> TrafficServerStats::read(R& outer) {
    const auto body = record_body(outer, stats_len);
    if (!body) {
        return std::nullopt;
    }
    R r(*body);
    TrafficServerStats stats;
    for (std::uint16_t* v : {&stats.cars_cap, &stats.peds_cap, &stats.kbps, &stats.live_cars,
                             &stats.live_peds, &stats.in_grace}) {
        *v = take_u16(r);
    }
    for (std::uint32_t* v :
         {&stats.rescued, &stats.evicted, &stats.cap_dropped, &stats.budget_drops}) {
        *v = take_u32(r);
    }
    return stats;
}

namespace traffic {

std::array<std::int16_t, 4> rotation_on_wire(const Quat& q) {
    return {quantise(q.x, rot_scale), quantise(q.y, rot_scale), quantise(q.z, rot_scale),
            quantise(q.w, rot_scale)};
}

std::optional<Quat> rotation_from_wire(const std::array<std::int16_t, 4>& q) {
    const float x = static_cast<float>(q[0]) / rot_scale;
    const float y = static_cast<float>(q[1]) / rot_scale;
    const float z = static_cast<float>(q[2]) / rot_scale;
    const float w = static_cast<float>(q[3]) / rot_scale;
    const float norm = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(norm >= min_rot_norm && norm < max_rot_norm)) {
        return std::nullopt;
    }
    return Quat{x / norm, y / norm, z / norm, w / norm};
}

std::int16_t quantise(float value, float scale) {
    if (!std::isfinite(value)) {
        return 0;
    }
    // Clamp before converting: a float outside the int16 range does not convert.
    constexpr double max_step = 32767.0;
    const double steps = std::round(static_cast<double>(value) * scale);
    return static_cast<std::int16_t>(std::clamp(steps, -max_step, max_step));
}

float wrap_heading(float degrees) {
    if (!std::isfinite(degrees)) {
        return 0.0f;
    }
    double wrapped = std::fmod(static_cast<double>(degrees) + 180.0, 360.0);
    if (wrapped < 0) {
        wrapped += 360.0;
    }
    wrapped -= 180.0;
    return static_cast<float>(wrapped);
}

}  // namespace traffic

}  // namespace halvard
