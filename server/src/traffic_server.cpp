// The traffic step of every tick: anchors, groups and roles, the role records, what followers
// get within their byte budget, police dispatch units, expiry and the statistics line.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "server.hpp"
#include "traffic.hpp"

namespace halvard {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr float dispatch_range_sq = 400.0f * 400.0f;
constexpr float anchor_drift_sq = 80.0f * 80.0f;
constexpr float update_radius = 150.0f;
constexpr milliseconds role_resend{500};
constexpr milliseconds legacy_interval{95};
constexpr milliseconds legacy_peds_interval{195};
constexpr milliseconds dispatch_interval{95};
constexpr std::chrono::seconds stats_interval{30};

std::uint16_t sat16(std::uint64_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF));
}

std::uint32_t sat32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFF));
}

std::uint64_t growth(std::uint64_t now, std::uint64_t base) {
    return now > base ? now - base : 0;
}

std::uint32_t kbps_of(const Config& settings) {
    return std::clamp<std::uint32_t>(settings.traffic_kbps, 4, 1000);
}

microseconds interval_of(std::uint32_t hz) {
    return microseconds(950000 / std::clamp<std::uint32_t>(hz, 1, 20));
}

bool due(const std::optional<Instant>& last, Instant now, std::chrono::nanoseconds interval) {
    return !last || elapsed(*last, now) >= interval;
}

void strip_looks(std::vector<TrafficCar>& cars) {
    for (TrafficCar& c : cars)
        c.look.reset();
}

std::size_t total_size(const std::vector<Bytes>& datagrams) {
    std::size_t n = 0;
    for (const Bytes& d : datagrams)
        n += d.size();
    return n;
}

void queue(Batch& out, const SockAddr& to, std::vector<Bytes>& datagrams) {
    for (Bytes& d : datagrams)
        out.emplace_back(to, std::move(d));
}

// A receiver's byte bucket: refills at the rate up to its size; a pass goes out only whole,
// and only when the bucket still holds `reserve` bytes after it.
struct Bucket {
    double rate = 0;  // bytes a second
    double size = 0;

    explicit Bucket(const Config& settings) {
        rate = static_cast<double>(kbps_of(settings)) * 1000.0;
        size = std::max(rate, 16000.0);
    }

    bool spend(PlayerTraffic& t, double reserve, std::size_t bytes, Instant now) const {
        if (!t.refill_at) {
            t.tokens = size;
        } else {
            const double secs = std::chrono::duration<double>(elapsed(*t.refill_at, now)).count();
            t.tokens = std::min(t.tokens + secs * rate, size);
        }
        t.refill_at = now;
        const auto need = static_cast<double>(bytes);
        if (t.tokens < reserve + need)
            return false;
        t.tokens -= need;
        t.bytes_sent += bytes;
        return true;
    }
};

// ---- the step ----

void set_anchors(Server& s, Instant now) {
    for (Player& p : s.players) {
        PlayerTraffic& t = p.traffic;
        const std::optional<Vec3> pos = p.pos();
        if (pos && t.knows_traffic && t.shares) {
            if (!t.anchor_at || distance_sq(*pos, t.anchor_pos) > anchor_drift_sq) {
                t.anchor_pos = *pos;
                t.anchor_at = now;
            }
        } else {
            t.anchor_at.reset();
        }
    }
}

std::string role_text(const PlayerTraffic& t) {
    switch (t.role) {
        case Role::Owner:
            return "owns the traffic of " + std::to_string(t.members.size()) + " more";
        case Role::Follower:
            return "shows the traffic of player " + std::to_string(t.group_owner);
        case Role::Own:
            break;
    }
    return "keeps its own traffic";
}

