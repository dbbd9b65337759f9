// Shared AI traffic in the server: the registry that gives every reported car and pedestrian a
// server id (with its grace period and the cars players took over), the per-player traffic
// state (role, set ids, capabilities, byte budget, look ledger), and the grouping of players
// into owners and followers.
//
// Everything here runs on the main loop's thread; the Server owns one `Traffic` and every
// Player one `PlayerTraffic`. The Server's handlers that drive them: traffic_reports.cpp (what
// trainers send), traffic_step.cpp (the step of every tick), traffic_listing.cpp (console).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <halvard/proto/traffic.hpp>
#include <halvard/proto/wire.hpp>

namespace halvard {

using Instant = std::chrono::steady_clock::time_point;

// Time from `from` to `to`, zero when `to` is earlier: a clock that steps back never makes
// anything look old.
constexpr std::chrono::nanoseconds elapsed(Instant from, Instant to) {
    return to > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from)
                     : std::chrono::nanoseconds{0};
}

struct Config;

namespace traffic {

inline constexpr std::size_t max_cars = 64;
inline constexpr std::size_t max_peds = 48;
inline constexpr std::size_t dispatch_cars = 16;
inline constexpr std::size_t dispatch_peds = 24;
inline constexpr std::size_t legacy_cars = 16;
inline constexpr std::size_t legacy_peds = 12;

// The ranges the traffic settings are held to, whatever a Config holds.
inline constexpr std::uint32_t min_kbps = 4;
inline constexpr std::uint32_t max_kbps = 1000;
inline constexpr std::chrono::milliseconds max_grace{15000};
inline constexpr std::uint32_t min_hz = 1;
inline constexpr std::uint32_t max_hz = 20;
// The k of kbps and of the KB in the console's figures.
inline constexpr std::uint64_t bytes_per_kb = 1000;

}  // namespace traffic

// What the `[traffic]` settings allow. Everything that needs one of these limits takes it from
// here rather than from the settings.
struct TrafficLimits {
    std::size_t cars = 0;  // an owner's ordinary cars in the registry and in a follower's set
    std::size_t peds = 0;
    std::uint32_t kbps = 0;  // a receiver's budget, in thousands of bytes a second
    std::chrono::milliseconds grace{0};
    std::chrono::microseconds set_interval{0};     // between an owner's set passes
    std::chrono::microseconds update_interval{0};  // between its update passes

    static TrafficLimits of(const Config& settings);
};

// One live car or pedestrian. The body's `id` holds the server id.
struct TrafficEnt {
    Instant last_seen{};
    std::variant<TrafficCar, TrafficPed> body;
    // `TrafficLook::version` of the body's look, 0 without one: kept whenever a car is written,
    // so that the traffic step does not hash every look for every receiver.
    std::uint32_t look_version = 0;
    std::uint64_t seq = 0;
    std::uint16_t sid = 0;
    std::uint16_t owner = 0;
    std::uint16_t local = 0;
    bool dispatch = false;

    bool is_car() const { return std::holds_alternative<TrafficCar>(body); }
    const Vec3& pos() const;
};

// An entity held in grace, so that it keeps its server id if it comes back.
struct DormantEnt {
    Instant retired_at{};
    Instant last_seen{};
    std::optional<TrafficLook> look;
    std::uint16_t sid = 0;
    std::uint16_t owner = 0;
    std::uint16_t local = 0;
    bool is_car = false;
};

// A traffic car a player took over as his own vehicle.
struct Taken {
    Instant at{};  // refreshed while the former owner still reports the car
    std::uint16_t owner = 0;
    std::uint16_t local = 0;
    std::uint16_t sid = 0;
};

// The registry totals; they only grow.
struct TrafficTotals {
    std::uint64_t ids = 0;
    std::uint64_t evicted = 0;
    std::uint64_t rescued = 0;
    std::uint64_t expired = 0;
    std::uint64_t cap_dropped = 0;
};

// What one owner has in the registry, counted for role records and the console.
struct TrafficCounts {
    std::size_t cars = 0;      // live ordinary cars
    std::size_t peds = 0;      // live ordinary pedestrians
    std::size_t dispatch = 0;  // live dispatch units
    std::size_t in_grace = 0;
};

