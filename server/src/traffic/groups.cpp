// Grouping of sharing players into owners and followers, the receivers' look ledgers and the
// players' traffic capabilities.
//
// Groups join at 80 m and part only beyond 120 m, so two players at the edge do not flip
// between one group and two with every step; when groups meet, the owner that settled first
// keeps simulating, so the traffic that most players already see stays.
#include <algorithm>
#include <limits>

#include "traffic/traffic.hpp"

namespace halvard {

namespace traffic {

namespace {

constexpr float split_sq = split_distance * split_distance;
constexpr float merge_sq = merge_distance * merge_distance;

// The cluster's owner when the previous owner is not in it: the member nearest to the
// cluster's middle, the smaller id on a tie.
std::uint16_t middle_member(std::span<const GroupInput> records,
                            const std::vector<std::size_t>& cluster) {
    Vec3 mean;
    for (const std::size_t i : cluster) {
        mean.x += records[i].pos.x;
        mean.y += records[i].pos.y;
        mean.z += records[i].pos.z;
    }
    const auto count = static_cast<float>(cluster.size());
    mean = Vec3{mean.x / count, mean.y / count, mean.z / count};
    std::size_t best = cluster.front();
    float best_distance = distance_sq(records[best].pos, mean);
    for (const std::size_t i : cluster) {
        const float d = distance_sq(records[i].pos, mean);
        if (d < best_distance || (d == best_distance && records[i].id < records[best].id)) {
            best = i;
            best_distance = d;
        }
    }
    return records[best].id;
}

// The group a record was in: its previous owner, or itself when it had none.
std::uint16_t previous_group(const GroupInput& record) {
    return record.group_owner != 0 ? record.group_owner : record.id;
}

// The records of `pool` within 120 m of `cluster`, step by step, added to it and marked taken.
void grow_chain(std::span<const GroupInput> records, const std::vector<std::size_t>& pool,
                std::vector<bool>& taken, std::vector<std::size_t>& cluster) {
    // Each round adds at least one record or ends, so at most pool.size() rounds.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t k = 0; k < pool.size(); ++k) {
            if (taken[k]) {
                continue;
            }
            const Vec3& pos = records[pool[k]].pos;
            const bool near = std::any_of(cluster.begin(), cluster.end(), [&](std::size_t member) {
                return distance_sq(records[member].pos, pos) <= split_sq;
            });
            if (near) {
                cluster.push_back(pool[k]);
                taken[k] = true;
                grew = true;
            }
        }
    }
}

// The owner of a chain cut from group `group`: the group's owner if it is in the chain, else
// the member nearest the chain's middle.
std::uint16_t chain_owner(std::span<const GroupInput> records,
                          const std::vector<std::size_t>& cluster, std::uint16_t group) {
    const bool keeps = std::any_of(cluster.begin(), cluster.end(),
                                   [&](std::size_t member) { return records[member].id == group; });
    return keeps ? group : middle_member(records, cluster);
}

// Split: each previous group falls apart into the chains of members within 120 m.
void split_groups(std::span<const GroupInput> records, std::vector<std::uint16_t>& owners) {
    std::vector<bool> assigned(records.size(), false);
    std::vector<std::size_t> pool;
    std::vector<std::size_t> cluster;
    for (std::size_t first = 0; first < records.size(); ++first) {
        if (assigned[first]) {
            continue;
        }
        const std::uint16_t group = previous_group(records[first]);
        pool.clear();
        for (std::size_t i = first; i < records.size(); ++i) {
            if (!assigned[i] && previous_group(records[i]) == group) {
                pool.push_back(i);
            }
        }
        std::vector<bool> taken(pool.size(), false);
        for (std::size_t start = 0; start < pool.size(); ++start) {
            if (taken[start]) {
                continue;
            }
            cluster.assign(1, pool[start]);
            taken[start] = true;
            grow_chain(records, pool, taken, cluster);
            const std::uint16_t owner = chain_owner(records, cluster, group);
            for (const std::size_t member : cluster) {
                owners[member] = owner;
                assigned[member] = true;
            }
        }
    }
}

std::uint64_t anchor_of(std::span<const GroupInput> records, std::uint16_t id) {
    for (const GroupInput& record : records) {
        if (record.id == id) {
            return record.anchor_key;
        }
    }
    return std::numeric_limits<std::uint64_t>::max();
}

// Joins the groups of the first pair of records of different groups within 80 m; the owner
// with the older anchor (the smaller id on a tie) keeps its group. False when no pair is left.
bool merge_one(std::span<const GroupInput> records, std::vector<std::uint16_t>& owners) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        for (std::size_t j = i + 1; j < records.size(); ++j) {
            if (owners[i] == owners[j] || distance_sq(records[i].pos, records[j].pos) > merge_sq) {
                continue;
            }
            const std::uint16_t first = owners[i];
            const std::uint16_t second = owners[j];
            const std::uint64_t first_anchor = anchor_of(records, first);
            const std::uint64_t second_anchor = anchor_of(records, second);
            const bool first_keeps =
                first_anchor < second_anchor || (first_anchor == second_anchor && first < second);
            const std::uint16_t kept = first_keeps ? first : second;
            const std::uint16_t lost = first_keeps ? second : first;
            std::replace(owners.begin(), owners.end(), lost, kept);
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::uint16_t> regroup(std::span<const GroupInput> records) {
    std::vector<std::uint16_t> owners(records.size(), 0);
    split_groups(records, owners);
    // Merge: every merge removes one owner, so there are fewer than records.size() of them.
    for (std::size_t round = 0; round < records.size(); ++round) {
        if (!merge_one(records, owners)) {
            break;
        }
    }
    return owners;
}

}  // namespace traffic

std::chrono::milliseconds LookLedger::resend_interval(const TrafficCar& car) {
    // Looks that change often (sirens, wanted levels) go again soon; a plain look only about
    // every quarter minute, spread over the ids so that they do not all go at once.
    constexpr std::chrono::milliseconds fast_resend{2000};
    constexpr std::chrono::milliseconds plain_resend{15000};
    constexpr std::chrono::milliseconds spread_step{100};
    constexpr int spread_steps = 20;
    const bool fast = (car.flags & TrafficCar::flag_fast_looks) != 0 || car.level != 0;
    return fast ? fast_resend : plain_resend + spread_step * (car.id % spread_steps);
}

bool LookLedger::holds(const TrafficCar& car, std::uint32_t version, Instant now) const {
    if (seen.empty()) {
        return false;
    }
    const auto it = seen.find(car.id);
    return it != seen.end() && it->second.version == version &&
           elapsed(it->second.at, now) < resend_interval(car);
}

LookLedger::Notes LookLedger::gate(std::vector<TrafficCar>& cars, Instant now) const {
    Notes out;
    for (TrafficCar& car : cars) {
        if (!car.look) {
            continue;
        }
        const std::uint32_t v = car.look->version();
        if (holds(car, v, now)) {
            // The bit stays, so the receiver keeps the look it has.
            car.look.reset();
            continue;
        }
        out.emplace_back(car.id, v);
    }
    return out;
}

void LookLedger::note(const Notes& notes, Instant now) {
    for (const auto& [id, version] : notes) {
        seen[id] = Noted{version, now};
    }
    if (seen.size() > prune_above) {
        // Longer than any resend interval: such a look goes again anyway.
        constexpr std::chrono::seconds forget_after{20};
        std::erase_if(
            seen, [&](const auto& entry) { return elapsed(entry.second.at, now) >= forget_after; });
    }
}

void PlayerTraffic::note_caps(const traffic::Caps& caps) {
    knows_traffic = true;
    shares = caps.shares;
    sets_ok = caps.sets_ok;
    police_ok = caps.sets_ok && caps.police_ok;
}

void PlayerTraffic::note_caps(ByteView ext_tail) {
    if (const auto caps = traffic::read_caps(ext_tail)) {
        note_caps(*caps);
    }
}

}  // namespace halvard
