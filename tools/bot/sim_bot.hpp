// One simulated trainer: the game side of the co-op protocol without the game. It joins like a
// current trainer, walks or drives along a path at a State rate, shares cars, sends life
// events, and takes whatever traffic role the server gives it: as an owner it simulates and
// reports cars and pedestrians in parted sets and updates; as a follower it puts the sets it is
// sent back together, hits the cars it is shown and may take one over.
//
// A Bot never reads a clock and never touches a socket: it is given the time and the datagrams
// it receives, and it returns the datagrams it wants sent, so tests can drive it by hand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/traffic.hpp>
#include <halvard/proto/wire.hpp>

namespace halvard::sim {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Where a simulated player goes: round a circle at a steady speed (radius 0: stands still).
struct Path {
    Vec3 center{100, 200, 30};
    float radius = 20;
    float speed = 8;  // metres a second along the circle
    float phase = 0;  // radians at the start

    struct Point {
        Vec3 pos;
        Vec3 vel;
        float heading = 0;  // degrees, direction of travel
    };
    Point at(double seconds) const;
};

struct TrafficPlan {
    // Announce traffic capabilities that share traffic; otherwise the trainer knows traffic but
    // shares nothing.
    bool share = true;
    // What this trainer simulates while it is an owner.
    std::uint16_t cars = 12;
    std::uint16_t peds = 8;
    Duration set_every = milliseconds(500);
    Duration update_every = milliseconds(100);
    // As a follower: one hit on a shown car this often (zero: never).
    Duration hit_every = seconds(1);
    // As a follower: take over one of the shown cars once a whole set has been shown.
    bool take_over = false;
};

struct BotPlan {
    std::string name = "bot";
    Path path;
    // States a second; none: what the Welcome asks for.
    std::optional<unsigned> rate;
    // Reports a car of its own and drives it along the path.
    bool drive = false;
    // Rides as a passenger in the car of this player id (see Bot::ride_with).
    bool ride = false;
    // One life event this often (zero: never).
    Duration event_every = seconds(2);
    TrafficPlan traffic;
    // Join attempts: the same Hello again until a Welcome arrives.
    Duration hello_every = seconds(1);
    int hello_tries = 10;
    // Playing ends when the server has said nothing for this long.
    Duration silence_limit = seconds(10);
};

// Gaps between arrivals.
struct Intervals {
    static constexpr std::size_t max_samples = 100000;

    std::uint64_t count = 0;
    Duration sum{};
    Duration min = Duration::max();
    Duration max{};
    std::vector<Duration> samples;  // the first `max_samples`, for percentiles

    void add(Duration d);
    Duration mean() const { return count == 0 ? Duration{} : sum / static_cast<long>(count); }
};

// A traffic car or pedestrian as a follower shows it.
struct ShownEnt {
    bool is_car = true;
    std::array<std::uint8_t, 8> ident{};
    TrafficCar car;  // for cars: the last record
    Vec3 pos;
};

struct BotStats {
    std::optional<Welcome> welcome;
    std::optional<Instant> welcomed_at;
    std::optional<Instant> first_hello_at;
    std::optional<Instant> last_hello_at;

    std::uint64_t hellos_sent = 0;
    std::uint64_t states_sent = 0;
    std::uint64_t vehicle_updates_sent = 0;
    std::uint64_t events_sent = 0;
    std::uint64_t hits_sent = 0;
    std::uint64_t report_datagrams_sent = 0;
    std::uint64_t sets_sent = 0;     // whole parted sets
    std::uint64_t updates_sent = 0;  // update reports

    // Snapshots whose parts all arrived, and the gaps between the first parts of successive
    // ticks.
    std::uint64_t snapshots = 0;
    std::uint64_t snapshot_datagrams = 0;
    Intervals snapshot_gaps;
    std::optional<Instant> first_snapshot_at;
    std::optional<Instant> last_snapshot_at;
    // Per other player id: the snapshots that listed it.
    std::map<std::uint16_t, std::uint64_t> seen_in_snapshots;
    std::uint64_t player_updates = 0;
    std::map<std::uint16_t, std::uint64_t> updates_from;
    std::set<std::uint16_t> cars_seen;
    // Players seen sitting in this trainer's own car.
    std::set<std::uint16_t> riders_seen;
    std::optional<std::uint16_t> car;       // the own car's server id
    std::optional<std::uint16_t> ride_car;  // the car this passenger sits in
    std::uint64_t events_received = 0;

    // Traffic.
    std::uint64_t role_records = 0;
    std::uint64_t role_changes = 0;
    Role role = Role::Own;
    std::uint16_t traffic_owner = 0;
    std::vector<std::uint16_t> members;
    // Cars players took over from this owner, as the role records named them.
    std::vector<TakenPair> taken_from_us;
    std::uint64_t traffic_sets = 0;     // complete sets shown
    std::uint64_t traffic_updates = 0;  // update messages applied
    std::set<std::uint16_t> traffic_ids_seen;
    // The same car or pedestrian shown under another server id, or a server id reused for
    // another one.
    std::uint64_t traffic_id_changes = 0;
    std::uint64_t hits_received = 0;
    std::uint64_t hits_unknown = 0;  // hits for ids this owner does not simulate
    std::optional<std::uint16_t> take_over_target;
    std::optional<std::uint16_t> took;  // server id the taken car got

