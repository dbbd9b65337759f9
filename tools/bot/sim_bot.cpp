// One simulated trainer: joining, the State rhythm, cars, life events and the traffic roles.
#include "sim_bot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

namespace halvard::sim {

namespace {

constexpr std::uint16_t own_car_handle = 1;
constexpr std::uint16_t taken_car_handle = 2;
constexpr std::uint16_t first_ped_local = 200;
constexpr int take_over_tries = 6;
constexpr auto take_over_every = milliseconds(500);
constexpr unsigned max_rate = 120;  // the server takes no more States a second than this
// What a trainer sends when the Welcome names no rate: one State per snapshot.
constexpr unsigned default_rate = 20;

Quat yaw(float heading_degrees) {
    const float half = heading_degrees * std::numbers::pi_v<float> / 360.0f;
    return Quat{0, 0, std::sin(half), std::cos(half)};
}

std::array<std::uint8_t, 8> ident_of(char kind, std::uint16_t local, std::uint32_t token) {
    return {static_cast<std::uint8_t>(kind),        static_cast<std::uint8_t>(local),
            static_cast<std::uint8_t>(local >> 8),  static_cast<std::uint8_t>(token),
            static_cast<std::uint8_t>(token >> 8),  static_cast<std::uint8_t>(token >> 16),
            static_cast<std::uint8_t>(token >> 24), 0x5A};
}

std::uint64_t u64_of(const std::array<std::uint8_t, 8>& b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v |= std::uint64_t{b[i]} << (8 * i);
    }
    return v;
}

}  // namespace

Path::Point Path::at(double t) const {
    if (radius <= 0) {
        return Point{center, {}, 0};
    }
    const double omega = static_cast<double>(speed) / radius;
    const double a = phase + omega * t;
    Point p;
    p.pos = Vec3{center.x + radius * static_cast<float>(std::cos(a)),
                 center.y + radius * static_cast<float>(std::sin(a)), center.z};
    p.vel = Vec3{static_cast<float>(-radius * omega * std::sin(a)),
                 static_cast<float>(radius * omega * std::cos(a)), 0};
    p.heading = static_cast<float>(std::atan2(p.vel.y, p.vel.x) * 180.0 / std::numbers::pi);
    return p;
}

void Intervals::add(Duration d) {
    ++count;
    sum += d;
    min = std::min(min, d);
    max = std::max(max, d);
    if (samples.size() < max_samples) {
        samples.push_back(d);
    }
}

bool Bot::Every::due(Instant now) {
    if (!next || now < *next) {
        return false;
    }
    *next += period;
    // After a stall, carry on from now rather than sending a burst to catch up.
    if (*next <= now) {
        *next = now + period;
    }
    return true;
}

Bot::Bot(BotPlan plan, std::uint32_t token)
    : plan_(std::move(plan)), token_(token != 0 ? token : 1) {
    take_.period = take_over_every;
}

void Bot::start(Instant now) {
    if (phase_ != Phase::Idle) {
        return;
    }
    phase_ = Phase::Joining;
    started_ = now;
    hello_.period = plan_.hello_every > Duration{} ? plan_.hello_every : seconds(1);
    hello_.begin(now);
}

double Bot::seconds_since_start(Instant now) const {
    if (!started_ || now < *started_) {
        return 0;
    }
    return std::chrono::duration<double>(now - *started_).count();
}

