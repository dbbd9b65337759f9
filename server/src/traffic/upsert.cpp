// Writing one batch of an owner's records into the traffic registry.
//
// The lookups of one batch go through small indexes built once per batch, so a report costs
// time linear in the registry and the batch; the orders that matter (insertion order of
// `ents`, first match wins) are those of the arrays themselves.
#include <algorithm>
#include <array>

#include "entities.hpp"
#include "traffic/traffic.hpp"

namespace halvard {

using namespace registry;

namespace {

// Every car of the batch, then every pedestrian when it has a pedestrian list.
template <class F>
void for_each_record(const TrafficLists& batch, F&& f) {
    for (const TrafficCar& car : batch.cars) {
        f(car);
    }
    if (batch.peds) {
        for (const TrafficPed& ped : *batch.peds) {
            f(ped);
        }
    }
}

// Room under the caps for one batch, by kind: what the owner already has counts, and every
// record that would add an entity of the batch's kind takes one slot or is cap-dropped.
class KindSlots {
public:
    KindSlots(std::size_t car_cap, std::size_t ped_cap) : cap_{ped_cap, car_cap} {}

    void count(bool car) { ++held_[car]; }
    bool take(bool car, std::uint64_t& cap_dropped) {
        if (held_[car] >= cap_[car]) {
            ++cap_dropped;
            return false;
        }
        ++held_[car];
        return true;
    }

private:
    // Indexed by "is a car".
    std::array<std::size_t, 2> cap_;
    std::array<std::size_t, 2> held_{0, 0};
};

// The live entities of one batch's lookups: the owner's by (local id, kind), every one by
// server id. Entities the batch adds are entered as they come.
struct LiveIndex {
    PositionIndex own;
    PositionIndex by_sid;

    explicit LiveIndex(std::size_t expected) : own(expected), by_sid(expected) {}
};

// The grace entries by (owner, local id, kind) and by server id. An entry the batch rescues or
// finds run out is claimed, and the claimed ones leave the registry when the batch is done.
struct GraceIndex {
    PositionIndex by_key;
    PositionIndex by_sid;
    std::vector<bool> claimed;

    explicit GraceIndex(const std::vector<DormantEnt>& dormant)
        : by_key(dormant.size()), by_sid(dormant.size()), claimed(dormant.size(), false) {
        for (std::size_t i = 0; i < dormant.size(); ++i) {
            const DormantEnt& d = dormant[i];
            by_key.add(dormant_key(d.owner, d.local, d.is_car), i);
            by_sid.add(d.sid, i);
        }
    }

    std::optional<std::size_t> unclaimed(const PositionIndex& index, std::uint64_t key) const {
        const std::optional<std::size_t> at = index.find(key);
        if (!at || claimed[*at]) {
            return std::nullopt;
        }
        return at;
    }
};

// Where a record of a batch is written, and the look it keeps when it has the look bit alone.
struct Placed {
    std::size_t at = 0;
    bool from_grace = false;
    std::optional<TrafficLook> grace_look;
};

// One batch of an owner's records written into the registry: each record updates the owner's
// entity of its id, adopts another owner's car by server id, comes back from grace with its old
// server id, or becomes a new entity; all within the caps.
class BatchUpsert {
public:
    BatchUpsert(Traffic& reg, std::uint16_t owner, const TrafficLists& batch, Instant now,
                std::uint16_t& next_id, std::span<const std::uint16_t> vehicle_ids, bool dispatch)
        : reg_(reg),
          owner_(owner),
          now_(now),
          next_id_(next_id),
          vehicle_ids_(vehicle_ids),
          dispatch_(dispatch),
          slots_(dispatch ? traffic::dispatch_cars : reg.cars_cap,
                 dispatch ? traffic::dispatch_peds : reg.peds_cap),
          live_(reg.ents.size() + record_count(batch)),
          grace_(reg.dormant) {
        index_live();
    }

    template <class Rec>
    void apply(const Rec& rec) {
        if (std::optional<Placed> placed = place(rec, is_car_v<Rec>)) {
            write(rec, std::move(*placed));
        }
    }

    // Takes the claimed grace entries out of the registry; returns the records written.
    std::size_t finish() {
        if (std::find(grace_.claimed.begin(), grace_.claimed.end(), true) != grace_.claimed.end()) {
            std::size_t keep = 0;
            for (std::size_t i = 0; i < reg_.dormant.size(); ++i) {
                if (!grace_.claimed[i]) {
                    if (keep != i) {
                        reg_.dormant[keep] = std::move(reg_.dormant[i]);
                    }
                    ++keep;
                }
            }
            reg_.dormant.resize(keep);
        }
        return wrote_;
    }

private:
    static std::size_t record_count(const TrafficLists& batch) {
        return batch.cars.size() + (batch.peds ? batch.peds->size() : 0);
    }

    void index_live() {
        for (std::size_t i = 0; i < reg_.ents.size(); ++i) {
            const TrafficEnt& e = reg_.ents[i];
            if (e.owner == owner_) {
                if (e.dispatch == dispatch_) {
                    slots_.count(e.is_car());
                }
                live_.own.add(ent_key(e.local, e.is_car()), i);
            }
            live_.by_sid.add(e.sid, i);
        }
    }