// Which looks one receiver already has, so that a look is not sent again with every pass.
struct LookLedger {
    struct Noted {
        std::uint32_t version = 0;
        Instant at{};
    };
    // (server id, look version)
    using Notes = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

    static constexpr std::size_t prune_above = 512;

    std::unordered_map<std::uint16_t, Noted> seen;

    // Strips from `cars` the looks this receiver has and need not get again yet; returns the
    // looks left in, to be noted once the datagrams are really sent.
    Notes gate(std::vector<TrafficCar>& cars, Instant now) const;
    void note(const Notes& notes, Instant now);

    // The same decision for one car, for callers that send records already written: true
    // when the receiver has look `version` of car `car.id` and need not get it again yet
    // (traffic_step.cpp).
    bool holds(const TrafficCar& car, std::uint32_t version, Instant now) const;
    // How long a look stays with a receiver before it goes again.
    static std::chrono::milliseconds resend_interval(const TrafficCar& car);
};

// The last role record sent to a player.
struct SentRole {
    TrafficRole role;
    Instant at{};
};

// Byte totals of a player at the last statistics line.
struct PlayerTrafficBase {
    std::uint64_t bytes_sent = 0;
    std::uint64_t sets_dropped = 0;
    std::uint64_t upd_dropped = 0;
    std::uint64_t dispatch_dropped = 0;
};

// One player's part in traffic sharing.
struct PlayerTraffic {
    // ---- what the player reports ----
    SetAssembler sets;
    SetAssembler dispatch_sets;
    std::optional<std::uint16_t> last_set;
    std::optional<std::uint16_t> last_update;
    std::optional<std::uint16_t> last_dispatch;
    std::uint64_t hits_passed = 0;
    std::uint64_t hits_dropped = 0;
    bool dirty_legacy = false;
    bool peds_dirty = false;
    bool had_set = false;
    bool set_dirty = false;
    bool upd_dirty = false;
    bool new_dispatch = false;

    // ---- grouping ----
    std::uint16_t group_owner = 0;
    Role role = Role::Own;
    Vec3 anchor_pos;
    std::optional<Instant> anchor_at;
    std::vector<std::uint16_t> members;
    std::optional<SentRole> last_role;

    // ---- capabilities (the type-6 record of the player's State) ----
    bool knows_traffic = false;
    bool shares = false;
    bool sets_ok = false;
    bool police_ok = false;

    // ---- distribution, as an owner ----
    std::optional<Instant> legacy_at;
    std::optional<Instant> legacy_peds_at;
    std::optional<Instant> set_at;
    std::optional<Instant> upd_at;
    std::optional<std::uint64_t> upd_since;
    std::uint16_t send_counter = 0;
    std::uint16_t dispatch_counter = 0;
    std::optional<Instant> dispatch_at;

    // ---- distribution, as a receiver ----
    double tokens = 0;  // bytes
    std::optional<Instant> refill_at;
    std::uint64_t last_set_bytes = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t sets_dropped = 0;
    std::uint64_t upd_dropped = 0;
    std::uint64_t dispatch_got = 0;
    std::uint64_t dispatch_dropped = 0;
    PlayerTrafficBase stats_base;
    LookLedger looks;

    // Takes the capabilities of a State's extension tail; a tail without a type-6 record
    // changes nothing. The State handler calls this for every accepted State.
    void note_caps(ByteView ext_tail);
    void note_caps(const traffic::Caps& caps);
};

// The server's registry of AI traffic.
struct Traffic {
    std::vector<TrafficEnt> ents;  // in insertion order
    std::vector<DormantEnt> dormant;
    std::vector<Taken> taken;
    std::chrono::milliseconds grace{4000};
    std::size_t cars_cap = 48;
    std::size_t peds_cap = 24;
    std::uint64_t seq = 0;
    std::uint64_t ids = 0;
    std::uint64_t evicted = 0;
    std::uint64_t rescued = 0;
    std::uint64_t expired = 0;
    std::uint64_t cap_dropped = 0;