std::vector<Bytes> Bot::poll(Instant now) {
    std::vector<Bytes> out;
    if (phase_ == Phase::Joining) {
        if (!hello_.due(now)) {
            return out;
        }
        if (hellos_ >= plan_.hello_tries) {
            finish(End::NoAnswer, "no Welcome after " + std::to_string(hellos_) + " tries");
            return out;
        }
        ++hellos_;
        ++stats_.hellos_sent;
        if (!stats_.first_hello_at) {
            stats_.first_hello_at = now;
        }
        stats_.last_hello_at = now;
        out.push_back(
            Packet(Hello{token_, plan_.name, Hello::flag_player_updates | Hello::flag_life_events})
                .encode());
        return out;
    }
    if (phase_ != Phase::Playing) {
        return out;
    }
    if (last_heard_ && now - *last_heard_ > plan_.silence_limit) {
        finish(
            End::Silent,
            "no word from the server for " +
                std::to_string(std::chrono::duration_cast<seconds>(plan_.silence_limit).count()) +
                " s");
        return out;
    }
    if (state_.due(now)) {
        out.push_back(state_datagram(now));
        if (plan_.drive) {
            out.push_back(car_datagram(now));
        }
        if (stats_.took) {
            // The taken car stays parked where it was taken, but it is ours now: keep it alive.
            VehicleUpdate u;
            u.session = session_;
            u.seq = ++taken_seq_;
            u.vehicle = *stats_.took;
            u.handle = taken_car_handle;
            u.state = taken_state_;
            out.push_back(Packet(std::move(u)).encode());
            ++stats_.vehicle_updates_sent;
        }
    }
    if (sent_state_ && event_.due(now)) {
        const Path::Point p = plan_.path.at(seconds_since_start(now));
        LifeEvent e;
        e.detail = event_count_;
        e.event_type = static_cast<std::uint8_t>(1 + event_count_ % 3);
        e.ident = 0xE000000000000000ull | (std::uint64_t{token_} << 16) | event_count_;
        e.pos = Vec3{p.pos.x + 3, p.pos.y, p.pos.z};
        ++event_count_;
        out.push_back(Packet(LifeEvents{session_, 0, {e}}).encode());
        ++stats_.events_sent;
    }
    traffic_datagrams(now, out);
    follower_datagrams(now, out);
    return out;
}

Bytes Bot::state_datagram(Instant now) {
    const Path::Point p = plan_.path.at(seconds_since_start(now));
    PlayerState s;
    s.pos = p.pos;
    s.vel = p.vel;
    s.heading = p.heading;
    s.ident = 0x5000000000000000ull | token_;
    if (plan_.drive && stats_.car) {
        s.flags = PlayerState::flag_in_vehicle;
        s.vehicle = *stats_.car;
        s.seat = 0;
    } else if (plan_.ride && stats_.ride_car && ride_pos_) {
        s.flags = PlayerState::flag_in_vehicle;
        s.vehicle = *stats_.ride_car;
        s.seat = 1;
        s.pos = *ride_pos_;
        s.vel = {};
    }
    State m;
    m.session = session_;
    m.seq = ++seq_;
    m.hour = 12;
    m.minute = 0;
    m.weather = 1;
    m.state = s;
    // A persistent appearance record, then the traffic capabilities.
    m.ext = {1,
             4,
             static_cast<std::uint8_t>(token_),
             static_cast<std::uint8_t>(token_ >> 8),
             static_cast<std::uint8_t>(token_ >> 16),
             static_cast<std::uint8_t>(token_ >> 24)};
    const Bytes caps = traffic::Caps{plan_.traffic.share, true, true}.record();
    m.ext.insert(m.ext.end(), caps.begin(), caps.end());
    const std::size_t slot = seq_ % sent_.size();
    sent_[slot] = {seq_, now};
    sent_valid_[slot] = true;
    sent_state_ = true;
    ++stats_.states_sent;
    return Packet(std::move(m)).encode();
}

Bytes Bot::car_datagram(Instant now) {
    const Path::Point p = plan_.path.at(seconds_since_start(now));
    VehicleUpdate u;
    u.session = session_;
    u.seq = ++car_seq_;
    u.vehicle = stats_.car.value_or(0);
    u.handle = own_car_handle;
    u.state.ident = 0xCA00000000000000ull | token_;
    u.state.pos = p.pos;
    u.state.rot = yaw(p.heading);
    u.state.vel = p.vel;
    u.ext = {5, 2, 0x11, 0x22};
    ++stats_.vehicle_updates_sent;
    return Packet(std::move(u)).encode();
}

