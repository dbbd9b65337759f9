// Writing, reading and validating the fixed state records.
#include "halvard/proto/state.hpp"

#include <cmath>

namespace halvard {

namespace {

bool within(const Vec3& v, float limit) {
    // The negated comparison also refuses NaN.
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) &&
           std::fabs(v.x) < limit && std::fabs(v.y) < limit && std::fabs(v.z) < limit;
}

std::optional<float> finite_f32(R& r) {
    const auto v = r.f32();
    if (!v || !std::isfinite(*v)) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

bool is_position(const Vec3& v) {
    return within(v, max_coord);
}
bool is_velocity(const Vec3& v) {
    return within(v, max_speed);
}

void PlayerState::write(W& w) const {
    w.f32s(pos);
    w.f32s(vel);
    w.f32(heading);
    w.u64(ident);
    w.u32(aux);
    w.u16(flags);
    w.u16(vehicle);
    w.u8(seat);
}

std::optional<PlayerState> PlayerState::read(R& r) {
    PlayerState s;
    const auto pos = r.f32s();
    if (!pos) {
        return std::nullopt;
    }
    const auto vel = r.f32s();
    if (!vel) {
        return std::nullopt;
    }
    const auto heading = finite_f32(r);
    const auto ident = r.u64();
    const auto aux = r.u32();
    const auto flags = r.u16();
    const auto vehicle = r.u16();
    const auto seat = r.u8();
    if (!heading || !ident || !aux || !flags || !vehicle || !seat) {
        return std::nullopt;
    }
    s.pos = *pos;
    s.vel = *vel;
    s.heading = *heading;
    s.ident = *ident;
    s.aux = *aux;
    s.flags = *flags;
    s.vehicle = *vehicle;
    s.seat = *seat;
    if (!s.is_valid()) {
        return std::nullopt;
    }
    return s;
}

bool PlayerState::is_valid() const {
    return is_position(pos) && is_velocity(vel) && std::isfinite(heading);
}

void VehicleState::write(W& w) const {
    w.u64(ident);
    w.f32s(pos);
    w.f32(rot.x);
    w.f32(rot.y);
    w.f32(rot.z);
    w.f32(rot.w);
    w.f32s(vel);
    w.u16(aux);
    w.u8(aux_a);
    w.u8(aux_b);
}

std::optional<VehicleState> VehicleState::read(R& r) {
    VehicleState s;
    const auto ident = r.u64();
    const auto pos = r.f32s();
    const auto qx = finite_f32(r);
    const auto qy = finite_f32(r);
    const auto qz = finite_f32(r);
    const auto qw = finite_f32(r);
    const auto vel = r.f32s();
    const auto aux = r.u16();
    const auto aux_a = r.u8();
    const auto aux_b = r.u8();
    if (!ident || !pos || !qx || !qy || !qz || !qw || !vel || !aux || !aux_a || !aux_b) {
        return std::nullopt;
    }
    s.ident = *ident;
    s.pos = *pos;
    s.rot = Quat{*qx, *qy, *qz, *qw};
    s.vel = *vel;
    s.aux = *aux;
    s.aux_a = *aux_a;
    s.aux_b = *aux_b;
    if (!s.is_valid()) {
        return std::nullopt;
    }
    return s.normalised();
}

bool VehicleState::is_valid() const {
    const float len = std::sqrt(rot.x * rot.x + rot.y * rot.y + rot.z * rot.z + rot.w * rot.w);
    return is_position(pos) && is_velocity(vel) && std::isfinite(len) && len >= 0.5f && len < 1.5f;
}

VehicleState VehicleState::normalised() const {
    VehicleState s = *this;
    const float sq = rot.x * rot.x + rot.y * rot.y + rot.z * rot.z + rot.w * rot.w;
    if (sq > 0) {
        const float len = std::sqrt(sq);
        if (std::fabs(len - 1.0f) > 0.0001f) {
            s.rot = Quat{rot.x / len, rot.y / len, rot.z / len, rot.w / len};
        }
    }
    return s;
}

}  // namespace halvard
