// The fixed player and vehicle state records. Reading one also validates it, so no handler ever
// sees a position outside the world, a runaway velocity, a non-finite number or a degenerate
// rotation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "halvard/proto/wire.hpp"

namespace halvard {

// Positions are refused at or beyond this absolute value, velocities at or beyond the other.
inline constexpr float max_coord = 100000.0f;
inline constexpr float max_speed = 1000.0f;

bool is_position(const Vec3& v);
bool is_velocity(const Vec3& v);

struct PlayerState {
    static constexpr std::size_t wire_size = 45;
    static constexpr std::uint16_t flag_in_vehicle = 1;

    Vec3 pos;
    Vec3 vel;
    float heading = 0;
    std::uint64_t ident = 0;
    std::uint32_t aux = 0;
    std::uint16_t flags = 0;
    std::uint16_t vehicle = 0;  // server vehicle id, 0 for none
    std::uint8_t seat = 0;      // 0 the driver's seat

    bool in_vehicle() const { return (flags & flag_in_vehicle) != 0; }

    void write(W& w) const;
    static std::optional<PlayerState> read(R& r);
    bool is_valid() const;

    friend bool operator==(const PlayerState&, const PlayerState&) = default;
};

struct VehicleState {
    static constexpr std::size_t wire_size = 52;

    std::uint64_t ident = 0;
    Vec3 pos;
    Quat rot;
    Vec3 vel;
    std::uint16_t aux = 0;
    std::uint8_t aux_a = 0;
    std::uint8_t aux_b = 0;

    void write(W& w) const;
    // Validated, with the rotation rescaled to unit length.
    static std::optional<VehicleState> read(R& r);
    bool is_valid() const;
    VehicleState normalised() const;

    friend bool operator==(const VehicleState&, const VehicleState&) = default;
};

}  // namespace halvard
