// What trainers send about traffic: reports of ordinary traffic (whole sets, parts, updates),
// reports of police dispatch units, and hits on traffic they only display, which go back to
// the trainer that simulates the car.
#include <algorithm>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"

namespace halvard {

namespace {

constexpr float hit_range_sq = 250.0f * 250.0f;

bool not_older(std::uint16_t set_id, std::optional<std::uint16_t> last) {
    return !last || static_cast<std::int16_t>(static_cast<std::uint16_t>(set_id - *last)) >= 0;
}

std::uint64_t excess(std::size_t got, std::size_t limit) {
    return got > limit ? got - limit : 0;
}

// A hit kept for the trainer that simulates its target.
struct KeptHit {
    std::uint16_t owner = 0;
    TrafficHit hit;
    bool dispatch = false;
};

// The hit aimed at `target` in the sender's own numbering, renumbered for its owner.
KeptHit kept_hit(const TrafficHit& hit, const TrafficEnt& target) {
    TrafficHit renumbered = hit;
    renumbered.target = target.local;
    return KeptHit{target.owner, renumbered, target.dispatch};
}

// The hit on its target's owner when the sender may hit it: an ordinary car of the sender's
// group that the sender follows, or a police unit of another player's; both near the sender.
std::optional<KeptHit> aim_hit(const Traffic& traffic, const Player& sender,
                               const TrafficHit& hit) {
    const std::optional<Vec3> at = sender.pos();
    const auto near = [&](const TrafficEnt& ent) {
        return at && distance_sq(*at, ent.pos()) <= hit_range_sq;
    };
    const auto& ents = traffic.ents;
    const auto ordinary = std::find_if(ents.begin(), ents.end(), [&](const TrafficEnt& ent) {
        return !ent.dispatch && ent.sid == hit.target && ent.owner == sender.traffic.group_owner &&
               ent.is_car() == hit.is_car;
    });
    if (ordinary != ents.end()) {
        if (sender.traffic.role == Role::Follower && near(*ordinary)) {
            return kept_hit(hit, *ordinary);
        }
        return std::nullopt;
    }
    const auto unit = std::find_if(ents.begin(), ents.end(), [&](const TrafficEnt& ent) {
        return ent.dispatch && ent.sid == hit.target && ent.is_car() == hit.is_car;
    });
    if (unit != ents.end() && unit->owner != sender.id && near(*unit)) {
        return kept_hit(hit, *unit);
    }
    return std::nullopt;
}

// The owners of the kept hits, each once, in id order.
std::vector<std::uint16_t> owners_of(const std::vector<KeptHit>& kept) {
    std::vector<std::uint16_t> owners;
    for (const KeptHit& each : kept) {
        owners.push_back(each.owner);
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

}  // namespace

// A whole ordinary set replaces what the owner had: what it no longer holds goes into grace.
void Server::take_whole_set(Player& owner, TrafficLists lists, Instant now) {
    const std::size_t got_cars = lists.cars.size();
    const std::size_t got_peds = lists.peds ? lists.peds->size() : 0;
    TrafficLists batch =
        traffic.prepare_incoming(owner.id, std::move(lists.cars), std::move(lists.peds),
                                 traffic::max_cars, traffic::max_peds, now);
    // Records beyond what one owner may ever have are refused like those beyond the caps, so
    // the statistics show them.
    traffic.cap_dropped +=
        excess(got_cars, traffic::max_cars) + excess(got_peds, traffic::max_peds);
    if (batch.cars.size() > traffic.cars_cap) {
        traffic.cap_dropped += batch.cars.size() - traffic.cars_cap;
        batch.cars.resize(traffic.cars_cap);
    }
    if (batch.peds && batch.peds->size() > traffic.peds_cap) {
        traffic.cap_dropped += batch.peds->size() - traffic.peds_cap;
        batch.peds->resize(traffic.peds_cap);
    }
    for (const TrafficEnt& gone : traffic.take_report(owner.id, batch)) {
        traffic.retire_to_dormant(gone, now);
    }
    traffic.upsert_prepared(owner.id, batch, now, next_vehicle_id, vehicle_ids());
    PlayerTraffic& shared = owner.traffic;
    shared.dirty_legacy = true;
    shared.upd_dirty = true;
    shared.had_set = true;
    shared.set_dirty = true;
    if (batch.peds) {
        shared.peds_dirty = true;
    }
}

Batch Server::on_traffic_report(std::size_t player, TrafficReport&& msg, Instant now) {
    Player& owner = players[player];
    PlayerTraffic& shared = owner.traffic;
    if (shared.role != Role::Owner) {
        return {};
    }
    if (!owner.traffic_budget.take(second_of(now), traffic_limit)) {
        return {};
    }
    switch (msg.mode) {
        case TrafficMode::Whole:
            if (!seq_newer(msg.set_id, shared.last_set)) {
                return {};
            }
            shared.last_set = msg.set_id;
            take_whole_set(owner, TrafficLists{std::move(msg.cars), std::move(msg.peds)}, now);
            return {};
        case TrafficMode::Part: {
            if (!not_older(msg.set_id, shared.last_set)) {
                return {};
            }
            shared.last_set = msg.set_id;
            // The parts received so far move at once instead of waiting for the rest; so does a
            // part the assembler drops. One it keeps is handed over rather than copied.
            const auto move_known = [&](const TrafficLists& lists) {
                if (traffic.update_existing(owner.id, lists.cars, lists.peds, now) > 0) {
                    shared.dirty_legacy = true;
                    shared.upd_dirty = true;
                }
            };
            if (!shared.sets.takes(msg.set_id, msg.part, msg.parts)) {
                move_known(TrafficLists{std::move(msg.cars), std::move(msg.peds)});
                return {};
            }
            if (auto whole = shared.sets.add(msg.set_id, msg.part, msg.parts, std::move(msg.cars),
                                             std::move(msg.peds))) {
                take_whole_set(owner, std::move(*whole), now);
                return {};
            }
            move_known(*shared.sets.slots[msg.part]);
            return {};
        }
        case TrafficMode::Update: {
            if (!seq_newer(msg.set_id, shared.last_update) ||
                !seq_newer(msg.set_id, shared.last_set)) {
                return {};
            }
            shared.last_update = msg.set_id;
            const TrafficLists batch =
                traffic.prepare_incoming(owner.id, std::move(msg.cars), std::move(msg.peds),
                                         traffic::max_cars, traffic::max_peds, now);
            traffic.upsert_prepared(owner.id, batch, now, next_vehicle_id, vehicle_ids());
            shared.dirty_legacy = true;
            shared.upd_dirty = true;
            return {};
        }
    }
    return {};
}

Batch Server::on_dispatch_report(std::size_t player, const DispatchReport& msg, Instant now) {
    Player& owner = players[player];
    PlayerTraffic& shared = owner.traffic;
    const TrafficReport& report = msg.report;
    if (!shared.knows_traffic || !shared.shares || !shared.police_ok) {
        return {};
    }
    if (!owner.traffic_budget.take(second_of(now), traffic_limit)) {
        return {};
    }
    if (report.mode != TrafficMode::Part || !not_older(report.set_id, shared.last_dispatch)) {
        return {};
    }
    shared.last_dispatch = report.set_id;
    auto whole = shared.dispatch_sets.add(report.set_id, report.part, report.parts, report.cars,
                                          report.peds);
    if (!whole) {
        return {};
    }
    shared.new_dispatch = true;
    const std::size_t got_cars = whole->cars.size();
    const std::size_t got_peds = whole->peds ? whole->peds->size() : 0;
    const TrafficLists batch =
        traffic.prepare_incoming(owner.id, std::move(whole->cars), std::move(whole->peds),
                                 traffic::dispatch_cars, traffic::dispatch_peds, now);
    traffic.cap_dropped +=
        excess(got_cars, traffic::dispatch_cars) + excess(got_peds, traffic::dispatch_peds);
    // Police units that left the scene are gone at once; they do not come back.
    traffic.drop_missing_dispatch(owner.id, batch);
    traffic.upsert_prepared(owner.id, batch, now, next_vehicle_id, vehicle_ids(), true);
    return {};
}

Batch Server::on_traffic_hits(std::size_t player, const TrafficHits& msg, Instant now) {
    Player& sender = players[player];
    const std::uint64_t second = second_of(now);
    std::vector<KeptHit> kept;
    std::uint64_t dropped = 0;
    for (const TrafficHit& hit : msg.hits) {
        if (!sender.hits_budget.take(second, hits_limit)) {
            ++dropped;
            continue;
        }
        if (auto aimed = aim_hit(traffic, sender, hit)) {
            kept.push_back(*aimed);
        } else {
            ++dropped;
        }
    }

    Batch out;
    std::uint64_t passed = 0;
    for (const std::uint16_t owner : owners_of(kept)) {
        TrafficHits relay;
        bool any_dispatch = false;
        for (const KeptHit& each : kept) {
            if (each.owner != owner) {
                continue;
            }
            relay.hits.push_back(each.hit);
            relay.hits.back().attacker = sender.id;
            any_dispatch = any_dispatch || each.dispatch;
        }
        const Player* to = player_by_id(owner);
        const bool hears = to != nullptr &&
                           (any_dispatch ? to->traffic.police_ok
                                         : to->traffic.sets_ok && to->traffic.role == Role::Owner);
        if (!hears) {
            dropped += relay.hits.size();
            continue;
        }
        passed += relay.hits.size();
        out.emplace_back(to->addr, Packet(std::move(relay)).encode());
    }
    sender.traffic.hits_passed += passed;
    sender.traffic.hits_dropped += dropped;
    return out;
}

}  // namespace halvard
