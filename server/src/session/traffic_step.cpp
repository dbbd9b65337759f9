// The traffic step of every tick: anchors, groups and roles, the role records, what followers
// get within their byte budget (traffic_passes.cpp), police dispatch units, expiry and the
// statistics line.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"
#include "traffic_sending.hpp"

namespace halvard {

namespace {

using std::chrono::milliseconds;
using namespace traffic_sending;

constexpr float dispatch_range_sq = 400.0f * 400.0f;
constexpr float anchor_drift_sq = 80.0f * 80.0f;
constexpr milliseconds role_resend{500};
constexpr milliseconds dispatch_interval{95};
constexpr std::chrono::seconds stats_interval{30};

std::uint16_t sat16(std::uint64_t v) {
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint16_t>::max()));
}

std::uint32_t sat32(std::uint64_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t growth(std::uint64_t now, std::uint64_t base) {
    return now > base ? now - base : 0;
}

// ---- the step ----

void set_anchors(Server& server, Instant now) {
    for (Player& player : server.players) {
        PlayerTraffic& sharing = player.traffic;
        const std::optional<Vec3> pos = player.pos();
        if (pos && sharing.knows_traffic && sharing.shares) {
            if (!sharing.anchor_at || distance_sq(*pos, sharing.anchor_pos) > anchor_drift_sq) {
                sharing.anchor_pos = *pos;
                sharing.anchor_at = now;
            }
        } else {
            sharing.anchor_at.reset();
        }
    }
}

std::string role_text(const PlayerTraffic& sharing) {
    switch (sharing.role) {
        case Role::Owner:
            return "owns the traffic of " + std::to_string(sharing.members.size()) + " more";
        case Role::Follower:
            return "shows the traffic of player " + std::to_string(sharing.group_owner);
        case Role::Own:
            break;
    }
    return "keeps its own traffic";
}

// The players with an anchor, as grouping sees them, with the index in `players` of each.
struct Grouped {
    std::vector<traffic::GroupInput> inputs;
    std::vector<std::size_t> players;
};

Grouped grouped_players(const Server& server) {
    Grouped out;
    for (std::size_t i = 0; i < server.players.size(); ++i) {
        const Player& player = server.players[i];
        const std::optional<Vec3> pos = player.pos();
        if (!pos || !player.traffic.anchor_at) {
            continue;
        }
        const auto age = std::chrono::duration_cast<milliseconds>(
            elapsed(server.started, *player.traffic.anchor_at));
        out.inputs.push_back(traffic::GroupInput{static_cast<std::uint64_t>(age.count()), *pos,
                                                 player.id, player.traffic.group_owner});
        out.players.push_back(i);
    }
    return out;
}

// Input `index` of grouping went to the group of `owners[index]`.
void join_group(PlayerTraffic& sharing, std::uint16_t id, const Grouped& grouped,
                const std::vector<std::uint16_t>& owners, std::size_t index) {
    const std::uint16_t owner = owners[index];
    for (std::size_t other = 0; other < grouped.inputs.size(); ++other) {
        if (other != index && owners[other] == owner) {
            sharing.members.push_back(grouped.inputs[other].id);
        }
    }
    sharing.group_owner = owner;
    sharing.role =
        owner != id ? Role::Follower : (sharing.members.empty() ? Role::Own : Role::Owner);
}

void announce_role(Server& server, Player& player) {
    PlayerTraffic& sharing = player.traffic;
    if (sharing.role == Role::Owner) {
        // A new owner starts its sets afresh: its trainer numbers them from its own start.
        sharing.last_set.reset();
        sharing.last_update.reset();
        sharing.had_set = false;
        sharing.sets = SetAssembler{};
    }
    server.log_lines.push_back("Traffic: " + player.name + " " + role_text(sharing) + ".");
}

void assign_roles(Server& server) {
    const Grouped grouped = grouped_players(server);
    const std::vector<std::uint16_t> owners = traffic::regroup(grouped.inputs);
    std::size_t next = 0;
    for (std::size_t i = 0; i < server.players.size(); ++i) {
        Player& player = server.players[i];
        PlayerTraffic& sharing = player.traffic;
        const std::uint16_t old_owner = sharing.group_owner;
        const Role old_role = sharing.role;
        sharing.members.clear();
        if (next < grouped.players.size() && grouped.players[next] == i) {
            join_group(sharing, player.id, grouped, owners, next);
            ++next;
        } else {
            sharing.group_owner = 0;
            sharing.role = Role::Own;
        }
        const bool same = sharing.group_owner == old_owner && sharing.role == old_role;
        const bool still_own = old_role == Role::Own && sharing.role == Role::Own;
        if (!same && !still_own) {
            announce_role(server, player);
        }
    }
}

std::uint64_t budget_drops(const PlayerTraffic& receiver) {
    return receiver.sets_dropped + receiver.upd_dropped + receiver.dispatch_dropped;
}

// What a follower was left without, or an owner's followers together.
std::uint64_t group_budget_drops(const Server& server, const Player& player) {
    if (player.traffic.role == Role::Follower) {
        return budget_drops(player.traffic);
    }
    std::uint64_t sum = 0;
    if (player.traffic.role == Role::Owner) {
        for (const Player& other : server.players) {
            if (other.traffic.role == Role::Follower && other.traffic.group_owner == player.id) {
                sum += budget_drops(other.traffic);
            }
        }
    }
    return sum;
}

TrafficServerStats role_stats(const Server& server, const Player& player,
                              const TrafficLimits& limits) {
    const PlayerTraffic& sharing = player.traffic;
    TrafficServerStats stats;
    stats.cars_cap = sat16(limits.cars);
    stats.peds_cap = sat16(limits.peds);
    stats.kbps = sat16(limits.kbps);
    if (sharing.role != Role::Own) {
        const TrafficCounts held =
            server.traffic.counts_for(sharing.group_owner != 0 ? sharing.group_owner : player.id);
        stats.live_cars = sat16(held.cars);
        stats.live_peds = sat16(held.peds);
        stats.in_grace = sat16(held.in_grace);
    }
    stats.rescued = sat32(server.traffic.rescued);
    stats.evicted = sat32(server.traffic.evicted);
    stats.cap_dropped = sat32(server.traffic.cap_dropped);
    stats.budget_drops = sat32(group_budget_drops(server, player));
    return stats;
}

TrafficRole role_record(const Server& server, const Player& player, const TrafficLimits& limits) {
    const PlayerTraffic& sharing = player.traffic;
    TrafficRole role;
    role.role = sharing.role;
    role.owner = sharing.group_owner;
    role.members = sharing.members;
    if (sharing.role == Role::Owner) {
        role.taken = server.traffic.taken_from(player.id);
    }
    role.feature0 = true;
    role.feature1 = true;
    role.stats = role_stats(server, player, limits);
    return role;
}

// The same role, group and taken cars went to the player a moment ago.
bool sent_lately(const PlayerTraffic& sharing, const TrafficRole& role, Instant now) {
    if (!sharing.last_role) {
        return false;
    }
    const TrafficRole& last = sharing.last_role->role;
    return last.role == role.role && last.owner == role.owner && last.members == role.members &&
           last.taken == role.taken && elapsed(sharing.last_role->at, now) < role_resend;
}

void send_roles(Server& server, Batch& out, const TrafficLimits& limits, Instant now) {
    for (Player& player : server.players) {
        PlayerTraffic& sharing = player.traffic;
        if (!sharing.knows_traffic) {
            continue;
        }
        TrafficRole role = role_record(server, player, limits);
        if (sent_lately(sharing, role, now)) {
            continue;
        }
        out.emplace_back(player.addr, Packet(role).encode());
        sharing.last_role = SentRole{std::move(role), now};
    }
}

// ---- police dispatch units ----

void send_dispatch(Server& server, Batch& out, const TrafficLimits& limits, Instant now) {
    const Bucket bucket(limits);
    const std::uint32_t clock = server.clock_ms(now);
    for (Player& from : server.players) {
        PlayerTraffic& sender = from.traffic;
        const std::optional<Vec3> at = from.pos();
        if (!sender.new_dispatch || !at || !is_due(sender.dispatch_at, now, dispatch_interval)) {
            continue;
        }
        const auto set_id = static_cast<std::uint16_t>(sender.dispatch_counter + 1);
        for (Player& to : server.players) {
            PlayerTraffic& receiver = to.traffic;
            const std::optional<Vec3> there = to.pos();
            if (to.id == from.id || !receiver.knows_traffic || !receiver.shares ||
                !receiver.police_ok || !there || distance_sq(*at, *there) > dispatch_range_sq) {
                continue;
            }
            TrafficLists lists = server.traffic.dispatch_for(from.id, *there);
            const LookLedger::Notes notes = receiver.looks.gate(lists.cars, now);
            std::vector<Bytes> parts =
                TrafficMsg::encode_dispatch_set(clock, from.id, set_id, lists.cars, lists.peds);
            if (bucket.spend(receiver, 0.0, total_size(parts), now)) {
                ++receiver.dispatch_got;
                receiver.looks.note(notes, now);
                queue(out, to.addr, parts);
            } else {
                ++receiver.dispatch_dropped;
            }
        }
        sender.new_dispatch = false;
        sender.dispatch_at = now;
        sender.dispatch_counter = set_id;
    }
}

// ---- the statistics line ----

void take_bases(Server& server, Instant now) {
    server.stats_at = now;
    server.stats_base = server.traffic.totals();
    for (Player& player : server.players) {
        PlayerTraffic& sharing = player.traffic;
        sharing.stats_base = PlayerTrafficBase{sharing.bytes_sent, sharing.sets_dropped,
                                               sharing.upd_dropped, sharing.dispatch_dropped};
    }
}

std::string registry_figures(const Server& server, std::chrono::nanoseconds since) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", std::chrono::duration<double>(since).count());
    const TrafficTotals now_t = server.traffic.totals();
    const TrafficTotals& base = server.stats_base;
    return std::string("Traffic stats (") + secs +
           "s): " + std::to_string(server.traffic.live_ordinary()) + " live, " +
           std::to_string(server.traffic.dormant.size()) + " in grace; +" +
           std::to_string(growth(now_t.ids, base.ids)) + " ids, +" +
           std::to_string(growth(now_t.evicted, base.evicted)) + " evicted, +" +
           std::to_string(growth(now_t.rescued, base.rescued)) + " rescued, +" +
           std::to_string(growth(now_t.expired, base.expired)) + " expired, +" +
           std::to_string(growth(now_t.cap_dropped, base.cap_dropped)) + " cap-dropped";
}

