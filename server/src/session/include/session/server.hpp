// The session server: the whole game state of a running server and its entry points.
//
// One `Server` exists, owned by the main loop and touched from its thread only. Every entry
// point takes the current monotonic instant and returns the datagrams it wants sent; nothing
// here reads a clock, opens a socket or prints. Console lines go to `log_lines`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/snapshot.hpp>
#include <halvard/proto/state.hpp>
#include <halvard/proto/wire.hpp>

#include "config/config.hpp"
#include "platform/net.hpp"
#include "traffic/traffic.hpp"
#include "tunnel/status.hpp"
#include "upnp/status.hpp"

namespace halvard {

// Outgoing datagrams in sending order.
using Batch = std::vector<std::pair<SockAddr, std::vector<std::uint8_t>>>;

inline constexpr std::uint8_t snapshot_hz = 20;
inline constexpr std::size_t max_owned_vehicles = 8;
// Cars outlive their owners (someone may drive them on), so a trainer that rejoins again and
// again could leave cars behind faster than the abandonment rule removes them. Past this
// many cars, a new one first pushes out the oldest car that nobody owns or drives: room for
// what a full server of the default size owns, twice over.
inline constexpr std::size_t default_max_players = 8;
inline constexpr std::size_t max_vehicles = 2 * default_max_players * max_owned_vehicles;
inline constexpr std::size_t kept_ext = 900;
inline constexpr std::uint8_t max_seat = 15;

// Per-second limits.
inline constexpr std::uint32_t hello_limit = 5;
inline constexpr std::uint32_t state_limit = 120;
inline constexpr std::uint32_t vehicle_limit = 1000;
inline constexpr std::uint32_t traffic_limit = 120;
inline constexpr std::uint32_t hits_limit = 30;
inline constexpr std::uint32_t event_limit = 30;
// The join bookkeeping keeps one entry per source address for up to a minute; a flood from
// many (possibly forged) addresses must not grow it without end. Past this many addresses in
// one table, a new address gets no entry: its Hellos are dropped, its other-version datagrams
// get neither an answer nor a console line, and it gets no "keeps asking" hint, until the tick
// has pruned the table.
inline constexpr std::size_t max_tracked_addresses = 4096;
// A turned-away address is logged again only after this long without an answer; the tick
// forgets its notice then too.
inline constexpr auto version_notice_lifetime = std::chrono::seconds(60);
// How long the tick keeps the join bookkeeping of an address after its last Hello.
inline constexpr auto pending_join_lifetime = std::chrono::seconds(60);
// A car that no player has come near for longer than this is removed.
inline constexpr auto vehicle_abandoned_after = std::chrono::seconds(60);
// A player silent for longer than this is dropped, and a join that has not been answered for
// this long is forgotten.
inline constexpr auto silence_timeout = std::chrono::seconds(10);

// Extension records kept from tick to tick until a newer record of the same type replaces
// them; records of every other type reach the snapshots of one tick and are dropped.
inline constexpr std::array<std::uint8_t, 3> persistent_player_record_types{1, 4, 9};
inline constexpr std::array<std::uint8_t, 2> persistent_vehicle_record_types{5, 8};

inline constexpr double minutes_per_hour = 60;

// The world clock's reading at `hour`:`minute`, in game minutes since midnight.
constexpr double clock_at(unsigned hour, unsigned minute) {
    return hour * minutes_per_hour + minute;
}

// A counter per whole second since the server started.
struct Budget {
    std::uint64_t second = 0;
    std::uint32_t count = 0;

    // Counts `units` events at second `at_second`; allowed while the second's count stays
    // within `limit`. The count keeps growing past the limit, so the rest of that second is
    // refused.
    bool take(std::uint64_t at_second, std::uint32_t limit, std::uint32_t units = 1);
};

// Recent join attempts from one address.
struct PendingJoin {
    std::string name;
    Instant last{};
    std::uint32_t token = 0;
    std::uint32_t tries = 0;
    bool warned = false;
};

// Recent datagrams of another protocol version from one address.
struct VersionNotice {
    Instant answered{};
    Instant logged{};
};

// One joined trainer, or one welcomed and not yet heard from (see `Server::joining`).
struct Player {
    std::uint16_t id = 0;
    std::uint32_t session = 0;
    std::uint32_t token = 0;
    std::string name;
    SockAddr addr;
    Instant joined{};
    Instant last_heard{};
    bool instant_updates = false;
    bool receives_events = false;
    std::optional<PlayerState> state;
    std::optional<std::uint16_t> last_seq;
    // The trainer's own time and weather from its last State.
    std::optional<World> world_report;
    Bytes ext;
    std::uint16_t driving = 0;
    // The trainer's local vehicle handle -> server vehicle id.
    std::unordered_map<std::uint16_t, std::uint16_t> vehicle_handles;
    std::optional<Instant> last_relay;
    Budget state_budget;
    Budget vehicle_budget;
    Budget traffic_budget;
    Budget hits_budget;
    Budget event_budget;
    std::uint64_t packets = 1;
    std::uint64_t events_passed = 0;
    std::uint64_t events_dropped = 0;
    PlayerTraffic traffic;

