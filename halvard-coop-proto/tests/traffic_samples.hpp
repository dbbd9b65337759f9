// Small traffic records for the protocol tests, and the list-body round trip they go through.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "halvard/proto/traffic.hpp"

namespace halvard::traffic_samples {

inline constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
inline constexpr float inf_f = std::numeric_limits<float>::infinity();

inline TrafficCar make_car(std::uint16_t id, Vec3 pos = {1, 2, 3}) {
    TrafficCar c;
    c.id = id;
    c.pos = pos;
    c.ident = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(id)};
    return c;
}

// A car of 61 + 8 * pairs wire bytes.
inline TrafficCar car_with_look(std::uint16_t id, std::size_t pairs) {
    TrafficCar c = make_car(id);
    c.flags = TrafficCar::flag_has_look;
    c.look = TrafficLook{{id, 7}, std::vector<std::array<std::uint32_t, 2>>(pairs, {3, 4}), false};
    return c;
}

inline TrafficPed make_ped(std::uint16_t id, std::uint8_t extra = 0) {
    TrafficPed p;
    p.id = id;
    p.pos = {10, 20, 30};
    p.heading = 45;
    p.vel = {1.5f, -2.25f};
    p.extra = extra;
    p.extra_arg = extra != 0 ? 9 : 255;
    return p;
}

inline Bytes car_bytes(const TrafficCar& c) {
    W w;
    c.write(w);
    return w.take();
}

inline Bytes ped_bytes(const TrafficPed& p) {
    W w;
    p.write(w);
    return w.take();
}

inline Bytes lists_bytes(TrafficMode mode, const std::vector<TrafficCar>& cars,
                         const std::optional<std::vector<TrafficPed>>& peds, std::uint8_t part = 0,
                         std::uint8_t parts = 1) {
    W w;
    traffic::write_lists(w, traffic::set_head, mode, part, parts, cars, peds);
    return w.take();
}

inline std::optional<traffic::ListBody> read_lists(ByteView b) {
    R r(b);
    return traffic::read_lists(r);
}

// A list body (no pedestrians, mode Whole) holding the given raw car records.
inline Bytes raw_car_list(std::initializer_list<Bytes> records) {
    Bytes b{0x00, static_cast<std::uint8_t>(records.size())};
    for (const Bytes& rec : records) {
        b.insert(b.end(), rec.begin(), rec.end());
    }
    return b;
}

inline std::int16_t i16_at(const Bytes& b, std::size_t at) {
    return static_cast<std::int16_t>(b.at(at) | (b.at(at + 1) << 8));
}

}  // namespace halvard::traffic_samples
