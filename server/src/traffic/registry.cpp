// The traffic registry: which reported records are new, which update an entity, which entities
// disappear, and how long a vanished entity's server id is held back so that the same car keeps
// its id when it comes back.
//
// The lookups of one batch go through small indexes built once per batch, so a report costs
// time linear in the registry and the batch; the orders that matter (insertion order of
// `ents`, first match wins) are those of the arrays themselves.
#include "traffic/traffic.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>

#include "config/config.hpp"

namespace halvard {

namespace {

// Every 16-bit id, and ids 0 and 65535 among them.
constexpr std::size_t id_space = 65536;
// How long an ordinary entity that its owner no longer reports, and a taken car that its former
// owner no longer reports, stay in the registry.
constexpr std::chrono::seconds unseen_expiry{3};
constexpr std::chrono::seconds taken_expiry{5};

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

constexpr std::uint8_t not_adopted = static_cast<std::uint8_t>(~TrafficCar::flag_adopted);

bool in_grace(const DormantEnt& d, Instant now, std::chrono::milliseconds grace) {
    return elapsed(d.retired_at, now) <= grace;
}

const std::optional<TrafficLook>* look_of(const TrafficEnt& e) {
    const auto* car = std::get_if<TrafficCar>(&e.body);
    return car ? &car->look : nullptr;
}

// A copy of the entity's look, before a record overwrites the body.
std::optional<TrafficLook> current_look(const TrafficEnt& e) {
    const auto* look = look_of(e);
    return look ? *look : std::nullopt;
}

// The look rule: a record without the look bit has no look; with the bit and a look it has
// that one; with the bit and no look it keeps what the entity (or its grace entry) had.
void write_body(TrafficEnt& ent, const TrafficCar& rec, std::optional<TrafficLook> before) {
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

void write_body(TrafficEnt& ent, const TrafficPed& rec, const std::optional<TrafficLook>&) {
    TrafficPed ped = rec;
    ped.id = ent.sid;
    ped.flags &= not_adopted;
    ent.body = ped;
    ent.look_version = 0;
}

template <class Rec>
constexpr bool is_car_v = std::is_same_v<Rec, TrafficCar>;

// The records of a report that count: the first `max`, without those `skip` refuses and without
// repeated ids (the first one wins).
template <class Rec, class Skip, class Visit>
void for_each_counted(std::span<Rec> records, std::size_t max, Skip skip, Visit visit) {
    IdBits seen;
    for (Rec& rec : records.first(std::min(records.size(), max))) {
        if (skip(rec) || seen.test(rec.id)) {
            continue;
        }
        seen.set(rec.id);
        visit(rec);
    }
}

template <class Rec, class Skip>
std::vector<Rec> first_unique(std::vector<Rec>&& in, std::size_t max, Skip skip) {
    std::vector<Rec> out;
    out.reserve(std::min(in.size(), max));
    for_each_counted(std::span<Rec>(in), max, skip,
                     [&out](Rec& rec) { out.push_back(std::move(rec)); });
    return out;
}

constexpr auto no_skip = [](const auto&) { return false; };

// True when `local` of `owner` is a car a player took over; the take-over is refreshed, so the
// former owner's reports of it are ignored for as long as it keeps reporting it.
bool still_taken(std::vector<Taken>& taken, std::uint16_t owner, std::uint16_t local, Instant now) {
    bool was_taken = false;
    for (Taken& t : taken) {
        if (t.owner == owner && t.local == local) {
            t.at = now;
            was_taken = true;
        }
    }
    return was_taken;
}

// The owner's ordinary entities by (local id, kind).
std::unordered_map<std::uint32_t, std::size_t> ordinary_entities(
    const std::vector<TrafficEnt>& ents, std::uint16_t owner) {
    std::unordered_map<std::uint32_t, std::size_t> own;
    own.reserve(ents.size());
    for (std::size_t i = 0; i < ents.size(); ++i) {
        const TrafficEnt& e = ents[i];
        if (e.owner == owner && !e.dispatch) {
            own.try_emplace(ent_key(e.local, e.is_car()), i);
        }
    }
    return own;
}

template <class Rec>
IdBits ids_of(const std::vector<Rec>& records) {
    IdBits bits;
    for (const Rec& rec : records) {
        bits.set(rec.id);
    }
    return bits;
}

// The local ids one report of an owner holds, to find that owner's entities it left out. A
// report without a pedestrian list says nothing about pedestrians.
class ReportedIds {
public:
    explicit ReportedIds(const TrafficLists& batch) : cars_(ids_of(batch.cars)) {
        if (batch.peds) {
            peds_ = ids_of(*batch.peds);
        }
    }
    bool left_out(const TrafficEnt& e) const {
        if (e.is_car()) {
            return !cars_.test(e.local);
        }
        return peds_ && !peds_->test(e.local);
    }

private:
    IdBits cars_;
    std::optional<IdBits> peds_;
};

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

IdBits used_ids(const std::vector<TrafficEnt>& ents, const std::vector<DormantEnt>& dormant,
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

std::uint16_t next_free(std::uint16_t& next_id, const IdBits& used) {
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

template <class Rec>
std::vector<Rec> nearest_copies(const std::vector<const TrafficEnt*>& found, const Vec3& point,
                                std::size_t max) {
    std::vector<Rec> out;
    const auto order = traffic::nearest_first(
        found, [](const TrafficEnt* e) { return e->pos(); }, point);
    const std::size_t n = std::min(order.size(), max);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::get<Rec>(found[order[i]]->body));
    }
    return out;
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
    std::unordered_map<std::uint32_t, std::size_t> own;
    std::unordered_map<std::uint16_t, std::size_t> by_sid;
};

// The grace entries by (owner, local id, kind) and by server id. An entry the batch rescues or
// finds run out is claimed, and the claimed ones leave the registry when the batch is done.
struct GraceIndex {
    std::unordered_map<std::uint64_t, std::size_t> by_key;
    std::unordered_map<std::uint16_t, std::size_t> by_sid;
    std::vector<bool> claimed;

    explicit GraceIndex(const std::vector<DormantEnt>& dormant) : claimed(dormant.size(), false) {
        by_key.reserve(dormant.size());
        by_sid.reserve(dormant.size());
        for (std::size_t i = 0; i < dormant.size(); ++i) {
            const DormantEnt& d = dormant[i];
            by_key.try_emplace(dormant_key(d.owner, d.local, d.is_car), i);
            by_sid.try_emplace(d.sid, i);
        }
    }

    template <class Map, class Key>
    std::optional<std::size_t> unclaimed(const Map& map, Key key) const {
        const auto it = map.find(key);
        if (it == map.end() || claimed[it->second]) {
            return std::nullopt;
        }
        return it->second;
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
          grace_(reg.dormant) {
        index_live(batch.cars.size() + (batch.peds ? batch.peds->size() : 0));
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
    void index_live(std::size_t incoming) {
        live_.own.reserve(reg_.ents.size());
        live_.by_sid.reserve(reg_.ents.size() + incoming);
        for (std::size_t i = 0; i < reg_.ents.size(); ++i) {
            const TrafficEnt& e = reg_.ents[i];
            if (e.owner == owner_) {
                if (e.dispatch == dispatch_) {
                    slots_.count(e.is_car());
                }
                live_.own.try_emplace(ent_key(e.local, e.is_car()), i);
            }
            live_.by_sid.emplace(e.sid, i);
        }
    }

    // Nothing when the record is cap-dropped.
    template <class Rec>
    std::optional<Placed> place(const Rec& rec, bool car) {
        if (const auto it = live_.own.find(ent_key(rec.id, car)); it != live_.own.end()) {
            // An entity changing between ordinary and dispatch counts against the other cap.
            if (reg_.ents[it->second].dispatch != dispatch_ &&
                !slots_.take(car, reg_.cap_dropped)) {
                return std::nullopt;
            }
            return Placed{it->second, false, std::nullopt};
        }
        if (rec.adopted()) {
            if (const std::optional<std::size_t> other = adoptable(rec.id, car)) {
                if (!slots_.take(car, reg_.cap_dropped)) {
                    return std::nullopt;
                }
                live_.own.try_emplace(ent_key(rec.id, car), *other);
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
        const auto it = live_.by_sid.find(sid);
        if (it == live_.by_sid.end()) {
            return std::nullopt;
        }
        const TrafficEnt& e = reg_.ents[it->second];
        if (e.owner == owner_ || e.is_car() != car || e.dispatch) {
            return std::nullopt;
        }
        return it->second;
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
        live_.own.try_emplace(ent_key(local, car), at);
        live_.by_sid.emplace(sid, at);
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
        std::optional<TrafficLook> before =
            placed.from_grace ? std::move(placed.grace_look) : current_look(ent);
        ent.owner = owner_;
        ent.local = rec.id;
        ent.last_seen = now_;
        ent.seq = reg_.seq;
        ent.dispatch = dispatch_;
        write_body(ent, rec, std::move(before));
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

const Vec3& TrafficEnt::pos() const {
    return std::visit([](const auto& b) -> const Vec3& { return b.pos; }, body);
}

TrafficLimits TrafficLimits::of(const Config& settings) {
    // Passes are timed against a little under a second, so that a pass that falls due just
    // after a tick goes at that tick rather than one tick later.
    constexpr std::chrono::microseconds pass_second{950000};
    const auto interval = [&](std::uint32_t hz) {
        return pass_second / std::clamp(hz, traffic::min_hz, traffic::max_hz);
    };
    TrafficLimits limits;
    limits.cars = std::min<std::size_t>(settings.traffic_cars, traffic::max_cars);
    limits.peds = std::min<std::size_t>(settings.traffic_peds, traffic::max_peds);
    limits.kbps = std::clamp(settings.traffic_kbps, traffic::min_kbps, traffic::max_kbps);
    limits.grace =
        std::min(std::chrono::milliseconds(settings.traffic_grace_ms), traffic::max_grace);
    limits.set_interval = interval(settings.traffic_hz);
    limits.update_interval = interval(settings.traffic_update_hz);
    return limits;
}

Traffic Traffic::from_settings(const Config& settings) {
    const TrafficLimits limits = TrafficLimits::of(settings);
    Traffic t;
    t.grace = limits.grace;
    t.cars_cap = limits.cars;
    t.peds_cap = limits.peds;
    return t;
}

TrafficLists Traffic::prepare_incoming(std::uint16_t owner, std::vector<TrafficCar> cars,
                                       std::optional<std::vector<TrafficPed>> peds,
                                       std::size_t max_cars, std::size_t max_peds, Instant now) {
    TrafficLists out;
    out.cars = first_unique(std::move(cars), max_cars, [&](const TrafficCar& car) {
        return still_taken(taken, owner, car.id, now);
    });
    if (peds) {
        out.peds = first_unique(std::move(*peds), max_peds, no_skip);
    }
    return out;
}

std::size_t Traffic::upsert_prepared(std::uint16_t owner, const TrafficLists& batch, Instant now,
                                     std::uint16_t& next_id,
                                     std::span<const std::uint16_t> vehicle_ids, bool dispatch) {
    seq += 1;
    BatchUpsert upsert(*this, owner, batch, now, next_id, vehicle_ids, dispatch);
    for_each_record(batch, [&upsert](const auto& rec) { upsert.apply(rec); });
    return upsert.finish();
}

std::size_t Traffic::update_existing(std::uint16_t owner, const std::vector<TrafficCar>& cars,
                                     const std::optional<std::vector<TrafficPed>>& peds,
                                     Instant now) {
    seq += 1;
    const auto own = ordinary_entities(ents, owner);
    std::size_t moved = 0;
    const auto move = [&](const auto& rec) {
        constexpr bool car = is_car_v<std::remove_cvref_t<decltype(rec)>>;
        const auto it = own.find(ent_key(rec.id, car));
        if (it == own.end()) {
            return;
        }
        TrafficEnt& ent = ents[it->second];
        ent.last_seen = now;
        ent.seq = seq;
        write_body(ent, rec, current_look(ent));
        ++moved;
    };
    // The same records count as in `prepare_incoming`, without copying the lists.
    for_each_counted(
        std::span<const TrafficCar>(cars), traffic::max_cars,
        [&](const TrafficCar& car) { return still_taken(taken, owner, car.id, now); }, move);
    if (peds) {
        for_each_counted(std::span<const TrafficPed>(*peds), traffic::max_peds, no_skip, move);
    }
    return moved;
}

std::vector<TrafficEnt> Traffic::take_report(std::uint16_t owner, const TrafficLists& batch) {
    const ReportedIds reported(batch);
    std::vector<TrafficEnt> gone;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < ents.size(); ++i) {
        TrafficEnt& ent = ents[i];
        if (ent.owner == owner && !ent.dispatch && reported.left_out(ent)) {
            gone.push_back(std::move(ent));
        } else {
            if (keep != i) {
                ents[keep] = std::move(ent);
            }
            ++keep;
        }
    }
    ents.resize(keep);
    return gone;
}

void Traffic::retire_to_dormant(const TrafficEnt& ent, Instant now) {
    ++evicted;
    if (grace.count() == 0) {
        ++expired;
        return;
    }
    const bool car = ent.is_car();
    std::erase_if(dormant, [&](const DormantEnt& d) {
        return d.owner == ent.owner && d.local == ent.local && d.is_car == car;
    });
    DormantEnt held;
    held.retired_at = now;
    held.last_seen = ent.last_seen;
    if (const auto* look = look_of(ent)) {
        held.look = *look;
    }
    held.sid = ent.sid;
    held.owner = ent.owner;
    held.local = ent.local;
    held.is_car = car;
    dormant.push_back(std::move(held));
}

void Traffic::drop_missing_dispatch(std::uint16_t owner, const TrafficLists& batch) {
    const ReportedIds reported(batch);
    std::erase_if(ents, [&](const TrafficEnt& e) {
        return e.owner == owner && e.dispatch && reported.left_out(e);
    });
}

std::optional<std::uint16_t> Traffic::take_car(std::uint16_t taker, std::uint16_t group_owner,
                                               bool by_server_id, std::uint16_t id, Instant now) {
    const auto matches = [&](std::uint16_t sid, std::uint16_t owner, std::uint16_t local) {
        if (by_server_id) {
            return sid == id && owner == group_owner && owner != taker;
        }
        return owner == taker && local == id;
    };
    const auto live = std::find_if(ents.begin(), ents.end(), [&](const TrafficEnt& e) {
        return e.is_car() && matches(e.sid, e.owner, e.local);
    });
    if (live != ents.end()) {
        const Taken t{now, live->owner, live->local, live->sid};
        ents.erase(live);
        taken.push_back(t);
        return t.sid;
    }
    const auto held = std::find_if(dormant.begin(), dormant.end(), [&](const DormantEnt& d) {
        return d.is_car && in_grace(d, now, grace) && matches(d.sid, d.owner, d.local);
    });
    if (held != dormant.end()) {
        const Taken t{now, held->owner, held->local, held->sid};
        dormant.erase(held);
        taken.push_back(t);
        return t.sid;
    }
    return std::nullopt;
}

std::vector<TakenPair> Traffic::taken_from(std::uint16_t owner) const {
    std::vector<TakenPair> out;
    for (const Taken& t : taken) {
        if (t.owner == owner) {
            out.push_back(TakenPair{t.local, t.sid});
        }
    }
    return out;
}

void Traffic::expire(Instant now, std::span<const std::uint16_t> owners) {
    std::erase_if(ents, [&](const TrafficEnt& e) {
        const bool reporting =
            !e.dispatch && std::find(owners.begin(), owners.end(), e.owner) != owners.end();
        return !reporting && elapsed(e.last_seen, now) > unseen_expiry;
    });
    expired +=
        std::erase_if(dormant, [&](const DormantEnt& d) { return !in_grace(d, now, grace); });
    std::erase_if(taken, [&](const Taken& t) { return elapsed(t.at, now) > taken_expiry; });
}

std::uint16_t Traffic::free_id(std::uint16_t& next_id,
                               std::span<const std::uint16_t> vehicle_ids) const {
    return next_free(next_id, used_ids(ents, dormant, vehicle_ids));
}

TrafficLists Traffic::lists_for(std::uint16_t owner, const Vec3& point, bool with_peds,
                                std::size_t max_cars, std::size_t max_peds) const {
    std::vector<const TrafficEnt*> cars;
    std::vector<const TrafficEnt*> peds;
    for (const TrafficEnt& e : ents) {
        if (e.owner != owner || e.dispatch) {
            continue;
        }
        if (e.is_car()) {
            cars.push_back(&e);
        } else if (with_peds) {
            peds.push_back(&e);
        }
    }
    TrafficLists out;
    out.cars = nearest_copies<TrafficCar>(cars, point, max_cars);
    if (with_peds) {
        out.peds = nearest_copies<TrafficPed>(peds, point, max_peds);
    }
    return out;
}

std::vector<TrafficCar> Traffic::near_for(std::uint16_t owner, const Vec3& point, float radius,
                                          std::optional<std::uint64_t> since,
                                          std::size_t max) const {
    const float radius_sq = radius * radius;
    std::vector<const TrafficEnt*> cars;
    for (const TrafficEnt& e : ents) {
        if (e.owner != owner || e.dispatch || !e.is_car()) {
            continue;
        }
        if (since && e.seq <= *since) {
            continue;
        }
        if (!(distance_sq(e.pos(), point) <= radius_sq)) {
            continue;
        }
        cars.push_back(&e);
    }
    return nearest_copies<TrafficCar>(cars, point, max);
}

TrafficLists Traffic::dispatch_for(std::uint16_t owner, const Vec3& point) const {
    std::vector<const TrafficEnt*> cars;
    std::vector<const TrafficEnt*> peds;
    for (const TrafficEnt& e : ents) {
        if (e.owner != owner || !e.dispatch) {
            continue;
        }
        (e.is_car() ? cars : peds).push_back(&e);
    }
    TrafficLists out;
    out.cars = nearest_copies<TrafficCar>(cars, point, traffic::dispatch_cars);
    out.peds = nearest_copies<TrafficPed>(peds, point, traffic::dispatch_peds);
    return out;
}

TrafficCounts Traffic::counts_for(std::uint16_t owner) const {
    TrafficCounts counts;
    for (const TrafficEnt& e : ents) {
        if (e.owner != owner) {
            continue;
        }
        if (e.dispatch) {
            ++counts.dispatch;
        } else if (e.is_car()) {
            ++counts.cars;
        } else {
            ++counts.peds;
        }
    }
    for (const DormantEnt& d : dormant) {
        if (d.owner == owner) {
            ++counts.in_grace;
        }
    }
    return counts;
}

std::size_t Traffic::live_ordinary() const {
    return static_cast<std::size_t>(
        std::count_if(ents.begin(), ents.end(), [](const TrafficEnt& e) { return !e.dispatch; }));
}

}  // namespace halvard
