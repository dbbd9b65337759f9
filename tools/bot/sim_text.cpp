// Message traces and the end-of-run summary.
#include "sim_text.hpp"

#include <algorithm>
#include <cstdio>

namespace halvard::sim {

namespace {

// Turns packets, bot counters and measured times into the lines the simulator prints. describe
// tries one message type after another and falls back to the bare kind number. summary writes one
// line per bot through summary_line and adds the relay latency when there are samples. They share
// small helpers for decimals, id lists, positions and plurals, and nothing is kept between calls:
// each function reads its arguments and returns new text.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Ids 3 and 7 give "[3 7]"; an empty list gives "[]", so the reader still sees that there were
// none.
std::string ids(const std::vector<std::uint16_t>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += std::to_string(list[i]);
    }
    return out + "]";
}

// Rounded to whole units to keep traces short: 12.6, -3.2, 40 becomes "(13, -3, 40)".
std::string pos(const Vec3& p) {
    return "(" + fixed(p.x, 0) + ", " + fixed(p.y, 0) + ", " + fixed(p.z, 0) + ")";
}

std::string role_name(Role r) {
    switch (r) {
        case Role::Owner:
            return "owner";
        case Role::Follower:
            return "follower";
        case Role::Own:
            break;
    }
    return "own";
}

std::string lists(const TrafficMsg& m) {
    std::string mode;
    switch (m.mode) {
        case TrafficMode::Part:
            // Parts are numbered from 0 in the message and from 1 in the text: part 0 of 3 reads
            // "part 1/3".
            mode = "part " + std::to_string(m.part + 1) + "/" + std::to_string(m.parts);
            break;
        case TrafficMode::Update:
            mode = "update";
            break;
        case TrafficMode::Whole:
            mode = "whole";
            break;
    }
    std::string s = "owner " + std::to_string(m.owner) + " set " + std::to_string(m.set_id) + " " +
                    mode + ": " + std::to_string(m.cars.size()) + " cars";
    // A message without a people list says nothing about people, while one with an empty list says
    // "0 people".
    if (m.peds) {
        s += ", " + std::to_string(m.peds->size()) + " people";
    }
    return s;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string millis(Duration d) {
    return fixed(std::chrono::duration<double, std::milli>(d).count(), 2);
}

Duration percentile(const Intervals& gaps, double q) {
    // Without this return, size() - 1 below would wrap around to a huge number.
    if (gaps.samples.empty()) {
        return Duration{};
    }
    std::vector<Duration> s = gaps.samples;
    // Picks the nearest rank, without interpolating between samples. Five samples with q 0.5 give
    // 0.5 * 4 + 0.5 = 2.5, cut to index 2, the middle one. A q outside 0 to 1 would give an index
    // outside the list.
    const auto k = static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5);
    // Puts only the k-th value in its sorted place, which costs less than a full sort. It reorders
    // the list, hence the copy above.
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k), s.end());
    return s[k];
}

std::string describe(const Packet& packet) {
    if (const auto* w = packet.get<Welcome>()) {
        return "Welcome: player " + std::to_string(w->player) + " of \"" + w->server_name + "\", " +
               std::to_string(w->players) + "/" + std::to_string(w->max_players) +
               " players, radius " + std::to_string(w->stream_radius) + " m, " +
               std::to_string(w->snapshot_hz) + " snapshots/s, " + std::to_string(w->player_rate) +
               " states/s, flags " + std::to_string(w->flags);
    }
    if (const auto* b = packet.get<Bye>()) {
        return "Bye " + std::to_string(static_cast<int>(b->reason)) + " (" + bye_text(b->reason) +
               ")";
    }
    if (const auto* s = packet.get<Snapshot>()) {
        std::vector<std::uint16_t> players;
        std::vector<std::uint16_t> cars;
        for (const PlayerEntry& e : s->players) {
            players.push_back(e.id);
        }
        for (const VehicleEntry& v : s->vehicles) {
            cars.push_back(v.id);
        }
        // The id lists cover this part alone, whereas players_total is the figure the message
        // gives for the whole server, so the two counts may differ.
        std::string line = "Snapshot tick " + std::to_string(s->tick) + " part " +
                           std::to_string(s->part + 1) + "/" + std::to_string(s->parts) + ": " +
                           plural(players.size(), "player", "players") + " " + ids(players) + ", " +
                           plural(cars.size(), "car", "cars") + " " + ids(cars) + ", " +
                           std::to_string(s->players_total) + "/" + std::to_string(s->max_players) +
                           " on the server";
        if (s->world) {
            char t[16];
            // Pads both numbers, so 7 and 5 read "07:05". The braces give %02u the unsigned int it
            // expects and refuse to compile if the field's type could lose values.
            std::snprintf(t, sizeof t, "%02u:%02u", unsigned{s->world->hour},
                          unsigned{s->world->minute});
            line += ", world " + std::string(t) + " weather " + std::to_string(s->world->weather);
        }
        return line;
    }
    if (const auto* v = packet.get<VehicleId>()) {
        return "VehicleId: handle " + std::to_string(v->handle) + " is car " +
               std::to_string(v->vehicle);
    }
    if (const auto* u = packet.get<PlayerUpdate>()) {
        return "PlayerUpdate: player " + std::to_string(u->player) + " seq " +
               std::to_string(u->seq) + " at " + pos(u->state.pos);
    }
    if (const auto* e = packet.get<LifeEvents>()) {
        return "LifeEvents: " + plural(e->events.size(), "event", "events") + " of player " +
               std::to_string(e->player);
    }
    if (const auto* r = packet.get<TrafficRole>()) {
        std::string line = "TrafficRole: " + role_name(r->role) + ", owner " +
                           std::to_string(r->owner) + ", members " + ids(r->members);
        if (!r->taken.empty()) {
            line += ", " + plural(r->taken.size(), "car taken", "cars taken");
        }
        return line;
    }
    if (const auto* t = packet.get<TrafficSet>()) {
        return "TrafficSet: " + lists(t->msg);
    }
    if (const auto* d = packet.get<DispatchSet>()) {
        return "DispatchSet: " + lists(d->msg);
    }
    if (const auto* h = packet.get<TrafficHits>()) {
        std::string line = "TrafficHits: " + plural(h->hits.size(), "hit", "hits");
        for (const TrafficHit& hit : h->hits) {
            line += ", " + std::string(hit.is_car ? "car " : "person ") +
                    std::to_string(hit.target) + " by player " + std::to_string(hit.attacker);
        }
        return line;
    }
    // Kinds without a branch above still leave a line in the trace.
    return "kind " + std::to_string(packet.kind());
}

