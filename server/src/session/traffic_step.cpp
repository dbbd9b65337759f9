// The traffic step of every tick: anchors, groups and roles, the role records, what followers
// get within their byte budget, police dispatch units, expiry and the statistics line.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"

namespace halvard {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr float dispatch_range_sq = 400.0f * 400.0f;
constexpr float anchor_drift_sq = 80.0f * 80.0f;
constexpr float update_radius_sq = 150.0f * 150.0f;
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
    for (TrafficCar& c : cars) {
        c.look.reset();
    }
}

std::size_t total_size(const std::vector<Bytes>& datagrams) {
    std::size_t n = 0;
    for (const Bytes& d : datagrams) {
        n += d.size();
    }
    return n;
}

void queue(Batch& out, const SockAddr& to, std::vector<Bytes>& datagrams) {
    for (Bytes& d : datagrams) {
        out.emplace_back(to, std::move(d));
    }
}

// ---- records written once per pass ----
//
// Every follower of an owner gets the same cars and pedestrians, only in another order, with
// other looks left out and cut into other parts. So a pass writes each record once (a car
// both with its look and without) and every follower's datagrams are put together from those
// bytes; the layout is that of `TrafficMsg::encode_set` and of an update message, byte for byte.

constexpr std::uint8_t lists_has_peds = 0x01;
constexpr std::uint8_t lists_update = 0x02;
constexpr std::uint8_t lists_part = 0x04;
constexpr std::size_t list_limit = 255;
// Record bytes one datagram of kind 10 or 14 holds beside its fixed fields, the flags, the
// part bytes and the two counts.
constexpr std::size_t set_budget = max_datagram - traffic::set_head - 5;

// A car's record as it goes without its look. The look bit stays, so the receiver keeps the
// look it has. The look is set aside for the write rather than copied.
void write_bare(W& w, TrafficCar& car) {
    std::optional<TrafficLook> look = std::move(car.look);
    car.look.reset();
    car.write(w);
    car.look = std::move(look);
}

// Where one record lies in the pass's buffer.
struct Slice {
    std::size_t at = 0;
    std::size_t len = 0;
};

// One owner's ordinary traffic for one pass. Entities in registry order, as the registry's
// own lists see them, so that nearest-first ties break the same way.
struct PassRecords {
    std::vector<const TrafficEnt*> cars;
    std::vector<Slice> bare;    // per car
    std::vector<Slice> looked;  // per car; empty when it has no look
    std::vector<const TrafficEnt*> peds;
    std::vector<Slice> ped;
    W bytes;

    ByteView view(Slice s) const { return ByteView(bytes.bytes()).subspan(s.at, s.len); }
};

Slice write_slice(W& w, auto&& write) {
    const std::size_t at = w.size();
    write(w);
    return Slice{at, w.size() - at};
}

// The owner's ordinary cars, and for a set pass also their looks and the pedestrians; for an
// update pass only the cars written after `since`.
PassRecords pass_records(Traffic& reg, std::uint16_t owner, bool set_pass,
                         std::optional<std::uint64_t> since) {
    PassRecords out;
    // Room for a car with a look of a few pairs and its bare record (pedestrians take less),
    // so that the buffer seldom grows.
    out.bytes = W(reg.ents.size() * (set_pass ? 150 : 52));
    out.cars.reserve(reg.ents.size());
    out.bare.reserve(reg.ents.size());
    out.looked.reserve(reg.ents.size());
    for (TrafficEnt& e : reg.ents) {
        if (e.owner != owner || e.dispatch) {
            continue;
        }
        if (auto* car = std::get_if<TrafficCar>(&e.body)) {
            if (!set_pass && since && e.seq <= *since) {
                continue;
            }
            out.cars.push_back(&e);
            out.bare.push_back(write_slice(out.bytes, [&](W& w) { write_bare(w, *car); }));
            out.looked.push_back(set_pass && car->look
                                     ? write_slice(out.bytes, [&](W& w) { car->write(w); })
                                     : Slice{});
        } else if (set_pass) {
            const auto& ped = std::get<TrafficPed>(e.body);
            out.peds.push_back(&e);
            out.ped.push_back(write_slice(out.bytes, [&](W& w) { ped.write(w); }));
        }
    }
    return out;
}

// The first `max` of `cars` (indices into the pass's cars) nearest to `point`, as indices
// into `cars`.
std::vector<std::size_t> nearest(const std::vector<std::size_t>& cars, const PassRecords& recs,
                                 const Vec3& point, std::size_t max) {
    std::vector<std::size_t> order = traffic::nearest_first(
        cars, [&recs](std::size_t k) { return recs.cars[k]->pos(); }, point);
    if (order.size() > max) {
        order.resize(max);
    }
    return order;
}

std::vector<std::size_t> nearest(const std::vector<const TrafficEnt*>& ents, const Vec3& point,
                                 std::size_t max) {
    std::vector<std::size_t> order = traffic::nearest_first(
        ents, [](const TrafficEnt* e) { return e->pos(); }, point);
    if (order.size() > max) {
        order.resize(max);
    }
    return order;
}

