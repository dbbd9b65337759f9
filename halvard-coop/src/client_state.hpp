// The state of one client of the client layer (client.cpp, client_view.cpp): what the trainer
// told it, what the server told it, and what goes out. Shared by the two files of the layer
// only; a trainer sees an opaque handle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "halvard/coop.h"

namespace halvard::coop::client {

constexpr std::size_t outbox_capacity = 2 + HALVARD_COOP_CLIENT_MAX_CARS + 2;

struct Car {
    bool used = false;
    std::uint16_t handle = 0;
    std::uint16_t vehicle = 0;
    std::uint16_t seq = 0;
    halvard_coop_vehicle_state state{};
    halvard_coop_ext ext{};  // sent once, with the next update
};

// A table of players or vehicles by id, with the marks of the tick being assembled.
template <class Entry, std::size_t N>
struct Table {
    bool used[N] = {};
    bool seen[N] = {};
    Entry entries[N] = {};

    Entry* find(std::uint16_t id) {
        for (std::size_t i = 0; i < N; ++i) {
            if (used[i] && entries[i].id == id) {
                return &entries[i];
            }
        }
        return nullptr;
    }
    const Entry* find(std::uint16_t id) const { return const_cast<Table*>(this)->find(id); }
    std::size_t index_of(const Entry* e) const { return static_cast<std::size_t>(e - entries); }
    Entry* add(std::uint16_t id) {
        for (std::size_t i = 0; i < N; ++i) {
            if (!used[i]) {
                used[i] = true;
                entries[i] = Entry{};
                entries[i].id = id;
                return &entries[i];
            }
        }
        return nullptr;
    }
    void clear_seen() { std::fill(seen, seen + N, false); }
};

struct Tick {
    bool active = false;
    bool done = false;
    std::uint32_t tick = 0;
    std::uint8_t parts = 0;
    std::uint8_t received = 0;
    bool have[HALVARD_COOP_MAX_PARTS] = {};
};


}  // namespace halvard::coop::client

struct halvard_coop_client {
    // Set at the start.
    halvard_coop_name name{};
    std::uint8_t flags = 0;
    std::uint32_t token = 0;
    std::uint32_t hello_every_ms = 0;
    std::uint32_t join_timeout_ms = 0;
    std::uint32_t silence_timeout_ms = 0;

    halvard_coop_client_status status = HALVARD_COOP_CLIENT_JOINING;
    bool leave_pending = false;
    std::uint64_t now = 0;
    std::uint64_t started = 0;
    std::uint64_t last_heard = 0;
    std::uint64_t next_hello = 0;
    // States go out at base + n * 1000 / rate, so that the rate holds where 1000 / rate is not
    // a whole number of milliseconds.
    std::uint64_t state_base = 0;
    std::uint64_t states_since_base = 0;
    std::uint8_t state_rate = 0;
    halvard_coop_welcome welcome{};

    // What the trainer tells us.
    std::uint16_t seq = 0;
    halvard_coop_player_state player{};
    halvard_coop_ext player_ext{};  // sent once, with the next State
    std::uint8_t hour = 12;
    std::uint8_t minute = 0;
    std::uint32_t weather = HALVARD_COOP_WEATHER_UNKNOWN;
    halvard::coop::client::Car cars[HALVARD_COOP_CLIENT_MAX_CARS];

    // What the server told us.
    halvard::coop::client::Table<halvard_coop_player_entry, HALVARD_COOP_CLIENT_MAX_PLAYERS> players;
    halvard::coop::client::Table<halvard_coop_vehicle_entry, HALVARD_COOP_CLIENT_MAX_VEHICLES> vehicles;
    halvard::coop::client::Tick tick;
    bool world_known = false;
    std::uint8_t has_world = 0;
    halvard_coop_world world{};
    bool has_role = false;
    halvard_coop_traffic_role role{};
    bool has_message = false;
    halvard_coop_message message{};

    // What goes out.
    halvard_coop_event events[HALVARD_COOP_CLIENT_MAX_EVENTS] = {};
    std::size_t event_first = 0;
    std::size_t event_count = 0;
    halvard_coop_event lost_event{};
    halvard_coop_datagram outbox[halvard::coop::client::outbox_capacity] = {};
    std::size_t out_count = 0;
    std::size_t out_next = 0;
    halvard_coop_client_stats stats{};
};

namespace halvard::coop::client {

using Client = halvard_coop_client;

// A new event at the end of the queue, zeroed but for its type.
halvard_coop_event& push_event(Client& c, halvard_coop_event_type type);

// What the server told: these update the tables of players and cars and raise the events.
void take_snapshot_part(Client& c, const halvard_coop_snapshot_part& p);
void take_player_update(Client& c, const halvard_coop_player_update& u);
void take_vehicle_id(Client& c, const halvard_coop_vehicle_id& v);

}  // namespace halvard::coop::client