    // Where the player is, once it has sent a State.
    std::optional<Vec3> pos() const {
        return state ? std::optional<Vec3>(state->pos) : std::nullopt;
    }
};

// One car reported by a player.
struct Vehicle {
    std::uint16_t id = 0;
    std::uint16_t owner = 0;
    std::uint16_t owner_handle = 0;
    std::uint16_t controller = 0;
    std::uint16_t driver = 0;
    VehicleState state;
    std::optional<std::uint16_t> last_seq;
    Bytes ext;
    Instant last_near{};
    std::uint16_t last_driver = 0;
    std::optional<Instant> left_at;
};

// What a console command produced.
struct CommandOutcome {
    std::vector<std::string> lines;
    Batch batch;
    bool stop = false;
    // The ban list changed: the loop stamps new bans, tells the bridge and keeps the list.
    bool bans_changed = false;
};

// One ban, as `bans` lists it and the bans file keeps it.
struct Ban {
    // The player's address; for a tunnel friend its own address, as the tunnel saw it.
    IpAddr address;
    bool tunnel = false;
    // A tunnel friend's stand-in in 127.0.2.0/24 while the bridge runs; what is refused then.
    std::optional<IpAddr> stand_in;
    std::string name;
    std::string when;  // UTC, "2027-01-03 09:58:01"; empty until the loop stamps it
    friend bool operator==(const Ban&, const Ban&) = default;
};

// The player a console `<who>` names, or the operator's message why none.
struct FindResult {
    std::optional<std::size_t> index;
    std::string error;
    explicit operator bool() const { return index.has_value(); }
};

// A player near a car, for the vehicle upkeep.
struct PlayerPos {
    std::uint16_t id = 0;
    Vec3 pos;
};

// The controller an empty car should have: `current` while it stays close enough, else the
// nearest player within reach; 0 for nobody.
std::uint16_t empty_car_controller(std::uint16_t current, const Vec3& car,
                                   std::span<const PlayerPos> players);

// Keeps the whole records of `records` whose type is listed, in order; a cut-off record and
// everything after it are dropped.
void keep_only(Bytes& records, std::span<const std::uint8_t> types);

// One encoded `Bye` with the reason.
Bytes bye_datagram(ByeReason reason);

// A number of players as the one byte of Welcome and snapshots that says it.
std::uint8_t count_byte(std::size_t players);

// Printable ASCII only, at most 12 characters, trimmed; "Player" when nothing is left.
std::string clean_name(std::string_view raw);

struct Server {
    Config settings;
    std::vector<Player> players;
    // Trainers that were sent a Welcome and have not yet been heard from at their address with
    // the session it gave them, oldest first. The source address of a Hello may be forged, so
    // until then a join gets its Welcome again for a repeated Hello and nothing else: it is
    // nobody's neighbour, holds no place in the player list and is forgotten without a word
    // after `silence_timeout`. The first datagram with its session from its address moves it
    // to `players` (`session`).
    std::vector<Player> joining;
    std::vector<Vehicle> vehicles;
    Traffic traffic;
    std::vector<std::string> log_lines;
    Instant started{};
    Instant last_tick{};
    double clock = 0;  // game minutes since midnight
    // The fixed clock's current run: where it stood when it began, and at which tick, so that
    // every reading is computed from there. Ticks then give the same time however many of them
    // ran, one a tick or a whole idle night in one step, and no rounding piles up over a long run.
    // A new run begins when the clock was set, its speed changed, or it stood still.
    struct ClockRun {
        double start = 0;
        Instant from{};
        float minute_secs = 0;
        double reading = 0;  // the clock as this run last set it
    };
    std::optional<ClockRun> clock_run;
    std::optional<std::uint16_t> lead;
    std::uint32_t tick_count = 0;
    std::uint16_t next_player_id = 0;
    std::uint16_t next_vehicle_id = 0;
    // Every ban in the order given; `bans` below is what they refuse (refresh_bans).
    std::vector<Ban> ban_list;
    std::unordered_set<IpAddr, IpAddrHash> bans;
    std::unordered_map<IpAddr, Budget, IpAddrHash> join_budgets;
    std::unordered_map<SockAddr, PendingJoin, SockAddrHash> pending_joins;
    std::unordered_map<SockAddr, VersionNotice, SockAddrHash> version_notices;
    // The registry totals (ids, evicted, rescued, expired, cap_dropped) at the last traffic
    // statistics line, and when it was written.
    TrafficTotals stats_base;
    std::optional<Instant> stats_at;
    UpnpState upnp;
    TunnelState tunnel;
    // The last tick ended with nobody joined, and nobody has joined since: what the players
    // left behind (drivers, one-shot records, the statistics timer) is settled.
    bool empty_since_tick = false;