// Where each part ends in the cars and in the pedestrians, by the rule of
// `traffic::split_set`: a part closes before the record that would take it past the budget,
// or past 255 records of a kind; at most 255 parts.
struct Cut {
    std::size_t cars_end = 0;
    std::size_t peds_end = 0;
};

std::vector<Cut> cut_parts(std::span<const ByteView> cars, std::span<const ByteView> peds) {
    std::vector<Cut> out;
    std::size_t size = 0;
    std::size_t n_cars = 0;
    std::size_t n_peds = 0;
    const auto close = [&](std::size_t cars_end, std::size_t peds_end) {
        out.push_back(Cut{cars_end, peds_end});
        size = 0;
        n_cars = 0;
        n_peds = 0;
    };
    for (std::size_t i = 0; i < cars.size(); ++i) {
        if (size + cars[i].size() > set_budget || n_cars >= list_limit || n_peds >= list_limit) {
            close(i, 0);
        }
        ++n_cars;
        size += cars[i].size();
    }
    for (std::size_t j = 0; j < peds.size(); ++j) {
        if (size + peds[j].size() > set_budget || n_cars >= list_limit) {
            close(cars.size(), j);
        }
        if (n_peds >= list_limit) {
            close(cars.size(), j);
        }
        ++n_peds;
        size += peds[j].size();
    }
    out.push_back(Cut{cars.size(), peds.size()});
    if (out.size() > list_limit) {
        out.resize(list_limit);
    }
    return out;
}

// The fixed fields of a kind-10 message.
struct ListHead {
    std::uint32_t clock_ms = 0;
    std::uint16_t owner = 0;
    std::uint16_t set_id = 0;
};

// One kind-10 datagram of records already written. `peds` absent: the message says nothing
// about pedestrians. `part` and `parts` are written only with the part flag.
Bytes list_datagram(const ListHead& h, std::uint8_t flags, std::uint8_t part, std::uint8_t parts,
                    std::span<const ByteView> cars, std::optional<std::span<const ByteView>> peds) {
    W w(max_datagram);
    w.header(traffic::kind_set);
    w.u32(h.clock_ms);
    w.u16(h.owner);
    w.u16(h.set_id);
    w.u8(static_cast<std::uint8_t>(flags | (peds ? lists_has_peds : 0)));
    if ((flags & lists_part) != 0) {
        w.u8(part);
        w.u8(parts);
    }
    w.u8(static_cast<std::uint8_t>(cars.size()));
    for (const ByteView r : cars) {
        w.raw(r);
    }
    if (peds) {
        w.u8(static_cast<std::uint8_t>(peds->size()));
        for (const ByteView r : *peds) {
            w.raw(r);
        }
    }
    return w.take();
}