std::vector<TrafficCar> Bot::owned_cars(Instant now) const {
    std::vector<TrafficCar> cars;
    const double t = seconds_since_start(now);
    for (std::uint16_t j = 1; j <= plan_.traffic.cars; ++j) {
        if (given_up_.contains(j)) {
            continue;
        }
        Path lane{plan_.path.center, 25.0f + 3.0f * static_cast<float>(j % 8), 10.0f,
                  0.7f * static_cast<float>(j)};
        const Path::Point p = lane.at(t);
        TrafficCar c;
        c.id = j;
        c.ident = ident_of('c', j, token_);
        c.pos = p.pos;
        c.rot = yaw(p.heading);
        c.vel = p.vel;
        c.kind = 1;
        cars.push_back(c);
    }
    return cars;
}

std::vector<TrafficPed> Bot::owned_peds(Instant now) const {
    std::vector<TrafficPed> peds;
    const double t = seconds_since_start(now);
    for (std::uint16_t j = 1; j <= plan_.traffic.peds; ++j) {
        const auto local = static_cast<std::uint16_t>(first_ped_local + j);
        Path walk{plan_.path.center, 8.0f + static_cast<float>(j), 1.4f,
                  0.9f * static_cast<float>(j)};
        const Path::Point p = walk.at(t);
        TrafficPed ped;
        ped.id = local;
        ped.ident = ident_of('p', local, token_);
        ped.pos = p.pos;
        ped.heading = p.heading;
        ped.vel = Vec2{p.vel.x, p.vel.y};
        peds.push_back(ped);
    }
    return peds;
}

void Bot::traffic_datagrams(Instant now, std::vector<Bytes>& out) {
    if (stats_.role != Role::Owner) {
        return;
    }
    if (plan_.traffic.cars == 0 && plan_.traffic.peds == 0) {
        return;
    }
    if (set_.due(now)) {
        const std::vector<TrafficCar> cars = owned_cars(now);
        const std::optional<std::vector<TrafficPed>> peds = owned_peds(now);
        const std::uint16_t set_id = ++set_counter_;
        const std::vector<TrafficLists> parts =
            traffic::split_set(cars, peds, traffic::report_head);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            TrafficReport r;
            r.session = session_;
            r.set_id = set_id;
            r.mode = TrafficMode::Part;
            r.part = static_cast<std::uint8_t>(i);
            r.parts = static_cast<std::uint8_t>(parts.size());
            r.cars = parts[i].cars;
            r.peds = parts[i].peds;
            out.push_back(Packet(std::move(r)).encode());
            ++stats_.report_datagrams_sent;
        }
        ++stats_.sets_sent;
        // An update right behind a whole set would say nothing new.
        if (update_.next) {
            update_.next = now + update_.period;
        }
        return;
    }
    if (update_.due(now)) {
        const std::vector<TrafficCar> cars = owned_cars(now);
        if (cars.empty()) {
            return;
        }
        const std::vector<TrafficLists> parts =
            traffic::split_set(cars, std::nullopt, traffic::report_head);
        TrafficReport r;
        r.session = session_;
        r.set_id = ++set_counter_;
        r.mode = TrafficMode::Update;
        r.cars = parts.front().cars;
        out.push_back(Packet(std::move(r)).encode());
        ++stats_.report_datagrams_sent;
        ++stats_.updates_sent;
    }
}