    Server(Config settings, Instant now);

    // ---- entry points ----
    Batch on_datagram(const SockAddr& from, std::span<const std::uint8_t> bytes, Instant now);
    Batch tick(Instant now);
    // `Bye` (stopping) to every player, then empty tables.
    Batch stop_all(Instant now);
    CommandOutcome command(std::string_view line, Instant now);  // commands.cpp

    // ---- idle (idle.cpp) ----
    // Ticks before this instant have nothing to do but count themselves and move the fixed
    // clock: nobody is joined, a tick has run since the last player left, and no join
    // bookkeeping, abandoned car or traffic entry is due to be forgotten before then.
    // `Instant::max()` while that holds until something arrives; `Instant::min()` while the
    // ticks have work.
    Instant idle_until() const;
    // `count` ticks that are not run one by one, the last of them at `last`, in one step: they
    // count (`tick_count`) and the fixed clock moves to `last`. For ticks before `idle_until()`
    // that is exactly what `tick` would have done `count` times, so the loop sleeps through
    // them and catches up in bounded work however long it slept; after a stall it is what
    // the missed ticks leave behind, and the tick that runs next does their work.
    void skip_ticks(std::uint64_t count, Instant last);

    // ---- players ----
    // The Welcome for `player`, a joined player or one of `joining`.
    Bytes welcome(const Player& player, Instant now) const;
    void remove_player(std::size_t index, std::string_view reason);
    // The sender of a datagram carrying `session`; follows a player to a new address once its
    // old one has been quiet for 3 seconds. A join's first datagram from its own address makes
    // it a player (and the player it found at that address leaves, as a trainer that restarted).
    std::optional<std::size_t> session(const SockAddr& from, std::uint32_t session, Instant now);
    // Resolves a console `<who>`: a number from the player list, or the start of one name.
    FindResult find(std::string_view query) const;
    Player* player_by_id(std::uint16_t id);
    const Player* player_by_id(std::uint16_t id) const;
    // Whether a joined player is at this address: the bridge lets a friend's connection keep
    // its place only while one is.
    bool holds_joined_player(const SockAddr& address) const;
    // A player id as the console names it: the player's name, "nobody" for none, "#id" for a
    // player who has gone.
    std::string console_name(std::uint16_t id) const;
    Vehicle* vehicle_by_id(std::uint16_t id);
    // Makes `bans` the addresses that `ban_list` refuses: an address, or a friend's stand-in.
    void refresh_bans();

    // ---- vehicles and snapshots ----
    // Vehicle upkeep, once per tick: `near` holds every player with a state, `ids` every
    // player's id.
    void assign_vehicles(std::span<const PlayerPos> near, std::span<const std::uint16_t> ids,
                         float radius_sq, Instant now);
    // What the player at `index` sees this tick, as one part before splitting.
    Snapshot snapshot_for(std::size_t index, Instant now) const;

    // ---- world ----
    // The time and weather imposed right now, regardless of the recipient.
    std::optional<World> world() const;
    // What the console shows after "World: ".
    std::string fmt_world() const;
    // The player whose time and weather count in lead mode, if any.
    const Player* lead_player() const;

    // ---- traffic ----
    Batch step_traffic(Instant now);
    std::vector<std::string> traffic_listing(Instant now) const;