void assign_roles(Server& s) {
    std::vector<traffic::GroupInput> records;
    std::vector<std::size_t> who;  // player index of each record
    for (std::size_t i = 0; i < s.players.size(); ++i) {
        const Player& p = s.players[i];
        const std::optional<Vec3> pos = p.pos();
        if (!pos || !p.traffic.anchor_at)
            continue;
        const auto age =
            std::chrono::duration_cast<milliseconds>(elapsed(s.started, *p.traffic.anchor_at));
        records.push_back(traffic::GroupInput{static_cast<std::uint64_t>(age.count()), *pos, p.id,
                                              p.traffic.group_owner});
        who.push_back(i);
    }
    const std::vector<std::uint16_t> owners = traffic::regroup(records);

    std::size_t next = 0;
    for (std::size_t i = 0; i < s.players.size(); ++i) {
        Player& p = s.players[i];
        PlayerTraffic& t = p.traffic;
        const std::uint16_t old_owner = t.group_owner;
        const Role old_role = t.role;
        t.members.clear();
        if (next < who.size() && who[next] == i) {
            const std::uint16_t owner = owners[next];
            for (std::size_t r = 0; r < records.size(); ++r)
                if (r != next && owners[r] == owner)
                    t.members.push_back(records[r].id);
            t.group_owner = owner;
            t.role = owner != p.id ? Role::Follower : (t.members.empty() ? Role::Own : Role::Owner);
            ++next;
        } else {
            t.group_owner = 0;
            t.role = Role::Own;
        }
        if ((t.group_owner == old_owner && t.role == old_role) ||
            (old_role == Role::Own && t.role == Role::Own))
            continue;
        if (t.role == Role::Owner) {
            // A new owner starts its sets afresh: its trainer numbers them from its own start.
            t.last_set.reset();
            t.last_update.reset();
            t.had_set = false;
            t.sets = SetAssembler{};
        }
        s.log_lines.push_back("Traffic: " + p.name + " " + role_text(t) + ".");
    }
}

std::uint64_t budget_drops(const PlayerTraffic& t) {
    return t.sets_dropped + t.upd_dropped + t.dispatch_dropped;
}

void send_roles(Server& s, Batch& out, Instant now) {
    const Config& cfg = s.settings;
    for (Player& p : s.players) {
        PlayerTraffic& t = p.traffic;
        if (!t.knows_traffic)
            continue;
        TrafficRole role;
        role.role = t.role;
        role.owner = t.group_owner;
        role.members = t.members;
        if (t.role == Role::Owner)
            role.taken = s.traffic.taken_from(p.id);
        role.feature0 = true;
        role.feature1 = true;
        TrafficServerStats st;
        st.cars_cap = sat16(std::min<std::uint64_t>(cfg.traffic_cars, traffic::max_cars));
        st.peds_cap = sat16(std::min<std::uint64_t>(cfg.traffic_peds, traffic::max_peds));
        st.kbps = sat16(kbps_of(cfg));
        if (t.role != Role::Own) {
            const TrafficCounts n = s.traffic.counts_for(t.group_owner != 0 ? t.group_owner : p.id);
            st.live_cars = sat16(n.cars);
            st.live_peds = sat16(n.peds);
            st.in_grace = sat16(n.in_grace);
        }
        st.rescued = sat32(s.traffic.rescued);
        st.evicted = sat32(s.traffic.evicted);
        st.cap_dropped = sat32(s.traffic.cap_dropped);
        if (t.role == Role::Follower) {
            st.budget_drops = sat32(budget_drops(t));
        } else if (t.role == Role::Owner) {
            std::uint64_t sum = 0;
            for (const Player& f : s.players)
                if (f.traffic.role == Role::Follower && f.traffic.group_owner == p.id)
                    sum += budget_drops(f.traffic);
            st.budget_drops = sat32(sum);
        }
        role.stats = st;
        if (t.last_role) {
            const TrafficRole& last = t.last_role->role;
            if (last.role == role.role && last.owner == role.owner &&
                last.members == role.members && last.taken == role.taken &&
                elapsed(t.last_role->at, now) < role_resend)
                continue;
        }
        out.emplace_back(p.addr, Packet(role).encode());
        t.last_role = SentRole{std::move(role), now};
    }
}