void Bot::follower_datagrams(Instant now, std::vector<Bytes>& out) {
    if (stats_.role != Role::Follower) {
        return;
    }
    const auto first_car =
        std::find_if(shown_.begin(), shown_.end(), [](const auto& kv) { return kv.second.is_car; });
    if (hit_.due(now) && first_car != shown_.end()) {
        TrafficHit hit;
        hit.target = first_car->first;
        hit.value = 25;
        hit.detail = {1, 0, 0, 0, 0};
        hit.is_car = true;
        out.push_back(Packet(TrafficHits{session_, {hit}}).encode());
        ++stats_.hits_sent;
    }
    if (!plan_.traffic.take_over || stats_.took || !first_set_at_) {
        return;
    }
    if (now - *first_set_at_ < seconds(1)) {
        return;
    }
    if (!take_.next) {
        take_.begin(now);
    }
    if (!take_.due(now) || take_tries_ >= take_over_tries) {
        return;
    }
    if (!stats_.take_over_target) {
        // The last car shown, so that the hits (which go to the first) stay on their car.
        const auto last_car = std::find_if(shown_.rbegin(), shown_.rend(),
                                           [](const auto& kv) { return kv.second.is_car; });
        if (last_car == shown_.rend()) {
            return;
        }
        stats_.take_over_target = last_car->first;
    }
    const auto it = shown_.find(*stats_.take_over_target);
    if (it == shown_.end()) {
        return;
    }
    ++take_tries_;
    VehicleUpdate u;
    u.session = session_;
    u.seq = ++taken_seq_;
    u.vehicle = 0;
    u.handle = taken_car_handle;
    u.state.ident = u64_of(it->second.car.ident);
    u.state.pos = it->second.car.pos;
    u.state.rot = it->second.car.rot;
    u.state.vel = it->second.car.vel;
    taken_state_ = u.state;
    taken_state_.vel = {};
    u.ext = traffic::TakeOver{true, it->first}.record();
    out.push_back(Packet(std::move(u)).encode());
    ++stats_.vehicle_updates_sent;
}

Bot::Heard Bot::on_datagram(ByteView datagram, Instant now) {
    Heard heard;
    DecodeResult r = Packet::decode(datagram);
    if (!r) {
        ++stats_.undecodable;
        return heard;
    }
    Packet p = std::move(r).packet();
    if (phase_ == Phase::Playing) {
        last_heard_ = now;
    }
    if (const auto* w = p.get<Welcome>()) {
        if (phase_ == Phase::Joining && w->token == token_) {
            on_welcome(*w, now);
        }
    } else if (const auto* b = p.get<Bye>()) {
        stats_.byes.push_back(b->reason);
        if (phase_ == Phase::Joining || phase_ == Phase::Playing) {
            finish(End::Bye, bye_text(b->reason));
        }
    } else if (phase_ != Phase::Playing) {
        // Nothing else means anything before the Welcome or after the end.
    } else if (const auto* s = p.get<Snapshot>()) {
        on_snapshot(*s, now);
    } else if (const auto* u = p.get<PlayerUpdate>()) {
        ++stats_.player_updates;
        ++stats_.updates_from[u->player];
    } else if (const auto* v = p.get<VehicleId>()) {
        if (v->handle == own_car_handle) {
            stats_.car = v->vehicle;
        }
        if (v->handle == taken_car_handle && stats_.take_over_target) {
            stats_.took = v->vehicle;
        }
    } else if (const auto* e = p.get<LifeEvents>()) {
        stats_.events_received += e->events.size();
    } else if (const auto* role = p.get<TrafficRole>()) {
        const bool was_owner = stats_.role == Role::Owner;
        const bool was_follower = stats_.role == Role::Follower;
        const std::uint16_t old_owner = stats_.traffic_owner;
        on_role(*role);
        if (stats_.role == Role::Owner && !was_owner) {
            set_.period = plan_.traffic.set_every;
            set_.begin(now);
            update_.period = plan_.traffic.update_every;
            update_.begin(now, update_.period);
        }
        if (stats_.role == Role::Follower && (!was_follower || old_owner != stats_.traffic_owner)) {
            hit_.period = plan_.traffic.hit_every;
            hit_.begin(now, hit_.period);
        }
    } else if (const auto* set = p.get<TrafficSet>()) {
        on_traffic_set(set->msg, now);
    } else if (const auto* hits = p.get<TrafficHits>()) {
        on_hits(*hits);
    }
    heard.packet = std::move(p);
    return heard;
}

void Bot::on_welcome(const Welcome& w, Instant now) {
    session_ = w.session;
    id_ = w.player;
    stats_.welcome = w;
    stats_.welcomed_at = now;
    phase_ = Phase::Playing;
    last_heard_ = now;
    hello_.next.reset();
    rate_ =
        plan_.rate ? *plan_.rate : (w.player_rate != 0 ? unsigned{w.player_rate} : default_rate);
    rate_ = std::clamp(rate_, 1u, max_rate);
    state_.period =
        std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(1000000000 / rate_));
    state_.begin(now);
    event_.period = plan_.event_every;
    event_.begin(now, plan_.event_every);
}

