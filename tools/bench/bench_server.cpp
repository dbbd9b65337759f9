// The session server's entry points under a full house, with hand-made time: `Server::tick`
// with eight players in each other's stream radius, eight cars each, and one traffic owner
// whose 64 cars (with looks) and 48 pedestrians go to seven followers; and `on_datagram` of a
// State relayed to seven players, of a whole traffic set and of a traffic update.
//
// Between two timed calls the benchmark plays 50 ms of the game through `on_datagram` (a
// State and eight car updates from every player, the owner's traffic), so every tick finds
// what a real one finds. Only the timed call counts (manual time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "session/server.hpp"
#include "traffic_fixture.hpp"

using namespace halvard;
using namespace halvard::testing;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto tick_period = std::chrono::milliseconds(50);

Config full_house_config() {
    Config c = test_config();
    c.traffic_cars = 64;
    c.traffic_peds = 48;
    return c;
}

// The owner's 64 cars, each with a look of four pairs, and 48 pedestrians, around `at`;
// `step` moves them a little from one report to the next.
std::vector<TrafficCar> owner_cars(Vec3 at, int step) {
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 0; i < 64; ++i) {
        TrafficCar c = tcar(static_cast<std::uint16_t>(i + 1),
                            Vec3{at.x + static_cast<float>(i % 8) * 6.0f + 0.1f * float(step % 10),
                                 at.y + static_cast<float>(i / 8) * 6.0f, at.z});
        c.ident = {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
        cars.push_back(with_look(c, tlook(0x100u + i, 4)));
    }
    return cars;
}

std::vector<TrafficPed> owner_peds(Vec3 at, int step) {
    std::vector<TrafficPed> peds;
    for (std::uint16_t i = 0; i < 48; ++i) {
        peds.push_back(
            tped(static_cast<std::uint16_t>(i + 1),
                 Vec3{at.x - static_cast<float>(i % 6) * 4.0f,
                      at.y - static_cast<float>(i / 6) * 4.0f - 0.1f * float(step % 10), at.z}));
    }
    return peds;
}

Vec3 spot(std::size_t i) {
    return Vec3{static_cast<float>(i) * 3.0f, 0, 30};
}

// Eight players, eight cars each, optionally sharing traffic with the first as the owner.
struct FullHouse {
    TrafficTable table;
    bool traffic;
    std::uint16_t set_id = 0;
    int step = 0;

    explicit FullHouse(bool with_traffic, std::size_t players = 8)
        : table(full_house_config()), traffic(with_traffic) {
        for (std::size_t i = 0; i < players; ++i) {
            table.add("Bench" + std::to_string(i + 1), spot(i),
                      with_traffic ? std::optional<traffic::Caps>(police) : std::nullopt);
        }
        // Groups and roles settle over the first ticks.
        for (int i = 0; i < 4; ++i) {
            play_and_tick();
        }
    }

    Server& server() { return table.server; }

    // 50 ms of play: every player's State and car updates, and the owner's traffic (a whole
    // set every other tick, an update of the nearest cars between).
    void play() {
        table.now += tick_period;
        ++step;
        for (std::size_t i = 0; i < table.trainers.size(); ++i) {
            Trainer& t = table.trainers[i];
            Vec3 p = spot(i);
            p.x += 0.05f * static_cast<float>(step % 16);
            table.move(t, p);
            for (std::uint16_t h = 1; h <= 8; ++h) {
                t.send(server(),
                       t.vehicle(h, car_state(0xCA000000u + i * 16 + h,
                                              Vec3{p.x, p.y + 5.0f + 4.0f * h, p.z})),
                       table.now);
            }
        }
        if (traffic) {
            Trainer& owner = table.trainers.front();
            const Vec3 at = spot(0);
            if (step % 2 == 0) {
                table.send_set(owner, ++set_id, owner_cars(at, step), owner_peds(at, step));
            } else {
                std::vector<TrafficCar> near = owner_cars(at, step);
                near.resize(16);
                for (TrafficCar& c : near) {
                    c.look.reset();
                    c.flags = 0;
                }
                table.send(owner, owner.traffic_report(update_report(++set_id, near)));
            }
        }
        table.server.log_lines.clear();
    }