    // Nothing when the record is cap-dropped.
    template <class Rec>
    std::optional<Placed> place(const Rec& rec, bool car) {
        if (const std::optional<std::size_t> at = live_.own.find(ent_key(rec.id, car))) {
            // An entity changing between ordinary and dispatch counts against the other cap.
            if (reg_.ents[*at].dispatch != dispatch_ && !slots_.take(car, reg_.cap_dropped)) {
                return std::nullopt;
            }
            return Placed{*at, false, std::nullopt};
        }
        if (rec.adopted()) {
            if (const std::optional<std::size_t> other = adoptable(rec.id, car)) {
                if (!slots_.take(car, reg_.cap_dropped)) {
                    return std::nullopt;
                }
                live_.own.add(ent_key(rec.id, car), *other);
                return Placed{*other, false, std::nullopt};
            }
        }
        if (const std::optional<std::size_t> held = grace_entry(rec, car)) {
            if (in_grace(reg_.dormant[*held], now_, reg_.grace)) {
                return rescue(*held, rec.id, car);
            }
            run_out(*held);
        }
        return create(rec.id, car);
    }

    // Another owner's live ordinary car of this server id, which an adopted record takes over.
    std::optional<std::size_t> adoptable(std::uint16_t sid, bool car) const {
        const std::optional<std::size_t> at = live_.by_sid.find(sid);
        if (!at) {
            return std::nullopt;
        }
        const TrafficEnt& e = reg_.ents[*at];
        if (e.owner == owner_ || e.is_car() != car || e.dispatch) {
            return std::nullopt;
        }
        return at;
    }

    // The grace entry the record would come back from: by server id for an adopted record
    // (another owner's), by the owner's local id otherwise.
    template <class Rec>
    std::optional<std::size_t> grace_entry(const Rec& rec, bool car) const {
        if (!rec.adopted()) {
            return grace_.unclaimed(grace_.by_key, dormant_key(owner_, rec.id, car));
        }
        const std::optional<std::size_t> held = grace_.unclaimed(grace_.by_sid, rec.id);
        if (!held) {
            return std::nullopt;
        }
        const DormantEnt& d = reg_.dormant[*held];
        if (d.owner == owner_ || d.is_car != car) {
            return std::nullopt;
        }
        return held;
    }

    std::optional<Placed> rescue(std::size_t held, std::uint16_t local, bool car) {
        if (!slots_.take(car, reg_.cap_dropped)) {
            return std::nullopt;
        }
        grace_.claimed[held] = true;
        ++reg_.rescued;
        const DormantEnt& d = reg_.dormant[held];
        Placed placed{append(d.sid, local, car), true, d.look};
        return placed;
    }

    void run_out(std::size_t held) {
        grace_.claimed[held] = true;
        ++reg_.expired;
        if (used_) {
            used_->reset(reg_.dormant[held].sid);
        }
    }

    std::optional<Placed> create(std::uint16_t local, bool car) {
        if (!slots_.take(car, reg_.cap_dropped)) {
            return std::nullopt;
        }
        // Built at the first new entity only: most batches only move what is there.
        if (!used_) {
            used_ = used_ids(reg_.ents, reg_.dormant, vehicle_ids_);
        }
        const std::uint16_t sid = next_free(next_id_, *used_);
        used_->set(sid);
        ++reg_.ids;
        return Placed{append(sid, local, car), false, std::nullopt};
    }

    std::size_t append(std::uint16_t sid, std::uint16_t local, bool car) {
        TrafficEnt e;
        e.sid = sid;
        reg_.ents.push_back(std::move(e));
        const std::size_t at = reg_.ents.size() - 1;
        live_.own.add(ent_key(local, car), at);
        live_.by_sid.add(sid, at);
        return at;
    }

    // The first record of a batch for an entity wins.
    template <class Rec>
    void write(const Rec& rec, Placed placed) {
        TrafficEnt& ent = reg_.ents[placed.at];
        if (written_.test(ent.sid)) {
            return;
        }
        written_.set(ent.sid);
        ent.owner = owner_;
        ent.local = rec.id;
        ent.last_seen = now_;
        ent.seq = reg_.seq;
        ent.dispatch = dispatch_;
        write_body(ent, rec, placed.from_grace ? &placed.grace_look : nullptr);
        ++wrote_;
    }

    Traffic& reg_;
    std::uint16_t owner_;
    Instant now_;
    std::uint16_t& next_id_;
    std::span<const std::uint16_t> vehicle_ids_;
    bool dispatch_;
    KindSlots slots_;
    LiveIndex live_;
    GraceIndex grace_;
    std::optional<IdBits> used_;
    IdBits written_;
    std::size_t wrote_ = 0;
};

}  // namespace

std::size_t Traffic::upsert_prepared(std::uint16_t owner, const TrafficLists& batch, Instant now,
                                     std::uint16_t& next_id,
                                     std::span<const std::uint16_t> vehicle_ids, bool dispatch) {
    seq += 1;
    BatchUpsert upsert(*this, owner, batch, now, next_id, vehicle_ids, dispatch);
    for_each_record(batch, [&upsert](const auto& rec) { upsert.apply(rec); });
    return upsert.finish();
}

}  // namespace halvard