void Bot::on_snapshot(const Snapshot& part, Instant now) {
    ++stats_.snapshot_datagrams;
    if (part.parts == 0 || part.part >= part.parts) {
        return;
    }
    if (!assembly_ || assembly_->tick != part.tick) {
        // A new tick; an unfinished older one is given up.
        if (stats_.last_snapshot_at) {
            stats_.snapshot_gaps.add(now - *stats_.last_snapshot_at);
        }
        stats_.last_snapshot_at = now;
        if (!stats_.first_snapshot_at) {
            stats_.first_snapshot_at = now;
        }
        assembly_ = Assembly{part.tick, std::vector<std::optional<Snapshot>>(part.parts), false};
    }
    Assembly& a = *assembly_;
    if (a.done || a.parts.size() != part.parts || a.parts[part.part]) {
        return;
    }
    a.parts[part.part] = part;
    if (std::any_of(a.parts.begin(), a.parts.end(), [](const auto& p) { return !p; })) {
        return;
    }
    Snapshot whole = std::move(*a.parts.front());
    for (std::size_t i = 1; i < a.parts.size(); ++i) {
        Snapshot& piece = *a.parts[i];
        whole.players.insert(whole.players.end(), piece.players.begin(), piece.players.end());
        whole.vehicles.insert(whole.vehicles.end(), piece.vehicles.begin(), piece.vehicles.end());
    }
    a.parts.clear();
    a.done = true;
    ++stats_.snapshots;
    on_whole_snapshot(whole);
}

void Bot::on_whole_snapshot(const Snapshot& s) {
    for (const PlayerEntry& e : s.players) {
        if (e.id == id_) {
            continue;
        }
        ++stats_.seen_in_snapshots[e.id];
        if (stats_.car && e.state.in_vehicle() && e.state.vehicle == *stats_.car) {
            stats_.riders_seen.insert(e.id);
        }
    }
    for (const VehicleEntry& v : s.vehicles) {
        stats_.cars_seen.insert(v.id);
        if (plan_.ride && ride_driver_ != 0 && v.controller == ride_driver_) {
            stats_.ride_car = v.id;
            ride_pos_ = v.state.pos;
        }
    }
}

void Bot::on_role(const TrafficRole& r) {
    ++stats_.role_records;
    if (r.role != stats_.role || r.owner != stats_.traffic_owner) {
        ++stats_.role_changes;
    }
    if (r.owner != stats_.traffic_owner || r.role != Role::Follower) {
        // Another owner's traffic is another world: start showing from scratch.
        sets_ = SetAssembler{};
        shown_.clear();
        first_set_at_.reset();
    }
    stats_.role = r.role;
    stats_.traffic_owner = r.owner;
    stats_.members = r.members;
    if (r.role == Role::Owner) {
        // A car a player took is theirs now; this trainer stops simulating it for good.
        for (const TakenPair& t : r.taken) {
            if (given_up_.insert(t.local).second) {
                stats_.taken_from_us.push_back(t);
            }
        }
    } else {
        set_.next.reset();
        update_.next.reset();
    }
    if (r.role != Role::Follower) {
        hit_.next.reset();
    }
}

void Bot::on_traffic_set(const TrafficMsg& m, Instant now) {
    if (stats_.role != Role::Follower || m.owner != stats_.traffic_owner) {
        return;
    }
    std::optional<TrafficLists> whole;
    switch (m.mode) {
        case TrafficMode::Part:
            whole = sets_.add(m.set_id, m.part, m.parts, m.cars, m.peds);
            break;
        case TrafficMode::Whole:
            whole = TrafficLists{m.cars, m.peds};
            break;
        case TrafficMode::Update:
            for (const TrafficCar& c : m.cars) {
                show(c);
            }
            ++stats_.traffic_updates;
            return;
    }
    if (!whole) {
        return;
    }
    std::erase_if(shown_, [](const auto& kv) { return kv.second.is_car; });
    for (const TrafficCar& c : whole->cars) {
        show(c);
    }
    if (whole->peds) {
        std::erase_if(shown_, [](const auto& kv) { return !kv.second.is_car; });
        for (const TrafficPed& p : *whole->peds) {
            show(p);
        }
    }
    ++stats_.traffic_sets;
    if (!first_set_at_) {
        first_set_at_ = now;
    }
}

