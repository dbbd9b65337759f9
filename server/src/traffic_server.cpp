// The Server's traffic entry points: reports, dispatch reports and hits from trainers, the
// traffic step of every tick (anchors, groups, roles, what followers get within their byte
// budget, dispatch units, expiry, statistics) and the console's traffic listing.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "server.hpp"
#include "traffic.hpp"

namespace halvard {

namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

constexpr float hit_range_sq = 250.0f * 250.0f;
constexpr float dispatch_range_sq = 400.0f * 400.0f;
constexpr float anchor_drift_sq = 80.0f * 80.0f;
constexpr float update_radius = 150.0f;
constexpr milliseconds role_resend{500};
constexpr milliseconds legacy_interval{95};
constexpr milliseconds legacy_peds_interval{195};
constexpr milliseconds dispatch_interval{95};
constexpr std::chrono::seconds stats_interval{30};

bool not_older(std::uint16_t set_id, std::optional<std::uint16_t> last) {
    return !last || static_cast<std::int16_t>(static_cast<std::uint16_t>(set_id - *last)) >= 0;
}

std::uint64_t excess(std::size_t got, std::size_t limit) { return got > limit ? got - limit : 0; }

std::uint16_t sat16(std::uint64_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF));
}

std::uint32_t sat32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFF));
}

std::uint64_t growth(std::uint64_t now, std::uint64_t base) { return now > base ? now - base : 0; }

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
    for (TrafficCar& c : cars) c.look.reset();
}

std::size_t total_size(const std::vector<Bytes>& datagrams) {
    std::size_t n = 0;
    for (const Bytes& d : datagrams) n += d.size();
    return n;
}

void queue(Batch& out, const SockAddr& to, std::vector<Bytes>& datagrams) {
    for (Bytes& d : datagrams) out.emplace_back(to, std::move(d));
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
        if (t.tokens < reserve + need) return false;
        t.tokens -= need;
        t.bytes_sent += bytes;
        return true;
    }
};

std::string name_of(const Server& s, std::uint16_t id) {
    if (id == 0) return "nobody";
    if (const Player* p = s.player_by_id(id)) return p->name;
    return "#" + std::to_string(id);
}

std::string padded(const std::string& text, std::size_t width) {
    std::string out = text;
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

// ---- reports ----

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
    for (const TrafficEnt& gone : t.take_report(p.id, batch)) t.retire_to_dormant(gone, now);
    t.upsert_prepared(p.id, batch, now, s.next_vehicle_id, s.vehicles);
    PlayerTraffic& pt = p.traffic;
    pt.dirty_legacy = true;
    pt.upd_dirty = true;
    pt.had_set = true;
    pt.set_dirty = true;
    if (batch.peds) pt.peds_dirty = true;
}

void on_report(Server& s, Player& p, const TrafficReport& r, Instant now) {
    PlayerTraffic& pt = p.traffic;
    if (pt.role != Role::Owner) return;
    if (!p.traffic_budget.take(s.second_of(now), traffic_limit)) return;
    switch (r.mode) {
    case TrafficMode::Whole:
        if (!seq_newer(r.set_id, pt.last_set)) return;
        pt.last_set = r.set_id;
        apply_whole(s, p, TrafficLists{r.cars, r.peds}, now);
        return;
    case TrafficMode::Part: {
        if (!not_older(r.set_id, pt.last_set)) return;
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
        if (!seq_newer(r.set_id, pt.last_update) || !seq_newer(r.set_id, pt.last_set)) return;
        pt.last_update = r.set_id;
        const TrafficLists batch = s.traffic.prepare_incoming(p.id, r.cars, r.peds,
                                                              traffic::max_cars,
                                                              traffic::max_peds, now);
        s.traffic.upsert_prepared(p.id, batch, now, s.next_vehicle_id, s.vehicles);
        pt.dirty_legacy = true;
        pt.upd_dirty = true;
        return;
    }
    }
}

