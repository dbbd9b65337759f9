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
// The driver who just got out may get back in before anyone else takes the wheel.
constexpr auto driver_seat_hold = seconds(1);
// Divided by the player rate: the least time between two PlayerUpdates of one player.
constexpr auto player_update_spacing = milliseconds(500);

void refuse_seat(PlayerState& state) {
    state.flags = static_cast<std::uint16_t>(state.flags & ~PlayerState::flag_in_vehicle);
    state.vehicle = 0;
    state.seat = 0;
}

bool claims_seat(const Player& player, std::uint16_t vehicle, std::uint8_t seat) {
    return player.state && player.state->in_vehicle() && player.state->vehicle == vehicle &&
           player.state->seat == seat;
}

// The car a state says its player drives; 0 on foot or in another seat.
std::uint16_t driven_car(const PlayerState& state) {
    return (state.in_vehicle() && state.vehicle != 0 && state.seat == 0) ? state.vehicle : 0;
}

void announce_vehicle_id(Batch& out, const Player& owner, std::uint16_t handle, std::uint16_t id) {
    out.emplace_back(owner.addr, Packet(VehicleId{handle, id}).encode());
}

// True when nobody but `owner` simulates or drives the car.
bool only_owner_uses(const Vehicle& car, std::uint16_t owner) {
    return (car.controller == owner || car.controller == 0) &&
           (car.driver == owner || car.driver == 0);
}

// The car an update by handle goes to, when the handle is known and its car still the same
// model: the trainer missed our VehicleId, so it is said again. A handle that now stands for
// another model lets go of its old car, which goes unless someone else drives or simulates it
// (then it only loses its owner). 0 when the handle stands for no car now.
std::uint16_t recover_handle(std::vector<Vehicle>& vehicles, Player& owner,
                             const VehicleUpdate& msg, Batch& out) {
    const auto handle = owner.vehicle_handles.find(msg.handle);
    if (handle == owner.vehicle_handles.end()) {
        return 0;
    }
    const std::uint16_t known = handle->second;
    const auto car = std::find_if(vehicles.begin(), vehicles.end(), [&](const Vehicle& each) {
        return each.id == known && each.owner == owner.id;
    });
    if (car != vehicles.end() && car->state.ident == msg.state.ident) {
        announce_vehicle_id(out, owner, msg.handle, known);
        return known;
    }
    if (car != vehicles.end()) {
        if (only_owner_uses(*car, owner.id)) {
            vehicles.erase(car);
        } else {
            car->owner = 0;
        }
    }
    owner.vehicle_handles.erase(handle);
    return 0;
}

// Whether a player may register one more car: at most `max_owned_vehicles` each, and past
// `max_vehicles` in all only by pushing out the oldest car that nobody owns or drives.
bool make_room_for_car(std::vector<Vehicle>& vehicles, std::uint16_t owner) {
    const auto owned = std::count_if(vehicles.begin(), vehicles.end(),
                                     [&](const Vehicle& car) { return car.owner == owner; });
    if (static_cast<std::size_t>(owned) >= max_owned_vehicles) {
        return false;
    }
    if (vehicles.size() < max_vehicles) {
        return true;
    }
    const auto left = std::find_if(vehicles.begin(), vehicles.end(), [](const Vehicle& car) {
        return car.owner == 0 && car.driver == 0;
    });
    if (left == vehicles.end()) {
        return false;
    }
    vehicles.erase(left);
    return true;
}

// Only the car's controller moves it, with the same model, in sequence order.
void apply_vehicle_update(Vehicle& car, std::uint16_t sender, const VehicleUpdate& msg) {
    if (car.controller != sender || car.state.ident != msg.state.ident ||
        !seq_newer(msg.seq, car.last_seq)) {
        return;
    }
    car.last_seq = msg.seq;
    car.state = msg.state;
    ext::merge(car.ext, ext::without(ext::fit(msg.ext, kept_ext), ext::take_over));
}

// Which events of one datagram (at most 16) are passed on.
using EventMask = std::array<bool, LifeEvents::max_events>;

// The events within the budget that happened near the sender, who has a state; the others
// count as dropped.
EventMask accept_events(Player& sender, const LifeEvents& msg, std::uint64_t second) {
    EventMask accepted{};
    for (std::size_t k = 0; k < msg.events.size() && k < accepted.size(); ++k) {
        const bool allowed = sender.event_budget.take(second, event_limit);
        if (allowed && distance_sq(msg.events[k].pos, sender.state->pos) <= event_range_sq) {
            accepted[k] = true;
        } else {
            ++sender.events_dropped;
        }
    }
    return accepted;
}

}  // namespace

