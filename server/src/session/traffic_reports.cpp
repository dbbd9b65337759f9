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

// A whole ordinary set replaces what the owner had: what it no longer holds goes into grace.
void apply_whole(Server& s, Player& p, TrafficLists lists, Instant now) {
    Traffic& t = s.traffic;
    const std::size_t got_cars = lists.cars.size();
    const std::size_t got_peds = lists.peds ? lists.peds->size() : 0;
    TrafficLists batch = t.prepare_incoming(p.id, std::move(lists.cars), std::move(lists.peds),
                                            traffic::max_cars, traffic::max_peds, now);
    // Records beyond what one owner may ever have are refused like those beyond the caps, so
    // the statistics show them.
    t.cap_dropped += excess(got_cars, traffic::max_cars) + excess(got_peds, traffic::max_peds);
    if (batch.cars.size() > t.cars_cap) {
        t.cap_dropped += batch.cars.size() - t.cars_cap;
        batch.cars.resize(t.cars_cap);
    }
    if (batch.peds && batch.peds->size() > t.peds_cap) {
        t.cap_dropped += batch.peds->size() - t.peds_cap;
        batch.peds->resize(t.peds_cap);
    }
    for (const TrafficEnt& gone : t.take_report(p.id, batch)) {
        t.retire_to_dormant(gone, now);
    }
    t.upsert_prepared(p.id, batch, now, s.next_vehicle_id, s.vehicle_ids());
    PlayerTraffic& pt = p.traffic;
    pt.dirty_legacy = true;
    pt.upd_dirty = true;
    pt.had_set = true;
    pt.set_dirty = true;
    if (batch.peds) {
        pt.peds_dirty = true;
    }
}

void on_report(Server& s, Player& p, const TrafficReport& r, Instant now) {
    PlayerTraffic& pt = p.traffic;
    if (pt.role != Role::Owner) {
        return;
    }
    if (!p.traffic_budget.take(s.second_of(now), traffic_limit)) {
        return;
    }
    switch (r.mode) {
        case TrafficMode::Whole:
            if (!seq_newer(r.set_id, pt.last_set)) {
                return;
            }
            pt.last_set = r.set_id;
            apply_whole(s, p, TrafficLists{r.cars, r.peds}, now);
            return;
        case TrafficMode::Part: {
            if (!not_older(r.set_id, pt.last_set)) {
                return;
            }
            pt.last_set = r.set_id;
            if (auto whole = pt.sets.add(r.set_id, r.part, r.parts, r.cars, r.peds)) {
                apply_whole(s, p, std::move(*whole), now);
                return;
            }
            // The parts received so far move at once instead of waiting for the rest.
            if (s.traffic.update_existing(p.id, r.cars, r.peds, now) > 0) {
                pt.dirty_legacy = true;
                pt.upd_dirty = true;
            }
            return;
        }
        case TrafficMode::Update: {
            if (!seq_newer(r.set_id, pt.last_update) || !seq_newer(r.set_id, pt.last_set)) {
                return;
            }
            pt.last_update = r.set_id;
            const TrafficLists batch = s.traffic.prepare_incoming(
                p.id, r.cars, r.peds, traffic::max_cars, traffic::max_peds, now);
            s.traffic.upsert_prepared(p.id, batch, now, s.next_vehicle_id, s.vehicle_ids());
            pt.dirty_legacy = true;
            pt.upd_dirty = true;
            return;
        }
    }
}

