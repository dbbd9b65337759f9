// The traffic registry: which reported records are new, which update an entity, which entities
// disappear, and how long a vanished entity's server id is held back so that the same car keeps
// its id when it comes back. Writing a whole batch is in upsert.cpp.
#include "traffic/traffic.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "config/config.hpp"
#include "entities.hpp"

namespace halvard {

using namespace registry;

namespace {

// How long an ordinary entity that its owner no longer reports, and a taken car that its former
// owner no longer reports, stay in the registry.
constexpr std::chrono::seconds unseen_expiry{3};
constexpr std::chrono::seconds taken_expiry{5};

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
PositionIndex ordinary_entities(const std::vector<TrafficEnt>& ents, std::uint16_t owner) {
    PositionIndex own(ents.size());
    for (std::size_t i = 0; i < ents.size(); ++i) {
        const TrafficEnt& e = ents[i];
        if (e.owner == owner && !e.dispatch) {
            own.add(ent_key(e.local, e.is_car()), i);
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

std::size_t Traffic::update_existing(std::uint16_t owner, const std::vector<TrafficCar>& cars,
                                     const std::optional<std::vector<TrafficPed>>& peds,
                                     Instant now) {
    seq += 1;
    const PositionIndex own = ordinary_entities(ents, owner);
    // The same records count as in `prepare_incoming`, without copying the lists: of several
    // records for one entity the first wins, which here is the first that finds it unwritten.
    std::vector<bool> written(ents.size(), false);
    std::size_t moved = 0;
    const auto move = [&](const auto& rec) {
        constexpr bool car = is_car_v<std::remove_cvref_t<decltype(rec)>>;
        const std::optional<std::size_t> at = own.find(ent_key(rec.id, car));
        if (!at || written[*at]) {
            return;
        }
        written[*at] = true;
        TrafficEnt& ent = ents[*at];
        ent.last_seen = now;
        ent.seq = seq;
        write_body(ent, rec, nullptr);
        ++moved;
    };
    for (const TrafficCar& car : std::span(cars).first(std::min(cars.size(), traffic::max_cars))) {
        if (!still_taken(taken, owner, car.id, now)) {
            move(car);
        }
    }
    if (peds) {
        for (const TrafficPed& ped :
             std::span(*peds).first(std::min(peds->size(), traffic::max_peds))) {
            move(ped);
        }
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

std::optional<Instant> Traffic::next_expiry() const {
    std::optional<Instant> first;
    const auto note = [&](Instant due) {
        if (!first || due < *first) {
            first = due;
        }
    };
    // Each entry goes once its age passes the limit, so at the limit plus a nanosecond.
    const std::chrono::nanoseconds past{1};
    for (const TrafficEnt& e : ents) {
        note(e.last_seen + unseen_expiry + past);
    }
    for (const DormantEnt& d : dormant) {
        note(d.retired_at + grace + past);
    }
    for (const Taken& t : taken) {
        note(t.at + taken_expiry + past);
    }
    return first;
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