void Bot::show(const TrafficCar& car) {
    note_traffic_id(car.id, true, car.ident);
    shown_[car.id] = ShownEnt{true, car.ident, car, car.pos};
}

void Bot::show(const TrafficPed& ped) {
    note_traffic_id(ped.id, false, ped.ident);
    shown_[ped.id] = ShownEnt{false, ped.ident, TrafficCar{}, ped.pos};
}

void Bot::note_traffic_id(std::uint16_t sid, bool is_car,
                          const std::array<std::uint8_t, 8>& ident) {
    stats_.traffic_ids_seen.insert(sid);
    const std::pair<bool, std::array<std::uint8_t, 8>> key{is_car, ident};
    const auto [by_ident, fresh_ident] = ident_sid_.try_emplace(key, sid);
    if (!fresh_ident && by_ident->second != sid) {
        ++stats_.traffic_id_changes;
        by_ident->second = sid;
    }
    const auto [by_sid, fresh_sid] = sid_ident_.try_emplace(sid, key);
    if (!fresh_sid && by_sid->second != key) {
        ++stats_.traffic_id_changes;
        by_sid->second = key;
    }
}

void Bot::on_hits(const TrafficHits& h) {
    for (const TrafficHit& hit : h.hits) {
        const bool ours = hit.is_car ? (hit.target >= 1 && hit.target <= plan_.traffic.cars &&
                                        !given_up_.contains(hit.target))
                                     : (hit.target > first_ped_local &&
                                        hit.target <= first_ped_local + plan_.traffic.peds);
        if (ours) {
            ++stats_.hits_received;
        } else {
            ++stats_.hits_unknown;
        }
    }
}

std::optional<Bytes> Bot::leave(Instant) {
    if (phase_ == Phase::Joining) {
        finish(End::Left, "left before a Welcome");
    }
    if (phase_ != Phase::Playing) {
        return std::nullopt;
    }
    finish(End::Left, "left");
    return Packet(Leave{session_}).encode();
}

void Bot::link_lost(std::string reason) {
    if (phase_ == Phase::Joining || phase_ == Phase::Playing) {
        finish(End::LinkLost, std::move(reason));
    }
}

void Bot::finish(End end, std::string reason) {
    phase_ = Phase::Ended;
    end_ = end;
    end_reason_ = std::move(reason);
    for (Every* e : {&hello_, &state_, &event_, &set_, &update_, &hit_, &take_}) {
        e->next.reset();
    }
}

std::optional<Instant> Bot::next_due() const {
    std::optional<Instant> due;
    auto consider = [&](const std::optional<Instant>& t) {
        if (t && (!due || *t < *due)) {
            due = t;
        }
    };
    for (const Every* e : {&hello_, &state_, &event_, &set_, &update_, &hit_, &take_}) {
        consider(e->next);
    }
    if (phase_ == Phase::Playing && last_heard_) {
        consider(*last_heard_ + plan_.silence_limit);
    }
    return due;
}

std::optional<Instant> Bot::state_sent_at(std::uint16_t seq) const {
    const std::size_t slot = seq % sent_.size();
    if (!sent_valid_[slot] || sent_[slot].first != seq) {
        return std::nullopt;
    }
    return sent_[slot].second;
}

std::string bye_text(ByeReason reason) {
    switch (reason) {
        case ByeReason::Stopping:
            return "the server is stopping";
        case ByeReason::Kicked:
            return "kicked by the operator";
        case ByeReason::Full:
            return "the server is full";
        case ByeReason::Banned:
            return "this address is banned";
        case ByeReason::Version:
            return "the server runs another protocol version";
        case ByeReason::TimedOut:
            return "timed out";
        case ByeReason::Unknown:
            break;
    }
    return "no reason given";
}

}  // namespace halvard::sim