bool Server::seat_free(const Player& sender, const PlayerState& state, Instant now) const {
    const auto found = std::find_if(vehicles.begin(), vehicles.end(),
                                    [&](const Vehicle& car) { return car.id == state.vehicle; });
    if (found == vehicles.end() || state.seat > max_seat) {
        return false;
    }
    const Vehicle& car = *found;
    const auto taken_by_other = [&] {
        return std::any_of(players.begin(), players.end(), [&](const Player& other) {
            return other.id != sender.id && claims_seat(other, state.vehicle, state.seat);
        });
    };
    if (state.seat != 0) {
        return !taken_by_other();
    }

    if (car.driver == sender.id) {
        return true;
    }
    if (car.driver != 0 && player_by_id(car.driver) != nullptr) {
        return false;
    }
    if (car.driver == 0 && car.left_at && car.last_driver != sender.id &&
        elapsed(*car.left_at, now) < driver_seat_hold && player_by_id(car.last_driver) != nullptr) {
        return false;
    }
    return !taken_by_other();
}

Batch Server::on_state(std::size_t player, const State& msg, Instant now) {
    Player& sender = players[player];
    if (!sender.state_budget.take(second_of(now), state_limit)) {
        return {};
    }
    if (!seq_newer(msg.seq, sender.last_seq)) {
        return {};
    }

    PlayerState stored = msg.state;
    if (stored.in_vehicle() && stored.vehicle != 0 && !seat_free(sender, stored, now)) {
        refuse_seat(stored);
    }
    sender.state = stored;
    sender.last_seq = msg.seq;
    sender.world_report = World{msg.weather, msg.hour, msg.minute};

    sender.traffic.note_caps(msg.ext);
    const Bytes fresh_ext = ext::without(ext::fit(msg.ext, kept_ext), ext::traffic_caps);
    ext::merge(sender.ext, fresh_ext);

    follow_driver(sender, stored, now);
    return relay_state(sender, msg, fresh_ext, now);
}

// The car a player drives follows them: the car they got out of keeps their seat for a moment,
// the car they got into takes them as its driver and controller.
void Server::follow_driver(Player& sender, const PlayerState& state, Instant now) {
    const std::uint16_t driving = driven_car(state);
    if (sender.driving != 0 && sender.driving != driving) {
        if (Vehicle* old = vehicle_by_id(sender.driving); old && old->driver == sender.id) {
            old->driver = 0;
            old->last_driver = sender.id;
            old->left_at = now;
        }
    }
    if (driving != 0) {
        if (Vehicle* car = vehicle_by_id(driving)) {
            car->driver = sender.id;
            if (car->controller != sender.id) {
                car->controller = sender.id;
                car->last_seq.reset();
            }
        }
    }
    sender.driving = driving;
}

// The accepted state at once to the players near the sender that take PlayerUpdates, at most
// `player_rate` times a second.
Batch Server::relay_state(Player& sender, const State& msg, const Bytes& fresh_ext, Instant now) {
    if (!settings.player_updates) {
        return {};
    }
    const auto interval = player_update_spacing / player_rate();
    if (sender.last_relay &&
        (now < *sender.last_relay || elapsed(*sender.last_relay, now) < interval)) {
        return {};
    }

    const float radius_sq = stream_radius_sq();
    Batch out;
    Bytes datagram;
    for (const Player& other : players) {
        if (other.id == sender.id || !other.instant_updates || !other.state) {
            continue;
        }
        if (distance_sq(other.state->pos, sender.state->pos) > radius_sq) {
            continue;
        }
        if (datagram.empty()) {
            PlayerUpdate update;
            update.clock_ms = clock_ms(now);
            update.player = sender.id;
            update.seq = msg.seq;
            update.state = *sender.state;
            update.ext = fresh_ext;
            datagram = Packet(std::move(update)).encode();
        }
        out.emplace_back(other.addr, datagram);
    }
    if (!out.empty()) {
        sender.last_relay = now;
    }
    return out;
}

// A car is named by its server id, or by the trainer's own handle until the trainer has heard
// the id (VehicleId). A handle the server does not know registers a new car.
Batch Server::on_vehicle(std::size_t player, const VehicleUpdate& msg, Instant now) {
    Player& sender = players[player];
    if (!sender.vehicle_budget.take(second_of(now), vehicle_limit)) {
        return {};
    }
    if (msg.vehicle == 0 && msg.handle == 0) {
        return {};
    }

    Batch out;
    std::uint16_t target = msg.vehicle;
    if (target == 0) {
        target = recover_handle(vehicles, sender, msg, out);
    }
    if (target == 0) {
        target = register_car(sender, msg, now, out);
        if (target == 0) {
            return out;
        }
    }
    if (Vehicle* car = vehicle_by_id(target)) {
        apply_vehicle_update(*car, sender.id, msg);
    }
    return out;
}