void on_dispatch(Server& s, Player& p, const TrafficReport& r, Instant now) {
    PlayerTraffic& pt = p.traffic;
    if (!pt.knows_traffic || !pt.shares || !pt.police_ok) return;
    if (!p.traffic_budget.take(s.second_of(now), traffic_limit)) return;
    if (r.mode != TrafficMode::Part || !not_older(r.set_id, pt.last_dispatch)) return;
    pt.last_dispatch = r.set_id;
    auto whole = pt.dispatch_sets.add(r.set_id, r.part, r.parts, r.cars, r.peds);
    if (!whole) return;
    pt.new_dispatch = true;
    Traffic& t = s.traffic;
    const std::size_t got_cars = whole->cars.size();
    const std::size_t got_peds = whole->peds ? whole->peds->size() : 0;
    const TrafficLists batch =
        t.prepare_incoming(p.id, std::move(whole->cars), std::move(whole->peds),
                           traffic::dispatch_cars, traffic::dispatch_peds, now);
    t.cap_dropped += excess(got_cars, traffic::dispatch_cars) +
                     excess(got_peds, traffic::dispatch_peds);
    // Police units that left the scene are gone at once; they do not come back.
    t.drop_missing_dispatch(p.id, batch);
    t.upsert_prepared(p.id, batch, now, s.next_vehicle_id, s.vehicles, true);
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
    for (const Kept& k : kept) owners.push_back(k.owner);
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());

    Batch out;
    std::uint64_t passed = 0;
    for (const std::uint16_t owner : owners) {
        TrafficHits relay;
        bool any_dispatch = false;
        for (const Kept& k : kept) {
            if (k.owner != owner) continue;
            relay.hits.push_back(k.hit);
            relay.hits.back().attacker = sender.id;
            any_dispatch = any_dispatch || k.dispatch;
        }
        const Player* to = s.player_by_id(owner);
        const bool hears = to != nullptr && (any_dispatch ? to->traffic.police_ok
                                                          : to->traffic.sets_ok &&
                                                                to->traffic.role == Role::Owner);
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
        if (!pos || !p.traffic.anchor_at) continue;
        const auto age = std::chrono::duration_cast<milliseconds>(
            elapsed(s.started, *p.traffic.anchor_at));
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
                if (r != next && owners[r] == owner) t.members.push_back(records[r].id);
            t.group_owner = owner;
            t.role = owner != p.id ? Role::Follower
                                   : (t.members.empty() ? Role::Own : Role::Owner);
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
        if (!t.knows_traffic) continue;
        TrafficRole role;
        role.role = t.role;
        role.owner = t.group_owner;
        role.members = t.members;
        if (t.role == Role::Owner) role.taken = s.traffic.taken_from(p.id);
        role.feature0 = true;
        role.feature1 = true;
        TrafficServerStats st;
        st.cars_cap = sat16(std::min<std::uint64_t>(cfg.traffic_cars, traffic::max_cars));
        st.peds_cap = sat16(std::min<std::uint64_t>(cfg.traffic_peds, traffic::max_peds));
        st.kbps = sat16(kbps_of(cfg));
        if (t.role != Role::Own) {
            const TrafficCounts n =
                s.traffic.counts_for(t.group_owner != 0 ? t.group_owner : p.id);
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
        if (o.role != Role::Owner) continue;
        const std::uint64_t seq0 = reg.seq;
        const bool legacy = o.had_set && o.dirty_legacy && due(o.legacy_at, now, legacy_interval);
        const bool legacy_peds = legacy && o.peds_dirty &&
                                 due(o.legacy_peds_at, now, legacy_peds_interval);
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
                if (!legacy) continue;
                TrafficLists lists = reg.lists_for(owner.id, *at, legacy_peds, traffic::legacy_cars,
                                                   traffic::legacy_peds);
                strip_looks(lists.cars);
                const TrafficMsg msg{clock,       owner.id, o.last_set.value_or(0),
                                     TrafficMode::Whole, 0, 0, std::move(lists.cars),
                                     std::move(lists.peds)};
                out.emplace_back(follower.addr, msg.encode(traffic::kind_set));
                continue;
            }
            if (set_pass) {
                TrafficLists lists =
                    reg.lists_for(owner.id, *at, true, reg.cars_cap, reg.peds_cap);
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
                if (cars.empty()) continue;
                strip_looks(cars);
                std::vector<TrafficLists> parts =
                    traffic::split_set(cars, std::nullopt, traffic::set_head);
                const TrafficMsg msg{clock, owner.id, set_id, TrafficMode::Update, 0, 0,
                                     std::move(parts.front().cars), std::nullopt};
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
        if (reached) o.send_counter = set_id;
    }
}

