// The traffic registry: which reported records are new, which update an entity, which entities
// disappear, and how long a vanished entity's server id is held back so that the same car keeps
// its id when it comes back.
//
// The lookups of one batch go through small indexes built once per batch, so a report costs
// time linear in the registry and the batch; the orders that matter (insertion order of
// `ents`, first match wins) are those of the arrays themselves.
#include "traffic/traffic.hpp"

#include <algorithm>
#include <unordered_map>

#include "config/config.hpp"

namespace halvard {

namespace {

// A set of 16-bit ids, for the few per-batch questions "seen already?".
class IdBits {
public:
    IdBits() : words_(1024, 0) {}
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

// The look rule: a record without the look bit has no look; with the bit and a look it has
// that one; with the bit and no look it keeps what the entity (or its grace entry) had.
void write_body(TrafficEnt& e, const TrafficCar& rec, std::optional<TrafficLook> before) {
    TrafficCar c = rec;
    c.id = e.sid;
    c.flags &= not_adopted;
    if ((rec.flags & TrafficCar::flag_has_look) == 0) {
        c.look.reset();
        e.look_version = 0;
    } else if (rec.look) {
        e.look_version = rec.look->version();
    } else {
        // A look kept from the entity itself keeps its version; one from a grace entry (the
        // entity is new then, without a version) is hashed here.
        c.look = std::move(before);
        if (!c.look) {
            e.look_version = 0;
        } else if (e.look_version == 0) {
            e.look_version = c.look->version();
        }
    }
    e.body = std::move(c);
}

void write_body(TrafficEnt& e, const TrafficPed& rec, const std::optional<TrafficLook>&) {
    TrafficPed p = rec;
    p.id = e.sid;
    p.flags &= not_adopted;
    e.body = p;
    e.look_version = 0;
}

template <class Rec>
constexpr bool is_car_v = std::is_same_v<Rec, TrafficCar>;

// The first `max` records, without repeated ids (the first one wins).
template <class Rec, class Skip>
std::vector<Rec> first_unique(std::vector<Rec>&& in, std::size_t max, Skip skip) {
    std::vector<Rec> out;
    const std::size_t n = std::min(in.size(), max);
    out.reserve(n);
    IdBits seen;
    for (std::size_t i = 0; i < n; ++i) {
        Rec& rec = in[i];
        if (skip(rec) || seen.test(rec.id)) {
            continue;
        }
        seen.set(rec.id);
        out.push_back(std::move(rec));
    }
    return out;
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
    for (std::uint32_t tries = 0; tries < 65536; ++tries) {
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

}  // namespace

const Vec3& TrafficEnt::pos() const {
    return std::visit([](const auto& b) -> const Vec3& { return b.pos; }, body);
}

Traffic Traffic::from_settings(const Config& settings) {
    Traffic t;
    t.grace = std::chrono::milliseconds(std::min<std::uint32_t>(settings.traffic_grace_ms, 15000));
    t.cars_cap = std::min<std::size_t>(settings.traffic_cars, traffic::max_cars);
    t.peds_cap = std::min<std::size_t>(settings.traffic_peds, traffic::max_peds);
    return t;
}

TrafficLists Traffic::prepare_incoming(std::uint16_t owner, std::vector<TrafficCar> cars,
                                       std::optional<std::vector<TrafficPed>> peds,
                                       std::size_t max_cars, std::size_t max_peds, Instant now) {
    TrafficLists out;
    out.cars = first_unique(std::move(cars), max_cars, [&](const TrafficCar& car) {
        // The car is somebody's vehicle now; the former owner's reports of it are ignored for
        // as long as it keeps reporting it.
        bool was_taken = false;
        for (Taken& t : taken) {
            if (t.owner == owner && t.local == car.id) {
                t.at = now;
                was_taken = true;
            }
        }
        return was_taken;
    });
    if (peds) {
        out.peds =
            first_unique(std::move(*peds), max_peds, [](const TrafficPed&) { return false; });
    }
    return out;
}

std::size_t Traffic::upsert_prepared(std::uint16_t owner, const TrafficLists& batch, Instant now,
                                     std::uint16_t& next_id,
                                     std::span<const std::uint16_t> vehicle_ids, bool dispatch) {
    seq += 1;
    // Indexed by "is a car".
    const std::size_t cap[2] = {dispatch ? traffic::dispatch_peds : peds_cap,
                                dispatch ? traffic::dispatch_cars : cars_cap};
    std::size_t count[2] = {0, 0};

    std::unordered_map<std::uint32_t, std::size_t> own;  // this owner's entities by (local, kind)
    std::unordered_map<std::uint16_t, std::size_t> by_sid;
    own.reserve(ents.size());
    by_sid.reserve(ents.size() + batch.cars.size() + (batch.peds ? batch.peds->size() : 0));
    for (std::size_t i = 0; i < ents.size(); ++i) {
        const TrafficEnt& e = ents[i];
        if (e.owner == owner) {
            if (e.dispatch == dispatch) {
                ++count[e.is_car()];
            }
            own.try_emplace(ent_key(e.local, e.is_car()), i);
        }
        by_sid.emplace(e.sid, i);
    }
    std::unordered_map<std::uint64_t, std::size_t> dormant_by_key;
    std::unordered_map<std::uint16_t, std::size_t> dormant_by_sid;
    dormant_by_key.reserve(dormant.size());
    dormant_by_sid.reserve(dormant.size());
    for (std::size_t j = 0; j < dormant.size(); ++j) {
        const DormantEnt& d = dormant[j];
        dormant_by_key.try_emplace(dormant_key(d.owner, d.local, d.is_car), j);
        dormant_by_sid.try_emplace(d.sid, j);
    }
    std::vector<bool> dormant_gone(dormant.size(), false);
    std::optional<IdBits> used;  // built at the first new entity
    IdBits written;
    std::size_t wrote = 0;

    const auto apply = [&](const auto& rec) {
        using Rec = std::remove_cvref_t<decltype(rec)>;
        constexpr bool car = is_car_v<Rec>;
        const auto take_slot = [&]() {
            if (count[car] >= cap[car]) {
                ++cap_dropped;
                return false;
            }
            ++count[car];
            return true;
        };

        std::optional<std::size_t> target;
        std::optional<TrafficLook> grace_look;
        bool rescued_now = false;
        bool appended = false;
        if (const auto it = own.find(ent_key(rec.id, car)); it != own.end()) {
            if (ents[it->second].dispatch != dispatch && !take_slot()) {
                return;
            }
            target = it->second;
        } else {
            std::optional<std::size_t> grace_at;
            if (rec.adopted()) {
                if (const auto s = by_sid.find(rec.id); s != by_sid.end()) {
                    const TrafficEnt& e = ents[s->second];
                    if (e.owner != owner && e.is_car() == car && !e.dispatch) {
                        if (!take_slot()) {
                            return;
                        }
                        target = s->second;
                        own.try_emplace(ent_key(rec.id, car), s->second);
                    }
                }
                if (!target) {
                    const auto d = dormant_by_sid.find(rec.id);
                    if (d != dormant_by_sid.end() && !dormant_gone[d->second] &&
                        dormant[d->second].owner != owner && dormant[d->second].is_car == car) {
                        grace_at = d->second;
                    }
                }
            } else {
                const auto d = dormant_by_key.find(dormant_key(owner, rec.id, car));
                if (d != dormant_by_key.end() && !dormant_gone[d->second]) {
                    grace_at = d->second;
                }
            }
            if (!target && grace_at) {
                const DormantEnt& d = dormant[*grace_at];
                if (in_grace(d, now, grace)) {
                    if (!take_slot()) {
                        return;
                    }
                    dormant_gone[*grace_at] = true;
                    ++rescued;
                    grace_look = d.look;
                    rescued_now = true;
                    TrafficEnt e;
                    e.sid = d.sid;
                    ents.push_back(std::move(e));
                    target = ents.size() - 1;
                    appended = true;
                } else {
                    dormant_gone[*grace_at] = true;
                    ++expired;
                    if (used) {
                        used->reset(d.sid);
                    }
                }
            }
            if (!target) {
                if (!take_slot()) {
                    return;
                }
                if (!used) {
                    used = used_ids(ents, dormant, vehicle_ids);
                }
                TrafficEnt e;
                e.sid = next_free(next_id, *used);
                used->set(e.sid);
                ++ids;
                ents.push_back(std::move(e));
                target = ents.size() - 1;
                appended = true;
            }
            if (appended) {
                own.try_emplace(ent_key(rec.id, car), *target);
                by_sid.emplace(ents[*target].sid, *target);
            }
        }

        TrafficEnt& e = ents[*target];
        if (written.test(e.sid)) {
            return;
        }
        written.set(e.sid);
        std::optional<TrafficLook> before;
        if (rescued_now) {
            before = std::move(grace_look);
        } else if (const auto* look = look_of(e)) {
            before = *look;
        }
        e.owner = owner;
        e.local = rec.id;
        e.last_seen = now;
        e.seq = seq;
        e.dispatch = dispatch;
        write_body(e, rec, std::move(before));
        ++wrote;
    };

    for_each_record(batch, apply);

    if (std::find(dormant_gone.begin(), dormant_gone.end(), true) != dormant_gone.end()) {
        std::size_t keep = 0;
        for (std::size_t j = 0; j < dormant.size(); ++j) {
            if (!dormant_gone[j]) {
                if (keep != j) {
                    dormant[keep] = std::move(dormant[j]);
                }
                ++keep;
            }
        }
        dormant.resize(keep);
    }
    return wrote;
}

std::size_t Traffic::update_existing(std::uint16_t owner, std::vector<TrafficCar> cars,
                                     std::optional<std::vector<TrafficPed>> peds, Instant now) {
    const TrafficLists batch = prepare_incoming(owner, std::move(cars), std::move(peds),
                                                traffic::max_cars, traffic::max_peds, now);
    seq += 1;
    std::unordered_map<std::uint32_t, std::size_t> own;
    own.reserve(ents.size());
    for (std::size_t i = 0; i < ents.size(); ++i) {
        const TrafficEnt& e = ents[i];
        if (e.owner == owner && !e.dispatch) {
            own.try_emplace(ent_key(e.local, e.is_car()), i);
        }
    }
    std::size_t wrote = 0;
    const auto apply = [&](const auto& rec) {
        constexpr bool car = is_car_v<std::remove_cvref_t<decltype(rec)>>;
        const auto it = own.find(ent_key(rec.id, car));
        if (it == own.end()) {
            return;
        }
        TrafficEnt& e = ents[it->second];
        std::optional<TrafficLook> before;
        if (const auto* look = look_of(e)) {
            before = *look;
        }
        e.last_seen = now;
        e.seq = seq;
        write_body(e, rec, std::move(before));
        ++wrote;
    };
    for_each_record(batch, apply);
    return wrote;
}

std::vector<TrafficEnt> Traffic::take_report(std::uint16_t owner, const TrafficLists& batch) {
    const ReportedIds reported(batch);
    std::vector<TrafficEnt> gone;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < ents.size(); ++i) {
        TrafficEnt& e = ents[i];
        if (e.owner == owner && !e.dispatch && reported.left_out(e)) {
            gone.push_back(std::move(e));
        } else {
            if (keep != i) {
                ents[keep] = std::move(e);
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
    DormantEnt d;
    d.retired_at = now;
    d.last_seen = ent.last_seen;
    if (const auto* look = look_of(ent)) {
        d.look = *look;
    }
    d.sid = ent.sid;
    d.owner = ent.owner;
    d.local = ent.local;
    d.is_car = car;
    dormant.push_back(std::move(d));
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
    using std::chrono::seconds;
    std::erase_if(ents, [&](const TrafficEnt& e) {
        const bool reporting =
            !e.dispatch && std::find(owners.begin(), owners.end(), e.owner) != owners.end();
        return !reporting && elapsed(e.last_seen, now) > seconds(3);
    });
    expired +=
        std::erase_if(dormant, [&](const DormantEnt& d) { return !in_grace(d, now, grace); });
    std::erase_if(taken, [&](const Taken& t) { return elapsed(t.at, now) > seconds(5); });
}

bool Traffic::holds_sid(std::uint16_t id) const {
    return std::any_of(ents.begin(), ents.end(),
                       [id](const TrafficEnt& e) { return e.sid == id; }) ||
           std::any_of(dormant.begin(), dormant.end(),
                       [id](const DormantEnt& d) { return d.sid == id; });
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
    TrafficCounts n;
    for (const TrafficEnt& e : ents) {
        if (e.owner != owner) {
            continue;
        }
        if (e.dispatch) {
            ++n.dispatch;
        } else if (e.is_car()) {
            ++n.cars;
        } else {
            ++n.peds;
        }
    }
    for (const DormantEnt& d : dormant) {
        if (d.owner == owner) {
            ++n.in_grace;
        }
    }
    return n;
}

std::size_t Traffic::live_ordinary() const {
    return static_cast<std::size_t>(
        std::count_if(ents.begin(), ents.end(), [](const TrafficEnt& e) { return !e.dispatch; }));
}

}  // namespace halvard
