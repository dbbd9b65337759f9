// The console's traffic listing: who shares traffic with whom, what followers were sent and
// left without for budget, and the registry totals.
#include <string>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"

namespace halvard {

namespace {

std::string name_of(const Server& s, std::uint16_t id) {
    if (id == 0) {
        return "nobody";
    }
    if (const Player* p = s.player_by_id(id)) {
        return p->name;
    }
    return "#" + std::to_string(id);
}

std::string padded(const std::string& text, std::size_t width) {
    std::string out = text;
    if (out.size() < width) {
        out.append(width - out.size(), ' ');
    }
    return out;
}

}  // namespace

std::vector<std::string> Server::traffic_listing(Instant /*now*/) const {
    std::vector<std::string> lines;
    for (const Player& p : players) {
        const PlayerTraffic& t = p.traffic;
        if (!t.knows_traffic || !t.shares) {
            continue;
        }
        const TrafficCounts own = traffic.counts_for(p.id);
        std::string role;
        switch (t.role) {
            case Role::Owner: {
                std::string names;
                for (const std::uint16_t m : t.members) {
                    if (!names.empty()) {
                        names += ", ";
                    }
                    names += name_of(*this, m);
                }
                role =
                    "owns the traffic of " + names + " (" + std::to_string(own.cars + own.peds) +
                    " shared" +
                    (own.in_grace != 0 ? ", " + std::to_string(own.in_grace) + " in grace" : "") +
                    ")";
                break;
            }
            case Role::Follower:
                role = "shows " + name_of(*this, t.group_owner) + "'s traffic (" +
                       (t.sets_ok ? "round 2" : "older build: 16 cars + 12 people") + ", " +
                       std::to_string(t.bytes_sent / 1000) + " KB sent, " +
                       std::to_string(t.sets_dropped) + " sets and " +
                       std::to_string(t.upd_dropped) + " updates left out for budget, hits " +
                       std::to_string(t.hits_passed) + " passed on / " +
                       std::to_string(t.hits_dropped) + " dropped)";
                break;
            case Role::Own:
                role = "own traffic, nobody near";
                break;
        }
        std::string police;
        if (t.police_ok) {
            if (own.dispatch != 0) {
                police = "; " + std::to_string(own.dispatch) + " police units of theirs shared";
            }
            police += "; got " + std::to_string(t.dispatch_got) + " dispatch sets (" +
                      std::to_string(t.dispatch_dropped) + " left out for budget)";
        } else {
            police = "; older build: no police looks, sirens or dispatch";
        }
        lines.push_back(padded(p.name, 12) + " " + role + police);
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
