// What joined trainers report: their own player (State), the cars they simulate
// (VehicleUpdate) and the kills and wrecks they saw (LifeEvents). Keeps the vehicle table's
// three roles (owner, controller, driver) consistent and passes fresh states and events on at
// once to the players near them.
#include <algorithm>
#include <array>
#include <cmath>

#include <halvard/proto/ext.hpp>
#include <halvard/proto/traffic.hpp>

#include "session/server.hpp"

namespace halvard {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr float event_range_sq = 300.0f * 300.0f;
constexpr float pickup_range = 150.0f;
constexpr float release_range = 250.0f;
constexpr float handover_margin = 50.0f;
constexpr auto abandoned_after = seconds(60);

void refuse_seat(PlayerState& s) {
    s.flags = static_cast<std::uint16_t>(s.flags & ~PlayerState::flag_in_vehicle);
    s.vehicle = 0;
    s.seat = 0;
}

bool claims_seat(const Player& q, std::uint16_t vehicle, std::uint8_t seat) {
    return q.state && q.state->in_vehicle() && q.state->vehicle == vehicle && q.state->seat == seat;
}

}  // namespace

bool Server::seat_free(std::size_t index, const PlayerState& s, Instant now) const {
    const Player& p = players[index];
    const auto vit = std::find_if(vehicles.begin(), vehicles.end(),
                                  [&](const Vehicle& v) { return v.id == s.vehicle; });
    if (vit == vehicles.end() || s.seat > max_seat) {
        return false;
    }
    const Vehicle& v = *vit;
    const auto taken_by_other = [&] {
        return std::any_of(players.begin(), players.end(), [&](const Player& q) {
            return q.id != p.id && claims_seat(q, s.vehicle, s.seat);
        });
    };
    if (s.seat != 0) {
        return !taken_by_other();
    }

    if (v.driver == p.id) {
        return true;
    }
    if (v.driver != 0 && player_by_id(v.driver) != nullptr) {
        return false;
    }
    // The driver who just got out may get back in before anyone else takes the wheel.
    if (v.driver == 0 && v.left_at && v.last_driver != p.id &&
        elapsed(*v.left_at, now) < seconds(1) && player_by_id(v.last_driver) != nullptr) {
        return false;
    }
    return !taken_by_other();
}

Batch Server::on_state(std::size_t index, const State& msg, Instant now) {
    Player& p = players[index];
    if (!p.state_budget.take(second_of(now), state_limit)) {
        return {};
    }
    if (!seq_newer(msg.seq, p.last_seq)) {
        return {};
    }

    PlayerState stored = msg.state;
    if (stored.in_vehicle() && stored.vehicle != 0 && !seat_free(index, stored, now)) {
        refuse_seat(stored);
    }
    p.state = stored;
    p.last_seq = msg.seq;
    p.world_report = World{msg.weather, msg.hour, msg.minute};

    p.traffic.note_caps(msg.ext);
    const Bytes fresh = ext::without(ext::fit(msg.ext, kept_ext), ext::traffic_caps);
    ext::merge(p.ext, fresh);

    const std::uint16_t driving =
        (stored.in_vehicle() && stored.vehicle != 0 && stored.seat == 0) ? stored.vehicle : 0;
    if (p.driving != 0 && p.driving != driving) {
        if (Vehicle* old = vehicle_by_id(p.driving); old && old->driver == p.id) {
            old->driver = 0;
            old->last_driver = p.id;
            old->left_at = now;
        }
    }
    if (driving != 0) {
        if (Vehicle* v = vehicle_by_id(driving)) {
            v->driver = p.id;
            if (v->controller != p.id) {
                v->controller = p.id;
                v->last_seq.reset();
            }
        }
    }
    p.driving = driving;

    if (!settings.player_updates) {
        return {};
    }
    const auto interval = milliseconds(500 / player_rate());
    if (p.last_relay && (now < *p.last_relay || elapsed(*p.last_relay, now) < interval)) {
        return {};
    }

    const float r = static_cast<float>(settings.stream_radius);
    const float r2 = r * r;
    Batch out;
    Bytes datagram;
    for (const Player& q : players) {
        if (q.id == p.id || !q.instant_updates || !q.state) {
            continue;
        }
        if (distance_sq(q.state->pos, p.state->pos) > r2) {
            continue;
        }
        if (datagram.empty()) {
            PlayerUpdate u;
            u.clock_ms = clock_ms(now);
            u.player = p.id;
            u.seq = msg.seq;
            u.state = stored;
            u.ext = fresh;
            datagram = Packet(std::move(u)).encode();
        }
        out.emplace_back(q.addr, datagram);
    }
    if (!out.empty()) {
        p.last_relay = now;
    }
    return out;
}