void send_ordinary(Server& s, Batch& out, Instant now) {
    const Bucket bucket(s.settings);
    const double reserve_base = static_cast<double>(kbps_of(s.settings)) * 100.0;
    const microseconds set_interval = interval_of(s.settings.traffic_hz);
    const microseconds upd_interval = interval_of(s.settings.traffic_update_hz);
    const std::uint32_t clock = s.clock_ms(now);
    Traffic& reg = s.traffic;

    for (Player& owner : s.players) {
        PlayerTraffic& o = owner.traffic;
        if (o.role != Role::Owner)
            continue;
        const std::uint64_t seq0 = reg.seq;
        const bool legacy = o.had_set && o.dirty_legacy && due(o.legacy_at, now, legacy_interval);
        const bool legacy_peds =
            legacy && o.peds_dirty && due(o.legacy_peds_at, now, legacy_peds_interval);
        const bool set_pass = o.set_dirty && due(o.set_at, now, set_interval);
        const bool upd_pass = !set_pass && o.upd_dirty && due(o.upd_at, now, upd_interval);
        const auto set_id = static_cast<std::uint16_t>(o.send_counter + 1);
        bool reached = false;

        for (Player& follower : s.players) {
            PlayerTraffic& f = follower.traffic;
            const std::optional<Vec3> at = follower.pos();
            if (f.role != Role::Follower || f.group_owner != owner.id || !f.knows_traffic || !at)
                continue;
            if (!f.sets_ok) {
                if (!legacy)
                    continue;
                TrafficLists lists = reg.lists_for(owner.id, *at, legacy_peds, traffic::legacy_cars,
                                                   traffic::legacy_peds);
                strip_looks(lists.cars);
                const TrafficMsg msg{
                    clock, owner.id, o.last_set.value_or(0), TrafficMode::Whole,
                    0,     0,        std::move(lists.cars),  std::move(lists.peds)};
                out.emplace_back(follower.addr, msg.encode(traffic::kind_set));
                continue;
            }
            if (set_pass) {
                TrafficLists lists = reg.lists_for(owner.id, *at, true, reg.cars_cap, reg.peds_cap);
                LookLedger::Notes notes;
                if (f.police_ok) {
                    notes = f.looks.gate(lists.cars, now);
                } else {
                    strip_looks(lists.cars);
                }
                std::vector<Bytes> parts =
                    TrafficMsg::encode_set(clock, owner.id, set_id, lists.cars, lists.peds);
                const std::size_t bytes = total_size(parts);
                f.last_set_bytes = bytes;
                if (bucket.spend(f, 0.0, bytes, now)) {
                    f.looks.note(notes, now);
                    queue(out, follower.addr, parts);
                    reached = true;
                } else {
                    // Looks stay un-noted, so they go with the next pass that fits.
                    ++f.sets_dropped;
                }
            } else if (upd_pass) {
                std::vector<TrafficCar> cars =
                    reg.near_for(owner.id, *at, update_radius, o.upd_since, reg.cars_cap);
                if (cars.empty())
                    continue;
                strip_looks(cars);
                std::vector<TrafficLists> parts =
                    traffic::split_set(cars, std::nullopt, traffic::set_head);
                const TrafficMsg msg{clock,
                                     owner.id,
                                     set_id,
                                     TrafficMode::Update,
                                     0,
                                     0,
                                     std::move(parts.front().cars),
                                     std::nullopt};
                std::vector<Bytes> datagrams{msg.encode(traffic::kind_set)};
                const std::size_t bytes = total_size(datagrams);
                const double reserve =
                    std::max(static_cast<double>(f.last_set_bytes), reserve_base);
                if (bucket.spend(f, reserve, bytes, now)) {
                    queue(out, follower.addr, datagrams);
                    reached = true;
                } else {
                    ++f.upd_dropped;
                }
            }
        }

        if (legacy) {
            o.dirty_legacy = false;
            o.legacy_at = now;
        }
        if (legacy_peds) {
            o.peds_dirty = false;
            o.legacy_peds_at = now;
        }
        if (set_pass) {
            o.set_dirty = false;
            o.upd_dirty = false;
            o.set_at = now;
            o.upd_at = now;
            o.upd_since = seq0;
        } else if (upd_pass) {
            o.upd_dirty = false;
            o.upd_at = now;
            o.upd_since = seq0;
        }
        if (reached)
            o.send_counter = set_id;
    }
}