    Batch play_and_tick() {
        play();
        return server().tick(table.now);
    }
};

std::size_t bytes_of(const Batch& b) {
    std::size_t n = 0;
    for (const auto& [to, bytes] : b) {
        n += bytes.size();
    }
    return n;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void report_tick(benchmark::State& state, double timed, double datagrams, double bytes) {
    const double ticks = static_cast<double>(state.iterations());
    state.counters["datagrams"] = datagrams / ticks;
    state.counters["bytes"] = bytes / ticks;
    // The share of the 50 ms between two ticks that one tick takes.
    state.counters["tick_share_pct"] = 100.0 * (timed / ticks) / 0.050;
}

void tick_bench(benchmark::State& state, bool traffic, std::size_t players) {
    FullHouse house(traffic, players);
    double timed = 0, datagrams = 0, bytes = 0;
    for (auto _ : state) {
        house.play();
        const auto t0 = Clock::now();
        {
            Batch b = house.server().tick(house.table.now);
            benchmark::DoNotOptimize(b.data());
            datagrams += static_cast<double>(b.size());
            bytes += static_cast<double>(bytes_of(b));
        }
        const double t = seconds(Clock::now() - t0);
        timed += t;
        state.SetIterationTime(t);
    }
    if (house.server().players.size() != players) {
        state.SkipWithError("players were dropped");
    }
    report_tick(state, timed, datagrams, bytes);
}

// The whole house: snapshots of 7 players and 64 cars to each of 8 players, and the traffic
// step with one owner and seven followers.
void BM_tick_full(benchmark::State& state) {
    tick_bench(state, true, 8);
}
// The same without traffic: what the snapshots alone cost.
void BM_tick_no_traffic(benchmark::State& state) {
    tick_bench(state, false, 8);
}
// An empty server: what every idle tick costs.
void BM_tick_empty(benchmark::State& state) {
    tick_bench(state, false, 0);
}

// Where the sequence number sits in an encoded State or traffic report: after the header and
// the session.
constexpr std::size_t seq_offset = header_size + 4;

void put_u16(Bytes& d, std::size_t at, std::uint16_t v) {
    d[at] = static_cast<std::uint8_t>(v & 0xFF);
    d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// One State from a player, relayed at once to the seven others.
void BM_on_datagram_state(benchmark::State& state) {
    FullHouse house(false);
    Server& server = house.server();
    std::vector<Bytes> states;
    std::vector<std::uint16_t> seqs;
    for (std::size_t i = 0; i < house.table.trainers.size(); ++i) {
        Trainer& t = house.table.trainers[i];
        states.push_back(t.state(on_foot(spot(i))));
        seqs.push_back(t.seq);
    }
    // The layout is the protocol's; check it once rather than trust it.
    {
        Bytes probe = states[0];
        put_u16(probe, seq_offset, 0xBEEF);
        const Packet p = decode_ok(probe);
        if (!p.get<State>() || p.get<State>()->seq != 0xBEEF) {
            state.SkipWithError("State layout changed");
            return;
        }
    }
    // 3 ms apart: each player sends every 24 ms, above the relay interval of 16 ms. One round
    // untimed first, so that every player's last relay is as long ago as in the timed ones.
    auto next = [&, k = std::size_t{0}]() mutable {
        const std::size_t i = k++ % states.size();
        house.table.now += std::chrono::milliseconds(3);
        put_u16(states[i], seq_offset, seqs[i]++);
        return i;
    };
    for (std::size_t w = 0; w < states.size(); ++w) {
        const std::size_t i = next();
        server.on_datagram(house.table.trainers[i].addr, states[i], house.table.now);
    }
    double timed = 0, relayed = 0;
    for (auto _ : state) {
        const std::size_t i = next();
        const SockAddr& from = house.table.trainers[i].addr;
        const auto t0 = Clock::now();
        {
            Batch b = server.on_datagram(from, states[i], house.table.now);
            benchmark::DoNotOptimize(b.data());
            relayed += static_cast<double>(b.size());
        }
        const double t = seconds(Clock::now() - t0);
        timed += t;
        state.SetIterationTime(t);
    }
    state.counters["relayed"] = relayed / static_cast<double>(state.iterations());
    if (relayed / static_cast<double>(state.iterations()) < 6.99) {
        state.SkipWithError("States were not relayed to all seven players");
    }
}

// Sets the set id of every datagram of a report and checks that the server accepts it.
struct OwnerReports {
    FullHouse house{true};
    std::vector<Bytes> set_parts;
    Bytes update;
    std::uint16_t set_id = 5000;

    OwnerReports() {
        Trainer& owner = house.table.trainers.front();
        for (TrafficReport& r : set_reports(1, owner_cars(spot(0), 0), owner_peds(spot(0), 0))) {
            set_parts.push_back(owner.traffic_report(std::move(r)));
        }
        std::vector<TrafficCar> near = owner_cars(spot(0), 1);
        near.resize(16);
        for (TrafficCar& c : near) {
            c.look.reset();
            c.flags = 0;
        }
        update = owner.traffic_report(update_report(1, near));
    }
    bool layout_ok() const {
        Bytes probe = update;
        put_u16(probe, seq_offset, 0xBEEF);
        const Packet p = decode_ok(probe);
        return p.get<TrafficReport>() && p.get<TrafficReport>()->set_id == 0xBEEF;
    }
    bool is_owner() const {
        return house.table.trainers.empty()
                   ? false
                   : house.table.server.players.front().traffic.role == Role::Owner;
    }
};

// A whole set of 64 cars with looks and 48 pedestrians, in all its parts, from the owner.
void BM_on_datagram_traffic_set(benchmark::State& state) {
    OwnerReports r;
    if (!r.layout_ok() || !r.is_owner()) {
        state.SkipWithError("no owner, or the report layout changed");
        return;
    }
    Server& server = r.house.server();
    const SockAddr from = r.house.table.trainers.front().addr;
    double timed = 0;
    for (auto _ : state) {
        // Ten sets a second, as trainers send them.
        r.house.table.now += std::chrono::milliseconds(100);
        ++r.set_id;
        for (Bytes& part : r.set_parts) {
            put_u16(part, seq_offset, r.set_id);
        }
        const auto t0 = Clock::now();
        for (const Bytes& part : r.set_parts) {
            Batch b = server.on_datagram(from, part, r.house.table.now);
            benchmark::DoNotOptimize(b.data());
        }
        const double t = seconds(Clock::now() - t0);
        timed += t;
        state.SetIterationTime(t);
    }
    state.counters["parts"] = static_cast<double>(r.set_parts.size());
    state.counters["per_part_us"] =
        1e6 * timed / static_cast<double>(state.iterations() * r.set_parts.size());
    if (server.traffic.counts_for(server.players.front().id).cars != 64) {
        state.SkipWithError("the set was not taken in");
    }
}

// An update of the 16 nearest cars: one datagram.
void BM_on_datagram_traffic_update(benchmark::State& state) {
    OwnerReports r;
    if (!r.layout_ok() || !r.is_owner()) {
        state.SkipWithError("no owner, or the report layout changed");
        return;
    }
    Server& server = r.house.server();
    const SockAddr from = r.house.table.trainers.front().addr;
    for (auto _ : state) {
        r.house.table.now += std::chrono::milliseconds(50);
        put_u16(r.update, seq_offset, ++r.set_id);
        const auto t0 = Clock::now();
        {
            Batch b = server.on_datagram(from, r.update, r.house.table.now);
            benchmark::DoNotOptimize(b.data());
        }
        state.SetIterationTime(seconds(Clock::now() - t0));
    }
    if (server.players.front().traffic.last_update != r.set_id) {
        state.SkipWithError("the update was not taken in");
    }
}

}  // namespace

BENCHMARK(BM_tick_full)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tick_no_traffic)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tick_empty)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_on_datagram_state)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_on_datagram_traffic_set)->UseManualTime()->Unit(benchmark::kMicrosecond);
// Set ids are 16 bits; with no set in between, an update is newer than the owner's last set
// for fewer than 32768 updates.
BENCHMARK(BM_on_datagram_traffic_update)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);

BENCHMARK_MAIN();