Batch Server::on_vehicle(std::size_t index, const VehicleUpdate& msg, Instant now) {
    Player& p = players[index];
    if (!p.vehicle_budget.take(second_of(now), vehicle_limit)) {
        return {};
    }

    Batch out;
    const auto announce = [&](std::uint16_t handle, std::uint16_t id) {
        out.emplace_back(p.addr, Packet(VehicleId{handle, id}).encode());
    };

    std::uint16_t target = msg.vehicle;
    if (target == 0) {
        if (msg.handle == 0) {
            return {};
        }
        if (const auto h = p.vehicle_handles.find(msg.handle); h != p.vehicle_handles.end()) {
            const std::uint16_t known = h->second;
            const auto vit = std::find_if(vehicles.begin(), vehicles.end(), [&](const Vehicle& v) {
                return v.id == known && v.owner == p.id;
            });
            if (vit != vehicles.end() && vit->state.ident == msg.state.ident) {
                // The trainer missed our VehicleId; say it again and treat this as an update.
                announce(msg.handle, known);
                target = known;
            } else {
                if (vit != vehicles.end()) {
                    // The handle now stands for another car. Drop the old one unless someone
                    // else is driving or simulating it; then it just loses its owner.
                    const bool ours_alone = (vit->controller == p.id || vit->controller == 0) &&
                                            (vit->driver == p.id || vit->driver == 0);
                    if (ours_alone) {
                        vehicles.erase(vit);
                    } else {
                        vit->owner = 0;
                    }
                }
                p.vehicle_handles.erase(h);
            }
        }
    }

    if (target == 0) {
        const auto owned = std::count_if(vehicles.begin(), vehicles.end(),
                                         [&](const Vehicle& v) { return v.owner == p.id; });
        if (static_cast<std::size_t>(owned) >= max_owned_vehicles) {
            return out;
        }
        if (vehicles.size() >= max_vehicles) {
            const auto left = std::find_if(vehicles.begin(), vehicles.end(), [](const Vehicle& c) {
                return c.owner == 0 && c.driver == 0;
            });
            if (left == vehicles.end()) {
                return out;
            }
            vehicles.erase(left);
        }

        std::uint16_t id = 0;
        if (const auto take = traffic::read_take_over(msg.ext)) {
            const auto sid =
                traffic.take_car(p.id, p.traffic.group_owner, take->by_server_id, take->id, now);
            if (sid && vehicle_by_id(*sid) == nullptr) {
                log_lines.push_back(p.name + " took traffic car " + std::to_string(*sid) + ".");
                id = *sid;
            }
        }
        if (id == 0) {
            id = new_vehicle_id();
        }

        Vehicle v;
        v.id = id;
        v.owner = p.id;
        v.controller = p.id;
        v.owner_handle = msg.handle;
        v.state = msg.state;
        v.last_near = now;
        vehicles.push_back(std::move(v));
        p.vehicle_handles[msg.handle] = id;
        announce(msg.handle, id);
        target = id;
    }

    Vehicle* v = vehicle_by_id(target);
    if (v == nullptr || v->controller != p.id || v->state.ident != msg.state.ident ||
        !seq_newer(msg.seq, v->last_seq)) {
        return out;
    }
    v->last_seq = msg.seq;
    v->state = msg.state;
    ext::merge(v->ext, ext::without(ext::fit(msg.ext, kept_ext), ext::take_over));
    return out;
}