// A whole set in parts, as `TrafficMsg::encode_set` writes it from the same records.
std::vector<Bytes> set_datagrams(const ListHead& h, std::span<const ByteView> cars,
                                 std::span<const ByteView> peds) {
    const std::vector<Cut> cuts = cut_parts(cars, peds);
    const auto count = static_cast<std::uint8_t>(cuts.size());
    std::vector<Bytes> out;
    out.reserve(cuts.size());
    Cut from;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const Cut& to = cuts[i];
        out.push_back(list_datagram(h, lists_part, static_cast<std::uint8_t>(i), count,
                                    cars.subspan(from.cars_end, to.cars_end - from.cars_end),
                                    peds.subspan(from.peds_end, to.peds_end - from.peds_end)));
        from = to;
    }
    return out;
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
        if (t.tokens < reserve + need) {
            return false;
        }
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
        if (!pos || !p.traffic.anchor_at) {
            continue;
        }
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
            for (std::size_t r = 0; r < records.size(); ++r) {
                if (r != next && owners[r] == owner) {
                    t.members.push_back(records[r].id);
                }
            }
            t.group_owner = owner;
            t.role = owner != p.id ? Role::Follower : (t.members.empty() ? Role::Own : Role::Owner);
            ++next;
        } else {
            t.group_owner = 0;
            t.role = Role::Own;
        }
        if ((t.group_owner == old_owner && t.role == old_role) ||
            (old_role == Role::Own && t.role == Role::Own)) {
            continue;
        }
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
        if (!t.knows_traffic) {
            continue;
        }
        TrafficRole role;
        role.role = t.role;
        role.owner = t.group_owner;
        role.members = t.members;
        if (t.role == Role::Owner) {
            role.taken = s.traffic.taken_from(p.id);
        }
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
            for (const Player& f : s.players) {
                if (f.traffic.role == Role::Follower && f.traffic.group_owner == p.id) {
                    sum += budget_drops(f.traffic);
                }
            }
            st.budget_drops = sat32(sum);
        }
        role.stats = st;
        if (t.last_role) {
            const TrafficRole& last = t.last_role->role;
            if (last.role == role.role && last.owner == role.owner &&
                last.members == role.members && last.taken == role.taken &&
                elapsed(t.last_role->at, now) < role_resend) {
                continue;
            }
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
        if (o.role != Role::Owner) {
            continue;
        }
        const std::uint64_t seq0 = reg.seq;
        const bool legacy = o.had_set && o.dirty_legacy && due(o.legacy_at, now, legacy_interval);
        const bool legacy_peds =
            legacy && o.peds_dirty && due(o.legacy_peds_at, now, legacy_peds_interval);
        const bool set_pass = o.set_dirty && due(o.set_at, now, set_interval);
        const bool upd_pass = !set_pass && o.upd_dirty && due(o.upd_at, now, upd_interval);
        const auto set_id = static_cast<std::uint16_t>(o.send_counter + 1);
        bool reached = false;
        const ListHead head{clock, owner.id, set_id};
        // Written at the first follower that gets this pass; shared by the others.
        std::optional<PassRecords> recs;
        std::vector<ByteView> cars;
        std::vector<ByteView> peds;
        std::vector<std::size_t> near;
        LookLedger::Notes notes;

        for (Player& follower : s.players) {
            PlayerTraffic& f = follower.traffic;
            const std::optional<Vec3> at = follower.pos();
            if (f.role != Role::Follower || f.group_owner != owner.id || !f.knows_traffic || !at) {
                continue;
            }
            if (!f.sets_ok) {
                if (!legacy) {
                    continue;
                }
                TrafficLists lists = reg.lists_for(owner.id, *at, legacy_peds, traffic::legacy_cars,
                                                   traffic::legacy_peds);
                strip_looks(lists.cars);
                const TrafficMsg msg{
                    clock, owner.id, o.last_set.value_or(0), TrafficMode::Whole,
                    0,     0,        std::move(lists.cars),  std::move(lists.peds)};
                out.emplace_back(follower.addr, msg.encode(traffic::kind_set));
                continue;
            }
            if (!set_pass && !upd_pass) {
                continue;
            }
            if (!recs) {
                recs = pass_records(reg, owner.id, set_pass, o.upd_since);
            }
            cars.clear();
            if (set_pass) {
                notes.clear();
                for (const std::size_t k : nearest(recs->cars, *at, reg.cars_cap)) {
                    const auto& car = std::get<TrafficCar>(recs->cars[k]->body);
                    bool with_look = f.police_ok && car.look;
                    if (with_look) {
                        const std::uint32_t v = recs->cars[k]->look_version != 0
                                                    ? recs->cars[k]->look_version
                                                    : car.look->version();
                        with_look = !f.looks.holds(car, v, now);
                        if (with_look) {
                            notes.emplace_back(car.id, v);
                        }
                    }
                    cars.push_back(recs->view(with_look ? recs->looked[k] : recs->bare[k]));
                }
                peds.clear();
                for (const std::size_t k : nearest(recs->peds, *at, reg.peds_cap)) {
                    peds.push_back(recs->view(recs->ped[k]));
                }
                std::vector<Bytes> parts = set_datagrams(head, cars, peds);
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
            } else {
                near.clear();
                for (std::size_t k = 0; k < recs->cars.size(); ++k) {
                    if (distance_sq(recs->cars[k]->pos(), *at) <= update_radius_sq) {
                        near.push_back(k);
                    }
                }
                for (const std::size_t i : nearest(near, *recs, *at, reg.cars_cap)) {
                    cars.push_back(recs->view(recs->bare[near[i]]));
                }
                if (cars.empty()) {
                    continue;
                }
                // Only what fits one datagram; the next set brings the rest.
                const std::size_t fit = cut_parts(cars, {}).front().cars_end;
                std::vector<Bytes> datagrams{list_datagram(
                    head, lists_update, 0, 0, std::span(cars).first(fit), std::nullopt)};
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
        if (reached) {
            o.send_counter = set_id;
        }
    }
}

void send_dispatch(Server& s, Batch& out, Instant now) {
    const Bucket bucket(s.settings);
    const std::uint32_t clock = s.clock_ms(now);
    for (Player& from : s.players) {
        PlayerTraffic& d = from.traffic;
        const std::optional<Vec3> at = from.pos();
        if (!d.new_dispatch || !at || !due(d.dispatch_at, now, dispatch_interval)) {
            continue;
        }
        const auto set_id = static_cast<std::uint16_t>(d.dispatch_counter + 1);
        for (Player& to : s.players) {
            PlayerTraffic& r = to.traffic;
            const std::optional<Vec3> there = to.pos();
            if (to.id == from.id || !r.knows_traffic || !r.shares || !r.police_ok || !there ||
                distance_sq(*at, *there) > dispatch_range_sq) {
                continue;
            }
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
    if (since < stats_interval) {
        return;
    }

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
        if (t.role != Role::Follower) {
            continue;
        }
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
