// The assemblers of coop.h: snapshot parts by tick, traffic set parts by set id, each into the
// caller's fixed-capacity struct.
//
// Parts may arrive in any order, and a whole lists the entries of part 0 first, then those of
// part 1 and so on. So each part's entries go in where they belong when it arrives: after the
// entries of the parts before it that are already there.
//
// Which traffic part counts is the protocol library's SetAssembler's decision: it is asked on a
// copy made from the caller's bookkeeping, with the part's lists left empty, and its answer
// (stored, completed, dropped) is applied to the caller's struct.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "halvard/coop.h"
#include "halvard/proto/traffic.hpp"

namespace {

// Puts `n` items from `src` into `items` (holding `count` of at most `capacity`) behind the
// items of the parts before `part`; false when they do not fit.
template <class T, class Count>
bool insert_part(T* items, Count& count, std::size_t capacity, const std::uint8_t* counts_in,
                 std::uint8_t part, const T* src, std::size_t n) noexcept {
    if (count + n > capacity) {
        return false;
    }
    const std::size_t at = std::accumulate(counts_in, counts_in + part, std::size_t{0});
    std::memmove(items + at + n, items + at, (count - at) * sizeof(T));
    std::memcpy(items + at, src, n * sizeof(T));
    count = static_cast<Count>(count + n);
    return true;
}

// ---- Snapshots -------------------------------------------------------------------------------

bool is_older_tick(std::uint32_t tick, std::uint32_t current) noexcept {
    return static_cast<std::int32_t>(tick - current) < 0;
}

void start_snapshot(halvard_coop_snapshot_assembler& a,
                    const halvard_coop_snapshot_part& p) noexcept {
    a.active = 1;
    a.parts = p.parts;
    a.received = 0;
    std::memset(a.players_in, 0, sizeof a.players_in);
    std::memset(a.vehicles_in, 0, sizeof a.vehicles_in);
    std::memset(a.have, 0, sizeof a.have);
    a.snapshot.head = p.head;
    a.snapshot.player_count = 0;
    a.snapshot.vehicle_count = 0;
}

bool takes_part(const halvard_coop_snapshot_assembler& a,
                const halvard_coop_snapshot_part& p) noexcept {
    if (p.part >= p.parts) {
        return false;
    }
    if (a.active != 0 && p.head.tick == a.snapshot.head.tick) {
        // A finished or given-up snapshot has no parts left to take.
        return p.parts == a.parts && a.have[p.part] == 0;
    }
    return a.active == 0 || !is_older_tick(p.head.tick, a.snapshot.head.tick);
}

halvard_coop_assembly add_snapshot_part(halvard_coop_snapshot_assembler* a,
                                        const halvard_coop_snapshot_part* p) noexcept {
    if (a == nullptr || p == nullptr || p->player_count > HALVARD_COOP_PART_MAX_PLAYERS ||
        p->vehicle_count > HALVARD_COOP_PART_MAX_VEHICLES) {
        return HALVARD_COOP_BAD_ARGUMENT;
    }
    if (!takes_part(*a, *p)) {
        return HALVARD_COOP_DROPPED;
    }
    if (a->active == 0 || p->head.tick != a->snapshot.head.tick) {
        start_snapshot(*a, *p);
    }
    halvard_coop_snapshot& s = a->snapshot;
    if (!insert_part(s.players, s.player_count, HALVARD_COOP_SNAPSHOT_MAX_PLAYERS, a->players_in,
                     p->part, p->players, p->player_count) ||
        !insert_part(s.vehicles, s.vehicle_count, HALVARD_COOP_SNAPSHOT_MAX_VEHICLES,
                     a->vehicles_in, p->part, p->vehicles, p->vehicle_count)) {
        a->parts = 0;
        return HALVARD_COOP_OVERFLOW;
    }
    a->players_in[p->part] = p->player_count;
    a->vehicles_in[p->part] = p->vehicle_count;
    a->have[p->part] = 1;
    a->received = static_cast<std::uint16_t>(a->received + 1);
    if (a->received < a->parts) {
        return HALVARD_COOP_PENDING;
    }
    a->parts = 0;
    return HALVARD_COOP_COMPLETE;
}

// ---- Traffic sets ----------------------------------------------------------------------------

halvard::SetAssembler shadow_of(const halvard_coop_set_assembler& a) {
    halvard::SetAssembler shadow;
    shadow.active = a.active != 0;
    shadow.set_id = a.set_id;
    shadow.any_peds = a.any_peds != 0;
    shadow.slots.resize(a.parts);
    for (std::size_t i = 0; i < a.parts; ++i) {
        if (a.have[i] != 0) {
            shadow.slots[i].emplace();
        }
    }
    return shadow;
}

void start_set(halvard_coop_set_assembler& a) noexcept {
    std::memset(a.cars_in, 0, sizeof a.cars_in);
    std::memset(a.peds_in, 0, sizeof a.peds_in);
    std::memset(a.have, 0, sizeof a.have);
    a.set.car_count = 0;
    a.set.ped_count = 0;
}

bool store_lists(halvard_coop_set_assembler& a, const halvard_coop_traffic_lists& l) noexcept {
    halvard_coop_traffic_whole& w = a.set;
    const std::size_t peds = l.has_peds != 0 ? l.ped_count : 0;
    if (w.car_count + l.car_count > HALVARD_COOP_SET_MAX_CARS ||
        w.ped_count + peds > HALVARD_COOP_SET_MAX_PEDS) {
        return false;
    }
    insert_part(w.cars, w.car_count, HALVARD_COOP_SET_MAX_CARS, a.cars_in, l.part, l.cars,
                l.car_count);
    insert_part(w.peds, w.ped_count, HALVARD_COOP_SET_MAX_PEDS, a.peds_in, l.part, l.peds, peds);
    a.cars_in[l.part] = l.car_count;
    a.peds_in[l.part] = static_cast<std::uint8_t>(peds);
    a.have[l.part] = 1;
    return true;
}

halvard_coop_assembly add_set_part(halvard_coop_set_assembler* a,
                                   const halvard_coop_traffic_msg* m) noexcept {
    if (a == nullptr || m == nullptr || m->lists.car_count > HALVARD_COOP_LIST_MAX_CARS ||
        m->lists.ped_count > HALVARD_COOP_LIST_MAX_PEDS) {
        return HALVARD_COOP_BAD_ARGUMENT;
    }
    const halvard_coop_traffic_lists& l = m->lists;
    if (l.mode != HALVARD_COOP_MODE_PART) {
        return HALVARD_COOP_DROPPED;
    }
    halvard::SetAssembler shadow = shadow_of(*a);
    std::optional<std::vector<halvard::TrafficPed>> no_peds;
    if (l.has_peds != 0) {
        no_peds.emplace();
    }
    const auto whole = shadow.add(m->set_id, l.part, l.parts, {}, std::move(no_peds));
    // Only a new set or a slot that was empty can have taken the part.
    const bool restarted = a->active == 0 || shadow.set_id != a->set_id;
    const bool had_part = l.part < a->parts && a->have[l.part] != 0;
    const bool filled = l.part < shadow.slots.size() && shadow.slots[l.part].has_value();
    if (!whole && !(filled && (restarted || !had_part))) {
        return HALVARD_COOP_DROPPED;
    }
    if (restarted) {
        start_set(*a);
    }
    a->active = 1;
    a->set_id = shadow.set_id;
    a->any_peds = shadow.any_peds ? 1 : 0;
    a->parts = static_cast<std::uint8_t>(shadow.slots.size());
    if (!store_lists(*a, l)) {
        a->parts = 0;
        return HALVARD_COOP_OVERFLOW;
    }
    if (!whole) {
        return HALVARD_COOP_PENDING;
    }
    a->set.has_peds = whole->peds ? 1 : 0;
    return HALVARD_COOP_COMPLETE;
}

}  // namespace

extern "C" {

halvard_coop_assembly halvard_coop_snapshot_add(halvard_coop_snapshot_assembler* assembler,
                                                const halvard_coop_snapshot_part* part) {
    return add_snapshot_part(assembler, part);
}

halvard_coop_assembly halvard_coop_set_add(halvard_coop_set_assembler* assembler,
                                           const halvard_coop_traffic_msg* msg) {
    return add_set_part(assembler, msg);
}

}  // extern "C"
