// What an owner's followers get at a traffic step: the records written once per pass, then
// for each follower its whole list, set or update, nearest first and within its byte budget.
#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "session/server.hpp"
#include "traffic/traffic.hpp"
#include "traffic_sending.hpp"

namespace halvard::traffic_sending {

namespace {

using std::chrono::milliseconds;

constexpr float update_radius_sq = 150.0f * 150.0f;
constexpr milliseconds legacy_interval{95};
constexpr milliseconds legacy_peds_interval{195};
// An update leaves in the bucket at least the bytes of a tenth of a second (or of the last set,
// when that is more), so that updates never starve the next set.
constexpr double update_reserve_divisor = 10.0;

void strip_looks(std::vector<TrafficCar>& cars) {
    for (TrafficCar& c : cars) {
        c.look.reset();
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

}  // namespace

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

}  // namespace halvard::traffic_sending