    // Grace and caps from the `[traffic]` settings, as `TrafficLimits` gives them.
    static Traffic from_settings(const Config& settings);

    TrafficTotals totals() const { return {ids, evicted, rescued, expired, cap_dropped}; }

    // ---- reports ----
    // The part of a reported batch that counts: the first `max_cars` / `max_peds` records,
    // without cars players took over (whose entries are refreshed) and without repeated ids.
    TrafficLists prepare_incoming(std::uint16_t owner, std::vector<TrafficCar> cars,
                                  std::optional<std::vector<TrafficPed>> peds, std::size_t max_cars,
                                  std::size_t max_peds, Instant now);
    // Writes a prepared batch: updates, rescues from grace, adoptions and new entities, within
    // the caps (`cars_cap`/`peds_cap`, or 16 and 24 for dispatch units). New server ids come
    // from `next_id`, the counter shared with vehicle ids. Returns the number of records written.
    std::size_t upsert_prepared(std::uint16_t owner, const TrafficLists& batch, Instant now,
                                std::uint16_t& next_id, std::span<const std::uint16_t> vehicle_ids,
                                bool dispatch = false);
    // Moves the owner's entities that a batch mentions; creates nothing. Returns how many moved.
    std::size_t update_existing(std::uint16_t owner, const std::vector<TrafficCar>& cars,
                                const std::optional<std::vector<TrafficPed>>& peds, Instant now);
    // Removes and returns the owner's ordinary entities that a whole set no longer contains.
    std::vector<TrafficEnt> take_report(std::uint16_t owner, const TrafficLists& batch);
    void retire_to_dormant(const TrafficEnt& ent, Instant now);
    // Removes the owner's dispatch units that a complete dispatch set no longer contains.
    void drop_missing_dispatch(std::uint16_t owner, const TrafficLists& batch);

    // ---- take-over ----
    // A player takes a traffic car as his own vehicle: by server id (a car of his group owner
    // shown to him) or by his own local id. Returns the car's server id.
    std::optional<std::uint16_t> take_car(std::uint16_t taker, std::uint16_t group_owner,
                                          bool by_server_id, std::uint16_t id, Instant now);
    // The owner's cars that players took over, as (local, sid).
    std::vector<TakenPair> taken_from(std::uint16_t owner) const;

    // ---- upkeep ----
    // `owners`: the ids of the players whose role is Owner right now.
    void expire(Instant now, std::span<const std::uint16_t> owners);
    // With no owner reporting: the first instant from which `expire` has something to drop,
    // none while the registry is empty.
    std::optional<Instant> next_expiry() const;

    // ---- ids ----
    // The next id after `next_id` (wrapping, skipping 0) that no vehicle, live entity or grace
    // entry uses; stored back in `next_id`.
    std::uint16_t free_id(std::uint16_t& next_id, std::span<const std::uint16_t> vehicle_ids) const;

    // ---- what followers get (copies; each `id` is the server id) ----
    TrafficLists lists_for(std::uint16_t owner, const Vec3& point, bool with_peds,
                           std::size_t max_cars, std::size_t max_peds) const;
    std::vector<TrafficCar> near_for(std::uint16_t owner, const Vec3& point, float radius,
                                     std::optional<std::uint64_t> since, std::size_t max) const;
    TrafficLists dispatch_for(std::uint16_t owner, const Vec3& point) const;

    TrafficCounts counts_for(std::uint16_t owner) const;
    std::size_t live_ordinary() const;
};

namespace traffic {

// One sharing player, as grouping sees it.
struct GroupInput {
    std::uint64_t anchor_key = 0;  // milliseconds from the server's start to its anchor
    Vec3 pos;
    std::uint16_t id = 0;
    std::uint16_t group_owner = 0;  // 0 for none
};

inline constexpr float split_distance = 120.0f;
inline constexpr float merge_distance = 80.0f;

// The group owner of every record, in input order. Groups join at 80 m and part beyond 120 m;
// when two meet, the owner with the older anchor keeps its group.
std::vector<std::uint16_t> regroup(std::span<const GroupInput> records);

}  // namespace traffic

}  // namespace halvard