std::string follower_figures(const Player& follower) {
    const PlayerTraffic& shown = follower.traffic;
    const PlayerTrafficBase& base = shown.stats_base;
    return follower.name + " " +
           std::to_string(growth(shown.bytes_sent, base.bytes_sent) / traffic::bytes_per_kb) +
           " KB (drop " + std::to_string(growth(shown.sets_dropped, base.sets_dropped)) +
           " sets / " + std::to_string(growth(shown.upd_dropped, base.upd_dropped)) + " upd / " +
           std::to_string(growth(shown.dispatch_dropped, base.dispatch_dropped)) + " disp)";
}

void log_statistics(Server& server, Instant now) {
    const bool sharing = std::any_of(server.players.begin(), server.players.end(),
                                     [](const Player& p) { return p.traffic.role != Role::Own; });
    if (!sharing) {
        server.stats_at.reset();
        return;
    }
    if (!server.stats_at) {
        take_bases(server, now);
        return;
    }
    const auto since = elapsed(*server.stats_at, now);
    if (since < stats_interval) {
        return;
    }
    std::string line = registry_figures(server, since);
    bool first = true;
    for (const Player& player : server.players) {
        if (player.traffic.role != Role::Follower) {
            continue;
        }
        line += first ? "; followers: " : ", ";
        first = false;
        line += follower_figures(player);
    }
    server.log_lines.push_back(std::move(line));
    take_bases(server, now);
}

}  // namespace

Batch Server::step_traffic(Instant now) {
    const TrafficLimits limits = TrafficLimits::of(settings);
    Batch out;
    set_anchors(*this, now);
    assign_roles(*this);
    send_roles(*this, out, limits, now);
    send_ordinary(*this, out, limits, now);
    send_dispatch(*this, out, limits, now);
    std::vector<std::uint16_t> owners;
    for (const Player& p : players) {
        if (p.traffic.role == Role::Owner) {
            owners.push_back(p.id);
        }
    }
    traffic.expire(now, owners);
    log_statistics(*this, now);
    return out;
}

}  // namespace halvard