void on_dispatch(Server& s, Player& p, const TrafficReport& r, Instant now) {
    PlayerTraffic& pt = p.traffic;
    if (!pt.knows_traffic || !pt.shares || !pt.police_ok) {
        return;
    }
    if (!p.traffic_budget.take(s.second_of(now), traffic_limit)) {
        return;
    }
    if (r.mode != TrafficMode::Part || !not_older(r.set_id, pt.last_dispatch)) {
        return;
    }
    pt.last_dispatch = r.set_id;
    auto whole = pt.dispatch_sets.add(r.set_id, r.part, r.parts, r.cars, r.peds);
    if (!whole) {
        return;
    }
    pt.new_dispatch = true;
    Traffic& t = s.traffic;
    const std::size_t got_cars = whole->cars.size();
    const std::size_t got_peds = whole->peds ? whole->peds->size() : 0;
    const TrafficLists batch =
        t.prepare_incoming(p.id, std::move(whole->cars), std::move(whole->peds),
                           traffic::dispatch_cars, traffic::dispatch_peds, now);
    t.cap_dropped +=
        excess(got_cars, traffic::dispatch_cars) + excess(got_peds, traffic::dispatch_peds);
    // Police units that left the scene are gone at once; they do not come back.
    t.drop_missing_dispatch(p.id, batch);
    t.upsert_prepared(p.id, batch, now, s.next_vehicle_id, s.vehicle_ids(), true);
}

Batch relay_hits(Server& s, std::size_t index, const TrafficHits& msg, Instant now) {
    struct Kept {
        std::uint16_t owner = 0;
        TrafficHit hit;
        bool dispatch = false;
    };
    Player& sender = s.players[index];
    const std::uint64_t second = s.second_of(now);
    const std::optional<Vec3> at = sender.pos();
    std::vector<Kept> kept;
    std::uint64_t dropped = 0;
    const auto near = [&](const TrafficEnt& e) {
        return at && distance_sq(*at, e.pos()) <= hit_range_sq;
    };
    for (const TrafficHit& hit : msg.hits) {
        if (!sender.hits_budget.take(second, hits_limit)) {
            ++dropped;
            continue;
        }
        const auto& ents = s.traffic.ents;
        const auto ordinary = std::find_if(ents.begin(), ents.end(), [&](const TrafficEnt& e) {
            return !e.dispatch && e.sid == hit.target && e.owner == sender.traffic.group_owner &&
                   e.is_car() == hit.is_car;
        });
        if (ordinary != ents.end()) {
            if (sender.traffic.role == Role::Follower && near(*ordinary)) {
                TrafficHit h = hit;
                h.target = ordinary->local;
                kept.push_back(Kept{ordinary->owner, h, false});
            } else {
                ++dropped;
            }
            continue;
        }
        const auto unit = std::find_if(ents.begin(), ents.end(), [&](const TrafficEnt& e) {
            return e.dispatch && e.sid == hit.target && e.is_car() == hit.is_car;
        });
        if (unit != ents.end() && unit->owner != sender.id && near(*unit)) {
            TrafficHit h = hit;
            h.target = unit->local;
            kept.push_back(Kept{unit->owner, h, true});
        } else {
            ++dropped;
        }
    }

    std::vector<std::uint16_t> owners;
    for (const Kept& k : kept) {
        owners.push_back(k.owner);
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());

    Batch out;
    std::uint64_t passed = 0;
    for (const std::uint16_t owner : owners) {
        TrafficHits relay;
        bool any_dispatch = false;
        for (const Kept& k : kept) {
            if (k.owner != owner) {
                continue;
            }
            relay.hits.push_back(k.hit);
            relay.hits.back().attacker = sender.id;
            any_dispatch = any_dispatch || k.dispatch;
        }
        const Player* to = s.player_by_id(owner);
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

}  // namespace

Batch Server::on_traffic_report(std::size_t player, const Packet& packet, Instant now) {
    if (player >= players.size()) {
        return {};
    }
    if (const auto* report = packet.get<TrafficReport>()) {
        on_report(*this, players[player], *report, now);
    } else if (const auto* dispatch = packet.get<DispatchReport>()) {
        on_dispatch(*this, players[player], dispatch->report, now);
    } else if (const auto* hits = packet.get<TrafficHits>()) {
        return relay_hits(*this, player, *hits, now);
    }
    return {};
}

}  // namespace halvard