// A new car of `owner`'s, under the id of the traffic car it takes over or a fresh one, and
// its id told to the trainer; 0 when the tables have no room for it.
std::uint16_t Server::register_car(Player& owner, const VehicleUpdate& msg, Instant now,
                                   Batch& out) {
    if (!make_room_for_car(vehicles, owner.id)) {
        return 0;
    }
    std::uint16_t id = take_over_traffic_car(owner, msg, now);
    if (id == 0) {
        id = new_vehicle_id();
    }
    Vehicle car;
    car.id = id;
    car.owner = owner.id;
    car.controller = owner.id;
    car.owner_handle = msg.handle;
    car.state = msg.state;
    car.last_near = now;
    vehicles.push_back(std::move(car));
    owner.vehicle_handles[msg.handle] = id;
    announce_vehicle_id(out, owner, msg.handle, id);
    return id;
}

// The server id of the traffic car that the take-over record in `msg` names, taken out of the
// traffic registry; 0 when there is no such record or no such car free to take.
std::uint16_t Server::take_over_traffic_car(const Player& owner, const VehicleUpdate& msg,
                                            Instant now) {
    const auto take = traffic::read_take_over(msg.ext);
    if (!take) {
        return 0;
    }
    const auto taken =
        traffic.take_car(owner.id, owner.traffic.group_owner, take->by_server_id, take->id, now);
    if (!taken || vehicle_by_id(*taken) != nullptr) {
        return 0;
    }
    log_lines.push_back(owner.name + " took traffic car " + std::to_string(*taken) + ".");
    return *taken;
}

Batch Server::on_life_events(std::size_t player, const LifeEvents& msg, Instant now) {
    Player& sender = players[player];
    const auto count = static_cast<std::uint32_t>(msg.events.size());
    if (!settings.life_events) {
        sender.events_dropped += count;
        return {};
    }
    const std::uint64_t second = second_of(now);
    if (!sender.state) {
        sender.event_budget.take(second, event_limit, count);
        sender.events_dropped += count;
        return {};
    }

    const EventMask accepted = accept_events(sender, msg, second);
    if (std::none_of(accepted.begin(), accepted.end(), [](bool kept) { return kept; })) {
        return {};
    }

    Batch out;
    for (const Player& other : players) {
        if (other.id == sender.id || !other.receives_events || !other.state) {
            continue;
        }
        LifeEvents relay;
        relay.player = sender.id;
        for (std::size_t k = 0; k < msg.events.size() && k < accepted.size(); ++k) {
            if (accepted[k] && distance_sq(msg.events[k].pos, other.state->pos) <= event_range_sq) {
                relay.events.push_back(msg.events[k]);
            }
        }
        if (relay.events.empty()) {
            continue;
        }
        sender.events_passed += relay.events.size();
        out.emplace_back(other.addr, Packet(std::move(relay)).encode());
    }
    return out;
}

std::uint16_t empty_car_controller(std::uint16_t current, const Vec3& car,
                                   std::span<const PlayerPos> players) {
    if (players.empty()) {
        return 0;
    }
    std::uint16_t nearest = 0;
    float nearest_distance = 0;
    std::optional<float> current_distance;
    for (const PlayerPos& candidate : players) {
        const float distance = std::sqrt(distance_sq(candidate.pos, car));
        if (candidate.id == current && !current_distance) {
            current_distance = distance;
        }
        if (distance <= pickup_range && (nearest == 0 || distance < nearest_distance)) {
            nearest = candidate.id;
            nearest_distance = distance;
        }
    }
    if (current == 0 || !current_distance) {
        return nearest;
    }
    const float distance = *current_distance;
    if (distance <= pickup_range) {
        return current;
    }
    if (distance > release_range) {
        return nearest;
    }
    if (nearest == 0 || nearest == current || distance < nearest_distance + handover_margin) {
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
    for (std::size_t index = 0; index < vehicles.size(); ++index) {
        Vehicle& car = vehicles[index];
        if (car.driver != 0 && !is_player(car.driver)) {
            car.driver = 0;
        }
        for (const PlayerPos& player : near) {
            if (distance_sq(player.pos, car.state.pos) <= radius_sq) {
                car.last_near = now;
                break;
            }
        }
        if (elapsed(car.last_near, now) > vehicle_abandoned_after) {
            continue;
        }
        if (car.driver != 0) {
            if (car.controller != car.driver) {
                car.controller = car.driver;
                car.last_seq.reset();
            }
        } else {
            const std::uint16_t controller =
                empty_car_controller(car.controller, car.state.pos, near);
            if (controller != car.controller) {
                car.controller = controller;
                car.last_seq.reset();
            }
        }
        if (kept != index) {
            vehicles[kept] = std::move(car);
        }
        ++kept;
    }
    vehicles.resize(kept);
}

}  // namespace halvard