    std::vector<ByeReason> byes;
    std::uint64_t undecodable = 0;
};

enum class Phase { Idle, Joining, Playing, Ended };

// Why playing ended.
enum class End { None, Bye, Left, NoAnswer, Silent, LinkLost };

class Bot {
public:
    Bot(BotPlan plan, std::uint32_t token);

    // Starts joining.
    void start(Instant now);
    // The datagrams that are due at `now`.
    std::vector<Bytes> poll(Instant now);

    struct Heard {
        std::optional<Packet> packet;  // what arrived, when it decoded
    };
    // Takes in what the server sent; what it makes the trainer say goes out with the next poll.
    Heard on_datagram(ByteView datagram, Instant now);

    // The Leave to send, while playing; the bot has ended afterwards.
    std::optional<Bytes> leave(Instant now);
    // The way to the server is gone.
    void link_lost(std::string reason);

    // The earliest instant at which poll has something to do.
    std::optional<Instant> next_due() const;

    // The player whose car this passenger sits in.
    void ride_with(std::uint16_t driver) { ride_driver_ = driver; }

    Phase phase() const { return phase_; }
    End end() const { return end_; }
    const std::string& end_reason() const { return end_reason_; }
    std::uint16_t id() const { return id_; }
    std::uint32_t session() const { return session_; }
    std::uint32_t token() const { return token_; }
    const BotPlan& plan() const { return plan_; }
    const BotStats& stats() const { return stats_; }
    // The State rate in use once playing.
    unsigned rate() const { return rate_; }
    // When the State with this sequence number was sent, among the last 1024.
    std::optional<Instant> state_sent_at(std::uint16_t seq) const;
    // The traffic shown right now, by server id.
    const std::map<std::uint16_t, ShownEnt>& shown() const { return shown_; }
    // The cars this trainer simulates as an owner (local ids), after take-overs.
    std::vector<TrafficCar> owned_cars(Instant now) const;
    std::vector<TrafficPed> owned_peds(Instant now) const;

private:
    struct Every {
        Duration period{};
        std::optional<Instant> next;
        void begin(Instant now, Duration first_delay = Duration{}) {
            next = period > Duration{} ? std::optional(now + first_delay) : std::nullopt;
        }
        bool due(Instant now);
    };
    // The parts of one tick's snapshot while they arrive.
    struct Assembly {
        std::uint32_t tick = 0;
        std::vector<std::optional<Snapshot>> parts;
        bool done = false;
    };

    void on_welcome(const Welcome& w, Instant now);
    void on_snapshot(const Snapshot& part, Instant now);
    void on_whole_snapshot(const Snapshot& s);
    void on_role(const TrafficRole& r);
    void on_traffic_set(const TrafficMsg& m, Instant now);
    void show(const TrafficCar& car);
    void show(const TrafficPed& ped);
    void note_traffic_id(std::uint16_t sid, bool is_car, const std::array<std::uint8_t, 8>& ident);
    void on_hits(const TrafficHits& h);
    void finish(End end, std::string reason);

    Bytes state_datagram(Instant now);
    Bytes car_datagram(Instant now);
    void traffic_datagrams(Instant now, std::vector<Bytes>& out);
    void follower_datagrams(Instant now, std::vector<Bytes>& out);
    double seconds_since_start(Instant now) const;

    BotPlan plan_;
    std::uint32_t token_;
    Phase phase_ = Phase::Idle;
    End end_ = End::None;
    std::string end_reason_;
    std::optional<Instant> started_;
    std::optional<Instant> last_heard_;
    std::uint32_t session_ = 0;
    std::uint16_t id_ = 0;
    unsigned rate_ = 0;
    int hellos_ = 0;

    Every hello_;
    Every state_;
    Every event_;
    Every set_;
    Every update_;
    Every hit_;
    Every take_;

    std::uint16_t seq_ = 0;
    std::array<std::pair<std::uint16_t, Instant>, 1024> sent_{};
    std::array<bool, 1024> sent_valid_{};
    std::uint16_t car_seq_ = 0;
    std::uint16_t taken_seq_ = 0;
    VehicleState taken_state_;  // the traffic car as it was taken over
    std::uint16_t event_count_ = 0;
    std::uint16_t set_counter_ = 0;
    int take_tries_ = 0;
    std::uint16_t ride_driver_ = 0;
    std::optional<Vec3> ride_pos_;
    bool sent_state_ = false;

    std::optional<Assembly> assembly_;

    SetAssembler sets_;
    std::map<std::uint16_t, ShownEnt> shown_;
    std::map<std::pair<bool, std::array<std::uint8_t, 8>>, std::uint16_t> ident_sid_;
    std::map<std::uint16_t, std::pair<bool, std::array<std::uint8_t, 8>>> sid_ident_;
    std::optional<Instant> first_set_at_;
    std::set<std::uint16_t> given_up_;  // local ids of cars players took from us

    BotStats stats_;
};

// The text of a Bye reason, as a player would be told it.
std::string bye_text(ByeReason reason);

}  // namespace halvard::sim
