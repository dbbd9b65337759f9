// What the registry's two files share: sets of ids, the lookup keys of entities and grace
// entries, and how a record is written into an entity (the look rule).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "traffic/traffic.hpp"

namespace halvard::registry {

// Every 16-bit id, and ids 0 and 65535 among them.
inline constexpr std::size_t id_space = 65536;
// A set of 16-bit ids, for the few per-batch questions "seen already?". Held in place (8 KiB)
// rather than on the heap: every part of a set asks several times, and heap blocks of that
// size made the allocator tidy its free lists each time.
class IdBits {
public:
    bool test(std::uint16_t id) const { return (words_[id >> 6] >> (id & 63)) & 1u; }
    void set(std::uint16_t id) { words_[id >> 6] |= std::uint64_t{1} << (id & 63); }
    void reset(std::uint16_t id) { words_[id >> 6] &= ~(std::uint64_t{1} << (id & 63)); }

private:
    std::array<std::uint64_t, id_space / 64> words_{};
};

// Positions in an array by an integer key, for the lookups of one batch: open addressing in
// one allocation, sized for the entries expected and grown when more come. The first position
// entered under a key stays.
class PositionIndex {
public:
    explicit PositionIndex(std::size_t expected) { rebuild(capacity_for(expected)); }

    void add(std::uint64_t key, std::size_t at) {
        if (2 * (count_ + 1) > slots_.size()) {
            rebuild(2 * slots_.size());
        }
        Slot& slot = slots_[probe(key)];
        if (slot.at_plus_one == 0) {
            slot = Slot{key, at + 1};
            ++count_;
        }
    }
    std::optional<std::size_t> find(std::uint64_t key) const {
        const Slot& slot = slots_[probe(key)];
        if (slot.at_plus_one == 0) {
            return std::nullopt;
        }
        return slot.at_plus_one - 1;
    }

private:
    // All zero is an empty slot, so a new table is cleared in one sweep.
    struct Slot {
        std::uint64_t key;
        std::size_t at_plus_one;
    };

    // A power of two with room for twice the entries, so probes stay short.
    static std::size_t capacity_for(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected) {
            capacity *= 2;
        }
        return capacity;
    }
    // The slot that holds `key`, or the empty one where it would go.
    std::size_t probe(std::uint64_t key) const {
        constexpr std::uint64_t spread = 0x9E3779B97F4A7C15ull;
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = static_cast<std::size_t>((key * spread) >> 32) & mask;
        while (slots_[at].at_plus_one != 0 && slots_[at].key != key) {
            at = (at + 1) & mask;
        }
        return at;
    }
    void rebuild(std::size_t capacity) {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
        count_ = 0;
        for (const Slot& slot : old) {
            if (slot.at_plus_one != 0) {
                add(slot.key, slot.at_plus_one - 1);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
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

// The look rule: a record without the look bit has no look; with the bit and a look it has
// that one; with the bit and no look it keeps what the entity had, or, for an entity just
// rescued, what its grace entry `grace_look` kept.
//
// The body is written in place, so a look's storage is reused from one report to the next, and
// a look equal to the one the entity has keeps its version instead of being hashed again.
inline void write_body(TrafficEnt& ent, const TrafficCar& rec,
                       const std::optional<TrafficLook>* grace_look) {
    if (!std::holds_alternative<TrafficCar>(ent.body)) {
        ent.body.emplace<TrafficCar>();
        ent.look_version = 0;
    }
    TrafficCar& car = std::get<TrafficCar>(ent.body);
    const bool look_bit = (rec.flags & TrafficCar::flag_has_look) != 0;
    if (look_bit && !rec.look) {
        std::optional<TrafficLook> kept = grace_look ? *grace_look : std::move(car.look);
        car = rec;
        car.look = std::move(kept);
        // A look kept from the entity itself keeps its version; one from a grace entry (the
        // entity is new then, without a version) is hashed here.
        if (!car.look) {
            ent.look_version = 0;
        } else if (ent.look_version == 0) {
            ent.look_version = car.look->version();
        }
    } else {
        const bool same_look = ent.look_version != 0 && car.look == rec.look;
        car = rec;
        if (!look_bit) {
            car.look.reset();
            ent.look_version = 0;
        } else if (!same_look) {
            ent.look_version = car.look->version();
        }
    }
    car.id = ent.sid;
    car.flags &= not_adopted;
}

inline void write_body(TrafficEnt& ent, const TrafficPed& rec, const std::optional<TrafficLook>*) {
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