void send_dispatch(Server& s, Batch& out, Instant now) {
    const Bucket bucket(s.settings);
    const std::uint32_t clock = s.clock_ms(now);
    for (Player& from : s.players) {
        PlayerTraffic& d = from.traffic;
        const std::optional<Vec3> at = from.pos();
        if (!d.new_dispatch || !at || !due(d.dispatch_at, now, dispatch_interval)) continue;
        const auto set_id = static_cast<std::uint16_t>(d.dispatch_counter + 1);
        for (Player& to : s.players) {
            PlayerTraffic& r = to.traffic;
            const std::optional<Vec3> there = to.pos();
            if (to.id == from.id || !r.knows_traffic || !r.shares || !r.police_ok || !there ||
                distance_sq(*at, *there) > dispatch_range_sq)
                continue;
            TrafficLists lists = s.traffic.dispatch_for(from.id, *there);
            const LookLedger::Notes notes = r.looks.gate(lists.cars, now);
            std::vector<Bytes> parts = TrafficMsg::encode_dispatch_set(clock, from.id, set_id,
                                                                       lists.cars, lists.peds);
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
        t.stats_base = PlayerTrafficBase{t.bytes_sent, t.sets_dropped, t.upd_dropped,
                                         t.dispatch_dropped};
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
    if (since < stats_interval) return;

    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", std::chrono::duration<double>(since).count());
    const TrafficTotals now_t = s.traffic.totals();
    const TrafficTotals& base = s.stats_base;
    std::string line = std::string("Traffic stats (") + secs + "s): " +
                       std::to_string(s.traffic.live_ordinary()) + " live, " +
                       std::to_string(s.traffic.dormant.size()) + " in grace; +" +
                       std::to_string(growth(now_t.ids, base.ids)) + " ids, +" +
                       std::to_string(growth(now_t.evicted, base.evicted)) + " evicted, +" +
                       std::to_string(growth(now_t.rescued, base.rescued)) + " rescued, +" +
                       std::to_string(growth(now_t.expired, base.expired)) + " expired, +" +
                       std::to_string(growth(now_t.cap_dropped, base.cap_dropped)) +
                       " cap-dropped";
    bool first = true;
    for (const Player& p : s.players) {
        const PlayerTraffic& t = p.traffic;
        if (t.role != Role::Follower) continue;
        line += first ? "; followers: " : ", ";
        first = false;
        line += p.name + " " + std::to_string(growth(t.bytes_sent, t.stats_base.bytes_sent) / 1000) +
                " KB (drop " + std::to_string(growth(t.sets_dropped, t.stats_base.sets_dropped)) +
                " sets / " + std::to_string(growth(t.upd_dropped, t.stats_base.upd_dropped)) +
                " upd / " +
                std::to_string(growth(t.dispatch_dropped, t.stats_base.dispatch_dropped)) +
                " disp)";
    }
    s.log_lines.push_back(std::move(line));
    take_bases(s, now);
}

}  // namespace

Batch Server::on_traffic_report(std::size_t player, const Packet& packet, Instant now) {
    if (player >= players.size()) return {};
    if (const auto* report = packet.get<TrafficReport>()) {
        on_report(*this, players[player], *report, now);
    } else if (const auto* dispatch = packet.get<DispatchReport>()) {
        on_dispatch(*this, players[player], dispatch->report, now);
    } else if (const auto* hits = packet.get<TrafficHits>()) {
        return relay_hits(*this, player, *hits, now);
    }
    return {};
}

Batch Server::step_traffic(Instant now) {
    Batch out;
    set_anchors(*this, now);
    assign_roles(*this);
    send_roles(*this, out, now);
    send_ordinary(*this, out, now);
    send_dispatch(*this, out, now);
    std::vector<std::uint16_t> owners;
    for (const Player& p : players)
        if (p.traffic.role == Role::Owner) owners.push_back(p.id);
    traffic.expire(now, owners);
    log_statistics(*this, now);
    return out;
}

std::vector<std::string> Server::traffic_listing(Instant /*now*/) const {
    std::vector<std::string> lines;
    for (const Player& p : players) {
        const PlayerTraffic& t = p.traffic;
        if (!t.knows_traffic || !t.shares) continue;
        const TrafficCounts own = traffic.counts_for(p.id);
        std::string role;
        switch (t.role) {
        case Role::Owner: {
            std::string names;
            for (const std::uint16_t m : t.members) {
                if (!names.empty()) names += ", ";
                names += name_of(*this, m);
            }
            role = "owns the traffic of " + names + " (" + std::to_string(own.cars + own.peds) +
                   " shared" +
                   (own.in_grace != 0 ? ", " + std::to_string(own.in_grace) + " in grace" : "") +
                   ")";
            break;
        }
        case Role::Follower:
            role = "shows " + name_of(*this, t.group_owner) + "'s traffic (" +
                   (t.sets_ok ? "round 2" : "older build: 16 cars + 12 people") + ", " +
                   std::to_string(t.bytes_sent / 1000) + " KB sent, " +
                   std::to_string(t.sets_dropped) + " sets and " + std::to_string(t.upd_dropped) +
                   " updates left out for budget, hits " + std::to_string(t.hits_passed) +
                   " passed on / " + std::to_string(t.hits_dropped) + " dropped)";
            break;
        case Role::Own:
            role = "own traffic, nobody near";
            break;
        }
        std::string police;
        if (t.police_ok) {
            if (own.dispatch != 0)
                police = "; " + std::to_string(own.dispatch) + " police units of theirs shared";
            police += "; got " + std::to_string(t.dispatch_got) + " dispatch sets (" +
                      std::to_string(t.dispatch_dropped) + " left out for budget)";
        } else {
            police = "; older build: no police looks, sirens or dispatch";
        }
        lines.push_back(padded(p.name, 12) + " " + role + police);
    }
    const bool listed = !lines.empty();
    if (!listed) lines.emplace_back("Nobody shares traffic.");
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
