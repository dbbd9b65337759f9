// The traffic step of every tick: anchors, groups and roles, the role records, what followers
// get within their byte budget, police dispatch units, expiry and the statistics line.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"

namespace halvard {

namespace {

using std::chrono::milliseconds;

constexpr float dispatch_range_sq = 400.0f * 400.0f;
constexpr float anchor_drift_sq = 80.0f * 80.0f;
constexpr float update_radius_sq = 150.0f * 150.0f;
constexpr milliseconds role_resend{500};
constexpr milliseconds legacy_interval{95};
constexpr milliseconds legacy_peds_interval{195};
constexpr milliseconds dispatch_interval{95};
constexpr std::chrono::seconds stats_interval{30};
// A receiver's bucket holds at least this many bytes, so that a slow rate still lets a whole
// set of an owner's traffic through.
constexpr double min_bucket_bytes = 16000.0;
// An update leaves in the bucket at least the bytes of a tenth of a second (or of the last set,
// when that is more), so that updates never starve the next set.
constexpr double update_reserve_divisor = 10.0;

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

bool is_due(const std::optional<Instant>& last, Instant now, std::chrono::nanoseconds interval) {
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
// both with its look and without) and the protocol library puts every follower's datagrams
// together from those bytes.

// Buffer room per entity, so that the buffer seldom grows: the longest car record without a
// look for an update pass; for a set pass also the same car with a look of a few pairs
// (pedestrians take less).
constexpr std::size_t update_pass_room = 52;
constexpr std::size_t set_pass_room = 150;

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
    out.bytes = W(reg.ents.size() * (set_pass ? set_pass_room : update_pass_room));
    out.cars.reserve(reg.ents.size());
    out.bare.reserve(reg.ents.size());
    out.looked.reserve(reg.ents.size());
    for (TrafficEnt& ent : reg.ents) {
        if (ent.owner != owner || ent.dispatch) {
            continue;
        }
        if (auto* car = std::get_if<TrafficCar>(&ent.body)) {
            if (!set_pass && since && ent.seq <= *since) {
                continue;
            }
            out.cars.push_back(&ent);
            out.bare.push_back(write_slice(out.bytes, [&](W& w) { write_bare(w, *car); }));
            out.looked.push_back(set_pass && car->look
                                     ? write_slice(out.bytes, [&](W& w) { car->write(w); })
                                     : Slice{});
        } else if (set_pass) {
            const auto& ped = std::get<TrafficPed>(ent.body);
            out.peds.push_back(&ent);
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

// Whether a car goes to this follower with its look: it has one, the follower shows looks and
// its ledger lacks this version. A look that goes is added to `notes`.
bool look_goes(const PlayerTraffic& follower, const TrafficEnt& ent, Instant now,
               LookLedger::Notes& notes) {
    const auto& car = std::get<TrafficCar>(ent.body);
    if (!follower.police_ok || !car.look) {
        return false;
    }
    const std::uint32_t version = ent.look_version != 0 ? ent.look_version : car.look->version();
    if (follower.looks.holds(car, version, now)) {
        return false;
    }
    notes.emplace_back(car.id, version);
    return true;
}

// A receiver's byte bucket: refills at the rate up to its size; a pass goes out only whole,
// and only when the bucket still holds `reserve` bytes after it.
struct Bucket {
    double rate = 0;  // bytes a second
    double size = 0;

    explicit Bucket(const TrafficLimits& limits)
        : rate(static_cast<double>(limits.kbps) * static_cast<double>(traffic::bytes_per_kb)),
          size(std::max(rate, min_bucket_bytes)) {}

    bool spend(PlayerTraffic& receiver, double reserve, std::size_t bytes, Instant now) const {
        if (!receiver.refill_at) {
            receiver.tokens = size;
        } else {
            const double secs =
                std::chrono::duration<double>(elapsed(*receiver.refill_at, now)).count();
            receiver.tokens = std::min(receiver.tokens + secs * rate, size);
        }
        receiver.refill_at = now;
        const auto need = static_cast<double>(bytes);
        if (receiver.tokens < reserve + need) {
            return false;
        }
        receiver.tokens -= need;
        receiver.bytes_sent += bytes;
        return true;
    }
};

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

// ---- what an owner's followers get ----

// Which passes an owner's followers get at this step.
struct DuePasses {
    bool legacy = false;       // older builds: the nearest cars as one whole list
    bool legacy_peds = false;  // and with them the nearest pedestrians
    bool set = false;
    bool update = false;
};

DuePasses passes_due(const PlayerTraffic& owner, const TrafficLimits& limits, Instant now) {
    DuePasses due;
    due.legacy =
        owner.had_set && owner.dirty_legacy && is_due(owner.legacy_at, now, legacy_interval);
    due.legacy_peds =
        due.legacy && owner.peds_dirty && is_due(owner.legacy_peds_at, now, legacy_peds_interval);
    due.set = owner.set_dirty && is_due(owner.set_at, now, limits.set_interval);
    due.update = !due.set && owner.upd_dirty && is_due(owner.upd_at, now, limits.update_interval);
    return due;
}

// The marks and times of the passes that ran. `seq_before` is the registry's write count when
// they began: the next update sends what was written since.
void close_passes(PlayerTraffic& owner, const DuePasses& ran, std::uint64_t seq_before,
                  Instant now) {
    if (ran.legacy) {
        owner.dirty_legacy = false;
        owner.legacy_at = now;
    }
    if (ran.legacy_peds) {
        owner.peds_dirty = false;
        owner.legacy_peds_at = now;
    }
    if (ran.set) {
        owner.set_dirty = false;
        owner.set_at = now;
    }
    if (ran.set || ran.update) {
        owner.upd_dirty = false;
        owner.upd_at = now;
        owner.upd_since = seq_before;
    }
}

// One owner's passes of this step. The records are written at the first follower that gets a
// set or an update and are shared by the others; the scratch lists are reused likewise.
class OwnerPasses {
public:
    OwnerPasses(Server& server, Batch& out, const Player& owner, const DuePasses& due,
                const Bucket& bucket, Instant now)
        : reg_(server.traffic),
          out_(out),
          owner_(owner),
          due_(due),
          bucket_(bucket),
          update_reserve_(bucket.rate / update_reserve_divisor),
          now_(now),
          clock_(server.clock_ms(now)),
          set_id_(static_cast<std::uint16_t>(owner.traffic.send_counter + 1)) {}

    void send_to(Player& follower) {
        const PlayerTraffic& shown = follower.traffic;
        const std::optional<Vec3> at = follower.pos();
        if (shown.role != Role::Follower || shown.group_owner != owner_.id ||
            !shown.knows_traffic || !at) {
            return;
        }
        if (!shown.sets_ok) {
            if (due_.legacy) {
                send_whole_list(follower, *at);
            }
        } else if (due_.set) {
            send_set(follower, *at);
        } else if (due_.update) {
            send_update(follower, *at);
        }
    }

    // Some follower got this pass's set or update, so its set id is used.
    bool reached() const { return reached_; }
    std::uint16_t set_id() const { return set_id_; }

private:
    const PassRecords& records() {
        if (!records_) {
            records_ = pass_records(reg_, owner_.id, due_.set, owner_.traffic.upd_since);
        }
        return *records_;
    }

    // An older build gets the nearest records as one list under the owner's last set id.
    void send_whole_list(const Player& follower, const Vec3& at) {
        TrafficLists lists = reg_.lists_for(owner_.id, at, due_.legacy_peds, traffic::legacy_cars,
                                            traffic::legacy_peds);
        strip_looks(lists.cars);
        const TrafficMsg msg{clock_,
                             owner_.id,
                             owner_.traffic.last_set.value_or(0),
                             TrafficMode::Whole,
                             0,
                             0,
                             std::move(lists.cars),
                             std::move(lists.peds)};
        out_.emplace_back(follower.addr, msg.encode(traffic::kind_set));
    }

    void send_set(Player& follower, const Vec3& at) {
        PlayerTraffic& shown = follower.traffic;
        const PassRecords& recs = records();
        notes_.clear();
        cars_.clear();
        for (const std::size_t k : nearest(recs.cars, at, reg_.cars_cap)) {
            const bool with_look = look_goes(shown, *recs.cars[k], now_, notes_);
            cars_.push_back(recs.view(with_look ? recs.looked[k] : recs.bare[k]));
        }
        peds_.clear();
        for (const std::size_t k : nearest(recs.peds, at, reg_.peds_cap)) {
            peds_.push_back(recs.view(recs.ped[k]));
        }
        std::vector<Bytes> parts =
            TrafficMsg::encode_set(clock_, owner_.id, set_id_, traffic::WrittenLists{cars_, peds_});
        const std::size_t bytes = total_size(parts);
        shown.last_set_bytes = bytes;
        if (bucket_.spend(shown, 0.0, bytes, now_)) {
            shown.looks.note(notes_, now_);
            queue(out_, follower.addr, parts);
            reached_ = true;
        } else {
            // Looks stay un-noted, so they go with the next pass that fits.
            ++shown.sets_dropped;
        }
    }

    // The cars written since the last pass within the update radius, nearest first, as far as
    // one datagram holds them; the next set brings the rest.
    void send_update(Player& follower, const Vec3& at) {
        PlayerTraffic& shown = follower.traffic;
        const PassRecords& recs = records();
        near_.clear();
        for (std::size_t k = 0; k < recs.cars.size(); ++k) {
            if (distance_sq(recs.cars[k]->pos(), at) <= update_radius_sq) {
                near_.push_back(k);
            }
        }
        cars_.clear();
        for (const std::size_t i : nearest(near_, recs, at, reg_.cars_cap)) {
            cars_.push_back(recs.view(recs.bare[near_[i]]));
        }
        if (cars_.empty()) {
            return;
        }
        Bytes update = TrafficMsg::encode_update(clock_, owner_.id, set_id_, cars_);
        const double reserve = std::max(static_cast<double>(shown.last_set_bytes), update_reserve_);
        if (bucket_.spend(shown, reserve, update.size(), now_)) {
            out_.emplace_back(follower.addr, std::move(update));
            reached_ = true;
        } else {
            ++shown.upd_dropped;
        }
    }

    Traffic& reg_;
    Batch& out_;
    const Player& owner_;
    const DuePasses due_;
    const Bucket& bucket_;
    const double update_reserve_;
    const Instant now_;
    const std::uint32_t clock_;
    const std::uint16_t set_id_;
    bool reached_ = false;
    std::optional<PassRecords> records_;
    std::vector<ByteView> cars_;
    std::vector<ByteView> peds_;
    std::vector<std::size_t> near_;
    LookLedger::Notes notes_;
};

void send_ordinary(Server& server, Batch& out, const TrafficLimits& limits, Instant now) {
    const Bucket bucket(limits);
    for (Player& owner : server.players) {
        if (owner.traffic.role != Role::Owner) {
            continue;
        }
        const std::uint64_t seq_before = server.traffic.seq;
        const DuePasses due = passes_due(owner.traffic, limits, now);
        OwnerPasses passes(server, out, owner, due, bucket, now);
        for (Player& follower : server.players) {
            passes.send_to(follower);
        }
        close_passes(owner.traffic, due, seq_before, now);
        if (passes.reached()) {
            owner.traffic.send_counter = passes.set_id();
        }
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