    // ---- ids and clocks ----
    std::uint16_t new_player_id();
    // True when a player or a join has the id.
    bool id_in_use(std::uint16_t id) const;
    std::uint32_t new_session_id() const;
    // The next free id of the space vehicles share with traffic entities.
    std::uint16_t new_vehicle_id();
    // The ids of the players' cars, which traffic ids must not take.
    std::vector<std::uint16_t> vehicle_ids() const;
    // Whole seconds since `started`, for budgets.
    std::uint64_t second_of(Instant now) const;
    // The `player_rate` setting as trainers are told it: 0 counts as 1, at most 60.
    std::uint8_t player_rate() const;
    // How many are playing, as the one byte of Welcome and snapshots that says it.
    std::uint8_t player_count_byte() const;
    // The `stream_radius` setting squared, to compare with squared distances.
    float stream_radius_sq() const;
    // Milliseconds since `started`, wrapping at 32 bits.
    std::uint32_t clock_ms(Instant now) const;

private:
    // ---- datagram handlers: `on_datagram` leads each datagram to exactly one ----
    // join.cpp
    Batch on_hello(const SockAddr& from, const Hello& hello, Instant now);
    Batch on_other_version(const SockAddr& from, std::uint8_t version,
                           std::span<const std::uint8_t> bytes, Instant now);
    // The rest come from the joined player at index `player`, found by the session they name.
    Batch on_leave(std::size_t player, const Leave& msg, Instant now);
    // relay.cpp
    Batch on_state(std::size_t player, const State& msg, Instant now);
    Batch on_vehicle(std::size_t player, const VehicleUpdate& msg, Instant now);
    Batch on_life_events(std::size_t player, const LifeEvents& msg, Instant now);
    // traffic_reports.cpp
    // Takes the report's lists: a set's parts are kept until the set is complete.
    Batch on_traffic_report(std::size_t player, TrafficReport&& msg, Instant now);
    Batch on_dispatch_report(std::size_t player, const DispatchReport& msg, Instant now);
    Batch on_traffic_hits(std::size_t player, const TrafficHits& msg, Instant now);

    // ---- steps of the handlers, in the handlers' files ----
    void note_join_attempt(const SockAddr& from, const Hello& hello, Instant now);
    bool take_join_budget(const IpAddr& ip, Instant now);
    // The player at `addr`, by its index.
    std::optional<std::size_t> player_at(const SockAddr& addr) const;
    bool holds_seat(const SockAddr& from) const;
    std::size_t seats_taken() const;
    bool make_seat();
    const Player& start_join(const SockAddr& from, const Hello& hello, Instant now);
    std::optional<std::size_t> admit(const SockAddr& from, std::uint32_t session, Instant now);
    std::optional<Bytes> other_version_reply(const SockAddr& from, std::uint8_t version,
                                             std::span<const std::uint8_t> bytes, Instant now);
    bool seat_free(const Player& sender, const PlayerState& state, Instant now) const;
    void follow_driver(Player& sender, const PlayerState& state, Instant now);
    Batch relay_state(Player& sender, const State& msg, const Bytes& fresh_ext, Instant now);
    std::uint16_t register_car(Player& owner, const VehicleUpdate& msg, Instant now, Batch& out);
    std::uint16_t take_over_traffic_car(const Player& owner, const VehicleUpdate& msg, Instant now);
    void take_whole_set(Player& owner, TrafficLists lists, Instant now);

    // ---- steps of the tick (tick.cpp; the clock in world.cpp) ----
    void advance_clock(Instant now);
    void drop_silent_players(Instant now, Batch& out);
    void forget_unanswered_joins(Instant now);
    // A player not heard from for longer than `silence_timeout`; for a join, its Welcome has
    // gone unanswered that long.
    static bool silent_too_long(const Player& player, Instant now);
    void keep_vehicles(Instant now);
    void drop_transient_records();
    void forget_stale_bookkeeping(Instant now);

    // ---- console command handlers (commands.cpp): each adds what it says to `out` ----
    void list_players(Instant now, CommandOutcome& out) const;
    void list_vehicles(CommandOutcome& out) const;
    void disconnect(std::string_view who, bool ban, CommandOutcome& out);
    void list_bans(CommandOutcome& out) const;
    void unban(std::string_view arg, CommandOutcome& out);
    void set_lead(std::string_view who, CommandOutcome& out);
    void set_world(std::string_view arg, CommandOutcome& out);
    void set_time(std::string_view arg, CommandOutcome& out);
    void set_timespeed(std::string_view arg, CommandOutcome& out);
    void set_weather(std::string_view arg, CommandOutcome& out);
    void show_status(Instant now, CommandOutcome& out) const;
    void stop_server(Instant now, CommandOutcome& out);
};

}  // namespace halvard
