// What the registry's two files share: sets of ids, the lookup keys of entities and grace
// entries, and how a record is written into an entity (the look rule).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "traffic/traffic.hpp"

namespace halvard::registry {

// Every 16-bit id, and ids 0 and 65535 among them.
inline constexpr std::size_t id_space = 65536;
// A set of 16-bit ids, for the few per-batch questions "seen already?".
class IdBits {
public:
    IdBits() : words_(id_space / 64, 0) {}
    bool test(std::uint16_t id) const { return (words_[id >> 6] >> (id & 63)) & 1u; }
    void set(std::uint16_t id) { words_[id >> 6] |= std::uint64_t{1} << (id & 63); }
    void reset(std::uint16_t id) { words_[id >> 6] &= ~(std::uint64_t{1} << (id & 63)); }

private:
    std::vector<std::uint64_t> words_;
};

constexpr std::uint32_t ent_key(std::uint16_t local, bool car) {
    return (std::uint32_t{local} << 1) | (car ? 1u : 0u);
}

constexpr std::uint64_t dormant_key(std::uint16_t owner, std::uint16_t local, bool car) {
    return (std::uint64_t{owner} << 17) | (std::uint64_t{local} << 1) | (car ? 1u : 0u);
}

inline constexpr std::uint8_t not_adopted = static_cast<std::uint8_t>(~TrafficCar::flag_adopted);

inline bool in_grace(const DormantEnt& d, Instant now, std::chrono::milliseconds grace) {
    return elapsed(d.retired_at, now) <= grace;
}

inline const std::optional<TrafficLook>* look_of(const TrafficEnt& e) {
    const auto* car = std::get_if<TrafficCar>(&e.body);
    return car ? &car->look : nullptr;
}

// A copy of the entity's look, before a record overwrites the body.
inline std::optional<TrafficLook> current_look(const TrafficEnt& e) {
    const auto* look = look_of(e);
    return look ? *look : std::nullopt;
}

// The look rule: a record without the look bit has no look; with the bit and a look it has
// that one; with the bit and no look it keeps what the entity (or its grace entry) had.
inline void write_body(TrafficEnt& ent, const TrafficCar& rec, std::optional<TrafficLook> before) {
    TrafficCar car = rec;
    car.id = ent.sid;
    car.flags &= not_adopted;
    if ((rec.flags & TrafficCar::flag_has_look) == 0) {
        car.look.reset();
        ent.look_version = 0;
    } else if (rec.look) {
        ent.look_version = rec.look->version();
    } else {
        // A look kept from the entity itself keeps its version; one from a grace entry (the
        // entity is new then, without a version) is hashed here.
        car.look = std::move(before);
        if (!car.look) {
            ent.look_version = 0;
        } else if (ent.look_version == 0) {
            ent.look_version = car.look->version();
        }
    }
    ent.body = std::move(car);
}

inline void write_body(TrafficEnt& ent, const TrafficPed& rec, const std::optional<TrafficLook>&) {
    TrafficPed ped = rec;
    ped.id = ent.sid;
    ped.flags &= not_adopted;
    ent.body = ped;
    ent.look_version = 0;
}

template <class Rec>
inline constexpr bool is_car_v = std::is_same_v<Rec, TrafficCar>;

inline IdBits used_ids(const std::vector<TrafficEnt>& ents, const std::vector<DormantEnt>& dormant,
                       std::span<const std::uint16_t> vehicle_ids) {
    IdBits used;
    for (const std::uint16_t id : vehicle_ids) {
        used.set(id);
    }
    for (const TrafficEnt& e : ents) {
        used.set(e.sid);
    }
    for (const DormantEnt& d : dormant) {
        used.set(d.sid);
    }
    return used;
}

inline std::uint16_t next_free(std::uint16_t& next_id, const IdBits& used) {
    // The caps and the player limit keep far fewer than 65535 ids in use, so this ends long
    // before the bound; the bound only keeps a full space from spinning.
    std::uint16_t id = next_id;
    for (std::size_t tries = 0; tries < id_space; ++tries) {
        ++id;
        if (id != 0 && !used.test(id)) {
            break;
        }
    }
    next_id = id;
    return id;
}
}  // namespace halvard::registry
