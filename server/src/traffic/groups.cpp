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
    const auto n = static_cast<float>(cluster.size());
    mean = Vec3{mean.x / n, mean.y / n, mean.z / n};
    std::size_t best = cluster.front();
    float best_d = distance_sq(records[best].pos, mean);
    for (const std::size_t i : cluster) {
        const float d = distance_sq(records[i].pos, mean);
        if (d < best_d || (d == best_d && records[i].id < records[best].id)) {
            best = i;
            best_d = d;
        }
    }
    return records[best].id;
}

}  // namespace

std::vector<std::uint16_t> regroup(std::span<const GroupInput> records) {
    const std::size_t n = records.size();
    std::vector<std::uint16_t> owner(n, 0);
    std::vector<bool> assigned(n, false);
    const auto key_of = [&](std::size_t i) {
        return records[i].group_owner != 0 ? records[i].group_owner : records[i].id;
    };

    // Split: each previous group falls apart into the chains of members within 120 m.
    std::vector<std::size_t> pool;
    std::vector<std::size_t> cluster;
    for (std::size_t first = 0; first < n; ++first) {
        if (assigned[first]) {
            continue;
        }
        const std::uint16_t key = key_of(first);
        pool.clear();
        for (std::size_t i = first; i < n; ++i) {
            if (!assigned[i] && key_of(i) == key) {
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
            // Each round adds at least one record or ends, so at most pool.size() rounds.
            for (bool grew = true; grew;) {
                grew = false;
                for (std::size_t k = 0; k < pool.size(); ++k) {
                    if (taken[k]) {
                        continue;
                    }
                    const Vec3& p = records[pool[k]].pos;
                    const bool near = std::any_of(
                        cluster.begin(), cluster.end(),
                        [&](std::size_t m) { return distance_sq(records[m].pos, p) <= split_sq; });
                    if (near) {
                        cluster.push_back(pool[k]);
                        taken[k] = true;
                        grew = true;
                    }
                }
            }
            const bool keeps = std::any_of(cluster.begin(), cluster.end(),
                                           [&](std::size_t m) { return records[m].id == key; });
            const std::uint16_t chosen = keeps ? key : middle_member(records, cluster);
            for (const std::size_t m : cluster) {
                owner[m] = chosen;
                assigned[m] = true;
            }
        }
    }

    // Merge: groups with members within 80 m join; the older anchor keeps its group.
    const auto anchor_of = [&](std::uint16_t id) {
        for (const GroupInput& r : records) {
            if (r.id == id) {
                return r.anchor_key;
            }
        }
        return std::numeric_limits<std::uint64_t>::max();
    };
    // Every merge removes one owner, so there are fewer than n of them.
    for (std::size_t round = 0; round < n; ++round) {
        bool merged = false;
        for (std::size_t i = 0; i < n && !merged; ++i) {
            for (std::size_t j = i + 1; j < n && !merged; ++j) {
                if (owner[i] == owner[j] ||
                    distance_sq(records[i].pos, records[j].pos) > merge_sq) {
                    continue;
                }
                const std::uint16_t a = owner[i];
                const std::uint16_t b = owner[j];
                const std::uint64_t ka = anchor_of(a);
                const std::uint64_t kb = anchor_of(b);
                const bool a_keeps = ka < kb || (ka == kb && a < b);
                const std::uint16_t kept = a_keeps ? a : b;
                const std::uint16_t lost = a_keeps ? b : a;
                for (std::uint16_t& o : owner) {
                    if (o == lost) {
                        o = kept;
                    }
                }
                merged = true;
            }
        }
        if (!merged) {
            break;
        }
    }
    return owner;
}

}  // namespace traffic

std::chrono::milliseconds LookLedger::resend_interval(const TrafficCar& car) {
    // Looks that change often (sirens, wanted levels) go again soon; a plain look only about
    // every quarter minute, spread over the ids so that they do not all go at once.
    const bool fast = (car.flags & TrafficCar::flag_fast_looks) != 0 || car.level != 0;
    return fast ? std::chrono::milliseconds(2000)
                : std::chrono::milliseconds(15000 + 100 * (car.id % 20));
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
        std::erase_if(seen, [&](const auto& entry) {
            return elapsed(entry.second.at, now) >= std::chrono::seconds(20);
        });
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