Batch Server::on_life_events(std::size_t index, const LifeEvents& msg, Instant now) {
    Player& p = players[index];
    const auto n = static_cast<std::uint32_t>(msg.events.size());
    if (!settings.life_events) {
        p.events_dropped += n;
        return {};
    }
    const std::uint64_t s = second_of(now);
    if (!p.state) {
        p.event_budget.take(s, event_limit, n);
        p.events_dropped += n;
        return {};
    }

    // At most 16 events arrive in one datagram.
    std::array<bool, LifeEvents::max_events> accepted{};
    bool any = false;
    for (std::size_t k = 0; k < msg.events.size() && k < accepted.size(); ++k) {
        const bool allowed = p.event_budget.take(s, event_limit);
        if (allowed && distance_sq(msg.events[k].pos, p.state->pos) <= event_range_sq) {
            accepted[k] = true;
            any = true;
        } else {
            ++p.events_dropped;
        }
    }
    if (!any) {
        return {};
    }

    Batch out;
    for (const Player& q : players) {
        if (q.id == p.id || !q.receives_events || !q.state) {
            continue;
        }
        LifeEvents relay;
        relay.player = p.id;
        for (std::size_t k = 0; k < msg.events.size() && k < accepted.size(); ++k) {
            if (accepted[k] && distance_sq(msg.events[k].pos, q.state->pos) <= event_range_sq) {
                relay.events.push_back(msg.events[k]);
            }
        }
        if (relay.events.empty()) {
            continue;
        }
        p.events_passed += relay.events.size();
        out.emplace_back(q.addr, Packet(std::move(relay)).encode());
    }
    return out;
}

std::uint16_t empty_car_controller(std::uint16_t current, const Vec3& car,
                                   std::span<const PlayerPos> players) {
    if (players.empty()) {
        return 0;
    }
    std::uint16_t nearest = 0;
    float nearest_d = 0;
    std::optional<float> current_d;
    for (const PlayerPos& pp : players) {
        const float d = std::sqrt(distance_sq(pp.pos, car));
        if (pp.id == current && !current_d) {
            current_d = d;
        }
        if (d <= pickup_range && (nearest == 0 || d < nearest_d)) {
            nearest = pp.id;
            nearest_d = d;
        }
    }
    if (current == 0 || !current_d) {
        return nearest;
    }
    const float d = *current_d;
    if (d <= pickup_range) {
        return current;
    }
    if (d > release_range) {
        return nearest;
    }
    if (nearest == 0 || nearest == current || d < nearest_d + handover_margin) {
        return current;
    }
    return nearest;
}

void Server::assign_vehicles(std::span<const PlayerPos> near, std::span<const std::uint16_t> ids,
                             float radius_sq, Instant now) {
    const auto is_player = [&](std::uint16_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < vehicles.size(); ++i) {
        Vehicle& v = vehicles[i];
        if (v.driver != 0 && !is_player(v.driver)) {
            v.driver = 0;
        }
        for (const PlayerPos& pp : near) {
            if (distance_sq(pp.pos, v.state.pos) <= radius_sq) {
                v.last_near = now;
                break;
            }
        }
        if (elapsed(v.last_near, now) > abandoned_after) {
            continue;
        }
        if (v.driver != 0) {
            if (v.controller != v.driver) {
                v.controller = v.driver;
                v.last_seq.reset();
            }
        } else {
            const std::uint16_t c = empty_car_controller(v.controller, v.state.pos, near);
            if (c != v.controller) {
                v.controller = c;
                v.last_seq.reset();
            }
        }
        if (kept != i) {
            vehicles[kept] = std::move(v);
        }
        ++kept;
    }
    vehicles.resize(kept);
}

}  // namespace halvard