void send_dispatch(Server& s, Batch& out, Instant now) {
    const Bucket bucket(s.settings);
    const std::uint32_t clock = s.clock_ms(now);
    for (Player& from : s.players) {
        PlayerTraffic& d = from.traffic;
        const std::optional<Vec3> at = from.pos();
        if (!d.new_dispatch || !at || !due(d.dispatch_at, now, dispatch_interval))
            continue;
        const auto set_id = static_cast<std::uint16_t>(d.dispatch_counter + 1);
        for (Player& to : s.players) {
            PlayerTraffic& r = to.traffic;
            const std::optional<Vec3> there = to.pos();
            if (to.id == from.id || !r.knows_traffic || !r.shares || !r.police_ok || !there ||
                distance_sq(*at, *there) > dispatch_range_sq)
                continue;
            TrafficLists lists = s.traffic.dispatch_for(from.id, *there);
            const LookLedger::Notes notes = r.looks.gate(lists.cars, now);
            std::vector<Bytes> parts =
                TrafficMsg::encode_dispatch_set(clock, from.id, set_id, lists.cars, lists.peds);
            if (bucket.spend(r, 0.0, total_size(parts), now)) {
                ++r.dispatch_got;
                r.looks.note(notes, now);
                queue(out, to.addr, parts);
            } else {
                ++r.dispatch_dropped;
            }
        }
        d.new_dispatch = false;
        d.dispatch_at = now;
        d.dispatch_counter = set_id;
    }
}

void take_bases(Server& s, Instant now) {
    s.stats_at = now;
    s.stats_base = s.traffic.totals();
    for (Player& p : s.players) {
        PlayerTraffic& t = p.traffic;
        t.stats_base =
            PlayerTrafficBase{t.bytes_sent, t.sets_dropped, t.upd_dropped, t.dispatch_dropped};
    }
}

void log_statistics(Server& s, Instant now) {
    const bool sharing = std::any_of(s.players.begin(), s.players.end(),
                                     [](const Player& p) { return p.traffic.role != Role::Own; });
    if (!sharing) {
        s.stats_at.reset();
        return;
    }
    if (!s.stats_at) {
        take_bases(s, now);
        return;
    }
    const auto since = elapsed(*s.stats_at, now);
    if (since < stats_interval)
        return;

    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", std::chrono::duration<double>(since).count());
    const TrafficTotals now_t = s.traffic.totals();
    const TrafficTotals& base = s.stats_base;
    std::string line = std::string("Traffic stats (") + secs +
                       "s): " + std::to_string(s.traffic.live_ordinary()) + " live, " +
                       std::to_string(s.traffic.dormant.size()) + " in grace; +" +
                       std::to_string(growth(now_t.ids, base.ids)) + " ids, +" +
                       std::to_string(growth(now_t.evicted, base.evicted)) + " evicted, +" +
                       std::to_string(growth(now_t.rescued, base.rescued)) + " rescued, +" +
                       std::to_string(growth(now_t.expired, base.expired)) + " expired, +" +
                       std::to_string(growth(now_t.cap_dropped, base.cap_dropped)) + " cap-dropped";
    bool first = true;
    for (const Player& p : s.players) {
        const PlayerTraffic& t = p.traffic;
        if (t.role != Role::Follower)
            continue;
        line += first ? "; followers: " : ", ";
        first = false;
        line +=
            p.name + " " + std::to_string(growth(t.bytes_sent, t.stats_base.bytes_sent) / 1000) +
            " KB (drop " + std::to_string(growth(t.sets_dropped, t.stats_base.sets_dropped)) +
            " sets / " + std::to_string(growth(t.upd_dropped, t.stats_base.upd_dropped)) +
            " upd / " + std::to_string(growth(t.dispatch_dropped, t.stats_base.dispatch_dropped)) +
            " disp)";
    }
    s.log_lines.push_back(std::move(line));
    take_bases(s, now);
}

}  // namespace

Batch Server::step_traffic(Instant now) {
    Batch out;
    set_anchors(*this, now);
    assign_roles(*this);
    send_roles(*this, out, now);
    send_ordinary(*this, out, now);
    send_dispatch(*this, out, now);
    std::vector<std::uint16_t> owners;
    for (const Player& p : players)
        if (p.traffic.role == Role::Owner)
            owners.push_back(p.id);
    traffic.expire(now, owners);
    log_statistics(*this, now);
    return out;
}

}  // namespace halvard
