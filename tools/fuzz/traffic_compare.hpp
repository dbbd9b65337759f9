// Equality of traffic records across one trip through the writer and the reader. The wire
// keeps rotations, velocities and headings as 16-bit steps, the reader rescales rotations to
// unit length and accepts -32768 where the writer stops at -32767, and optional trailing
// fields that the writer leaves out read back as their defaults; anything else must not change.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <halvard/proto/traffic.hpp>

namespace halvard::fuzz {

inline bool within(float a, float b, float step) {
    return std::fabs(a - b) <= step;
}

// A car without extras (byte 0 is 0) writes none; a pedestrian without an extra writes no
// argument. The reader's other bytes are then only what happened to follow in the record.
inline bool same_extras(const TrafficCar& a, const TrafficCar& b) {
    return a.extras[0] == b.extras[0] && (a.extras[0] == 0 || a.extras == b.extras);
}

inline bool same_car(const TrafficCar& a, const TrafficCar& b) {
    constexpr float rot_step = 3.0f / 32767.0f;
    constexpr float vel_step = 0.011f;
    return a.id == b.id && a.ident == b.ident && a.pos == b.pos &&
           within(a.rot.x, b.rot.x, rot_step) && within(a.rot.y, b.rot.y, rot_step) &&
           within(a.rot.z, b.rot.z, rot_step) && within(a.rot.w, b.rot.w, rot_step) &&
           within(a.vel.x, b.vel.x, vel_step) && within(a.vel.y, b.vel.y, vel_step) &&
           within(a.vel.z, b.vel.z, vel_step) && a.kind == b.kind && a.flags == b.flags &&
           a.aux == b.aux && same_extras(a, b) && a.level == b.level && a.look == b.look;
}

// Headings are compared on the circle: the writer wraps them into [-180, 180).
inline bool same_heading(float a, float b) {
    const float d = std::fabs(std::remainder(a - b, 360.0f));
    return d <= 0.011f;
}

inline bool same_ped(const TrafficPed& a, const TrafficPed& b) {
    return a.id == b.id && a.ident == b.ident && a.pos == b.pos &&
           same_heading(a.heading, b.heading) && within(a.vel.x, b.vel.x, 0.011f) &&
           within(a.vel.y, b.vel.y, 0.011f) && a.flags == b.flags && a.extra == b.extra &&
           (a.extra == 0 || a.extra_arg == b.extra_arg);
}

// `b` holds the first b.size() records of `a`, or all of them when `whole`.
template <class T, class Same>
bool same_prefix(const std::vector<T>& a, const std::vector<T>& b, Same same, bool whole = false) {
    if (b.size() > a.size() || (whole && b.size() != a.size())) {
        return false;
    }
    return std::equal(b.begin(), b.end(), a.begin(), same);
}

inline bool same_cars(const std::vector<TrafficCar>& a, const std::vector<TrafficCar>& b) {
    return same_prefix(a, b, same_car, true);
}

}  // namespace halvard::fuzz