std::string summary_line(const Bot& bot, bool via_bridge) {
    const BotStats& s = bot.stats();
    const std::string via = via_bridge ? "bridge" : "udp";
    // Without a Welcome there is no session to report on, so the line stops at the reason, or at
    // "still joining" while the bot has given none.
    if (!s.welcome) {
        return bot.plan().name + " (" + via + "): never joined (" +
               (bot.end_reason().empty() ? "still joining" : bot.end_reason()) + ")";
    }
    std::string line = bot.plan().name + " (#" + std::to_string(bot.id()) + ", " + via + "): ";
    // A rate needs at least one gap between snapshots; otherwise the plain count is shown. The
    // dereferences below rely on both snapshot times being set once a gap has been counted.
    if (s.snapshot_gaps.count > 0) {
        const double mean_s = std::chrono::duration<double>(s.snapshot_gaps.mean()).count();
        const double over =
            std::chrono::duration<double>(*s.last_snapshot_at - *s.first_snapshot_at).count();
        // The rate is the inverse of the mean gap: 50 ms gives 1 / 0.05 = 20.0 snapshots/s. A mean
        // of zero prints 0.0 instead of dividing by zero.
        line += fixed(mean_s > 0 ? 1.0 / mean_s : 0.0, 1) + " snapshots/s over " + fixed(over, 1) +
                " s (gaps " + millis(s.snapshot_gaps.min) + " to " + millis(s.snapshot_gaps.max) +
                " ms, mean " + millis(s.snapshot_gaps.mean()) + ")";
    } else {
        line += plural(s.snapshots, "snapshot", "snapshots");
    }
    line += ", " + plural(s.player_updates, "player update", "player updates");
    line += ", sees " + plural(s.seen_in_snapshots.size(), "player", "players") + " and " +
            plural(s.cars_seen.size(), "car", "cars");
    line += ", " + std::to_string(bot.rate()) + " states/s sent";
    line += "; traffic " + role_name(s.role);
    // Only the role held now gets details in brackets. A bot that was owner earlier and is
    // follower now shows the follower's figures alone.
    if (s.role == Role::Owner) {
        line += " for " + ids(s.members) + " (" + std::to_string(s.sets_sent) + " sets, " +
                std::to_string(s.updates_sent) + " updates, " +
                plural(s.hits_received, "hit", "hits") + " taken";
        if (!s.taken_from_us.empty()) {
            line += ", " + plural(s.taken_from_us.size(), "car", "cars") + " taken over";
        }
        line += ")";
    } else if (s.role == Role::Follower) {
        line += " of " + std::to_string(s.traffic_owner) + " (" +
                std::to_string(bot.shown().size()) + " shown, " +
                std::to_string(s.traffic_ids_seen.size()) + " ids seen, " +
                std::to_string(s.traffic_id_changes) + " id changes, " +
                plural(s.hits_sent, "hit", "hits") + " sent";
        if (s.took) {
            line += ", took car " + std::to_string(*s.took);
        }
        line += ")";
    }
    // The last Bye wins if there were several. Without one, the reason is added only when the bot
    // ended by something other than its own leaving; a bot still running or gone by choice gets
    // just "no Bye".
    if (!s.byes.empty()) {
        line += "; Bye: " + bye_text(s.byes.back());
    } else if (bot.end() != End::None && bot.end() != End::Left) {
        line += "; no Bye, ended: " + bot.end_reason();
    } else {
        line += "; no Bye";
    }
    return line;
}

std::vector<std::string> summary(const Swarm& swarm) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < swarm.size(); ++i) {
        lines.push_back(summary_line(swarm.bot(i), swarm.via_bridge(i)));
    }
    const Intervals& r = swarm.relay_latency();
    // The percentiles and the maximum would read as zeros without samples, so the line is left
    // out.
    if (r.count > 0) {
        lines.push_back("Relay (State sent to PlayerUpdate received): " + std::to_string(r.count) +
                        " samples, median " + millis(percentile(r, 0.5)) + " ms, 99% " +
                        millis(percentile(r, 0.99)) + " ms, max " + millis(r.max) + " ms.");
    }
    return lines;
}

}  // namespace halvard::sim
