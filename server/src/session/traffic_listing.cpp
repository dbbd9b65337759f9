// The console's traffic listing: who shares traffic with whom, what followers were sent and
// left without for budget, and the registry totals.
#include <string>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"

namespace halvard {

namespace {

std::string padded(const std::string& text, std::size_t width) {
    std::string out = text;
    if (out.size() < width) {
        out.append(width - out.size(), ' ');
    }
    return out;
}

// Room for a player's name at the start of each line.
constexpr std::size_t name_column = 12;

std::string owner_text(const Server& server, const PlayerTraffic& sharing,
                       const TrafficCounts& own) {
    std::string names;
    for (const std::uint16_t member : sharing.members) {
        if (!names.empty()) {
            names += ", ";
        }
        names += server.console_name(member);
    }
    return "owns the traffic of " + names + " (" + std::to_string(own.cars + own.peds) + " shared" +
           (own.in_grace != 0 ? ", " + std::to_string(own.in_grace) + " in grace" : "") + ")";
}

std::string follower_text(const Server& server, const PlayerTraffic& shown) {
    return "shows " + server.console_name(shown.group_owner) + "'s traffic (" +
           (shown.sets_ok ? "round 2" : "older build: 16 cars + 12 people") + ", " +
           std::to_string(shown.bytes_sent / traffic::bytes_per_kb) + " KB sent, " +
           std::to_string(shown.sets_dropped) + " sets and " + std::to_string(shown.upd_dropped) +
           " updates left out for budget, hits " + std::to_string(shown.hits_passed) +
           " passed on / " + std::to_string(shown.hits_dropped) + " dropped)";
}

std::string police_text(const PlayerTraffic& sharing, const TrafficCounts& own) {
    if (!sharing.police_ok) {
        return "; older build: no police looks, sirens or dispatch";
    }
    std::string police;
    if (own.dispatch != 0) {
        police = "; " + std::to_string(own.dispatch) + " police units of theirs shared";
    }
    return police + "; got " + std::to_string(sharing.dispatch_got) + " dispatch sets (" +
           std::to_string(sharing.dispatch_dropped) + " left out for budget)";
}

std::string player_line(const Server& server, const Player& player) {
    const PlayerTraffic& sharing = player.traffic;
    const TrafficCounts own = server.traffic.counts_for(player.id);
    std::string role;
    switch (sharing.role) {
        case Role::Owner:
            role = owner_text(server, sharing, own);
            break;
        case Role::Follower:
            role = follower_text(server, sharing);
            break;
        case Role::Own:
            role = "own traffic, nobody near";
            break;
    }
    return padded(player.name, name_column) + " " + role + police_text(sharing, own);
}

}  // namespace

std::vector<std::string> Server::traffic_listing(Instant /*now*/) const {
    std::vector<std::string> lines;
    for (const Player& player : players) {
        if (player.traffic.knows_traffic && player.traffic.shares) {
            lines.push_back(player_line(*this, player));
        }
    }
    const bool listed = !lines.empty();
    if (!listed) {
        lines.emplace_back("Nobody shares traffic.");
    }
    if (listed || traffic.ids != 0) {
        lines.push_back("Traffic totals: " + std::to_string(traffic.ids) + " id allocs, " +
                        std::to_string(traffic.evicted) + " evictions, " +
                        std::to_string(traffic.rescued) + " grace rescues, " +
                        std::to_string(traffic.expired) + " expired, " +
                        std::to_string(traffic.cap_dropped) + " cap drops (" +
                        std::to_string(traffic.dormant.size()) + " in grace now)");
    }
    return lines;
}

}  // namespace halvard
