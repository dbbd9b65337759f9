// A table of fake trainers around one Server for the traffic tests: joining with traffic
// capabilities, moving, reporting traffic in whole sets cut into parts, ticking with hand-made
// instants, and reading back what followers and owners were sent.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <halvard/proto/ext.hpp>
#include <halvard/proto/packet.hpp>
#include <halvard/proto/traffic.hpp>

#include "session/server.hpp"
#include "trainer_fixture.hpp"

namespace halvard::testing {

inline TrafficCar tcar(std::uint16_t id, Vec3 pos) {
    TrafficCar c;
    c.id = id;
    c.pos = pos;
    c.kind = static_cast<std::uint8_t>(id);
    return c;
}

inline TrafficPed tped(std::uint16_t id, Vec3 pos) {
    TrafficPed p;
    p.id = id;
    p.pos = pos;
    return p;
}

// A look with `pairs` pairs; `seed` makes it differ from others.
inline TrafficLook tlook(std::uint32_t seed, std::size_t pairs = 0) {
    TrafficLook l;
    l.head = {seed, seed * 3u + 1u};
    for (std::size_t i = 0; i < pairs; ++i) {
        l.pairs.push_back({seed + static_cast<std::uint32_t>(i), 7u});
    }
    return l;
}

inline TrafficCar with_look(TrafficCar c, TrafficLook look) {
    c.flags |= TrafficCar::flag_has_look;
    c.look = std::move(look);
    return c;
}

// `n` items made by `make` with local ids from `first`, a metre apart along x from `from`.
template <typename Item>
std::vector<Item> row_of(Item (*make)(std::uint16_t, Vec3), std::size_t n, std::uint16_t first,
                         Vec3 from) {
    std::vector<Item> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(make(static_cast<std::uint16_t>(first + i),
                           Vec3{from.x + static_cast<float>(i), from.y, from.z}));
    }
    return out;
}

inline std::vector<TrafficCar> row_of_cars(std::size_t n, std::uint16_t first = 1,
                                           Vec3 from = {0, 0, 0}) {
    return row_of(tcar, n, first, from);
}

inline std::vector<TrafficPed> row_of_peds(std::size_t n, std::uint16_t first = 1,
                                           Vec3 from = {0, 0, 0}) {
    return row_of(tped, n, first, from);
}

inline TrafficReport whole_report(std::uint16_t set_id, std::vector<TrafficCar> cars,
                                  std::optional<std::vector<TrafficPed>> peds = std::nullopt) {
    TrafficReport r;
    r.set_id = set_id;
    r.mode = TrafficMode::Whole;
    r.cars = std::move(cars);
    r.peds = std::move(peds);
    return r;
}

inline TrafficReport update_report(std::uint16_t set_id, std::vector<TrafficCar> cars,
                                   std::optional<std::vector<TrafficPed>> peds = std::nullopt) {
    TrafficReport r = whole_report(set_id, std::move(cars), std::move(peds));
    r.mode = TrafficMode::Update;
    return r;
}

// A set cut into the parts a trainer sends.
inline std::vector<TrafficReport> set_reports(std::uint16_t set_id,
                                              const std::vector<TrafficCar>& cars,
                                              const std::optional<std::vector<TrafficPed>>& peds) {
    const std::vector<TrafficLists> parts = traffic::split_set(cars, peds, traffic::report_head);
    std::vector<TrafficReport> out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        TrafficReport r;
        r.set_id = set_id;
        r.mode = TrafficMode::Part;
        r.part = static_cast<std::uint8_t>(i);
        r.parts = static_cast<std::uint8_t>(parts.size());
        r.cars = parts[i].cars;
        r.peds = parts[i].peds;
        out.push_back(std::move(r));
    }
    return out;
}

inline const traffic::Caps older_build{true, false, false};
inline const traffic::Caps round2{true, true, false};
inline const traffic::Caps police{true, true, true};

// The kind-10 messages of a batch to `to`, put together as the trainer's assembler would:
// the last complete set, if any.
inline std::optional<TrafficLists> assembled_set(const Batch& batch, const SockAddr& to) {
    SetAssembler assembler;
    std::optional<TrafficLists> whole;
    for (const TrafficSet& s : sent_to<TrafficSet>(batch, to)) {
        if (s.msg.mode != TrafficMode::Part) {
            continue;
        }
        if (auto done =
                assembler.add(s.msg.set_id, s.msg.part, s.msg.parts, s.msg.cars, s.msg.peds)) {
            whole = std::move(done);
        }
    }
    return whole;
}

// Bytes of the traffic sets (kinds 10 and 14) in `batch` to `to`: what a follower's budget pays.
inline std::size_t traffic_bytes_to(const Batch& batch, const SockAddr& to) {
    std::size_t n = 0;
    for (const auto& [addr, bytes] : batch) {
        if (addr == to && bytes.size() > 5 &&
            (bytes[5] == traffic::kind_set || bytes[5] == traffic::kind_dispatch_set)) {
            n += bytes.size();
        }
    }
    return n;
}

inline std::vector<std::uint16_t> ids_of(const std::vector<TrafficCar>& cars) {
    std::vector<std::uint16_t> out;
    for (const TrafficCar& c : cars) {
        out.push_back(c.id);
    }
    return out;
}

struct TrafficTable {
    Server server;
    // A deque keeps references to trainers valid while more join.
    std::deque<Trainer> trainers;
    std::deque<Vec3> where;
    Instant now = at(0);

    explicit TrafficTable(Config c = test_config()) : server(std::move(c), at(0)) {}

    // Joins a trainer at 127.0.0.<n>, sends its first State at `pos` with `caps` (none for a
    // trainer that knows nothing of traffic).
    Trainer& add(const std::string& name, Vec3 pos, std::optional<traffic::Caps> caps) {
        const auto host = static_cast<std::uint8_t>(10 + trainers.size());
        Trainer& t = trainers.emplace_back(loop_addr(host), name);
        where.push_back(pos);
        t.join(server, now);
        t.send(server, t.state(on_foot(pos), caps ? caps->record() : Bytes{}), now);
        server.log_lines.clear();  // the join line; the tests look at traffic lines only
        return t;
    }

    Vec3& pos_of(const Trainer& t) {
        for (std::size_t i = 0; i < trainers.size(); ++i) {
            if (&trainers[i] == &t) {
                return where[i];
            }
        }
        return where.front();
    }

    Batch move(Trainer& t, Vec3 pos, Bytes ext = {}) {
        pos_of(t) = pos;
        return t.send(server, t.state(on_foot(pos), std::move(ext)), now);
    }

    Batch send(Trainer& t, const Bytes& datagram) { return t.send(server, datagram, now); }

    // Every part of a set, in order; returns all answers.
    Batch send_set(Trainer& t, std::uint16_t set_id, const std::vector<TrafficCar>& cars,
                   const std::optional<std::vector<TrafficPed>>& peds = std::nullopt) {
        return send_parts(t, &Trainer::traffic_report, set_reports(set_id, cars, peds));
    }

    Batch send_dispatch(Trainer& t, std::uint16_t set_id, const std::vector<TrafficCar>& cars,
                        const std::optional<std::vector<TrafficPed>>& peds = std::nullopt) {
        return send_parts(t, &Trainer::dispatch_report, set_reports(set_id, cars, peds));
    }

    // Each part packed by `pack`, in order; returns all answers.
    Batch send_parts(Trainer& t, Bytes (Trainer::*pack)(TrafficReport) const,
                     std::vector<TrafficReport> parts) {
        Batch out;
        for (TrafficReport& r : parts) {
            Batch b = send(t, (t.*pack)(std::move(r)));
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    // Whole milliseconds, so that intervals compare exactly.
    void set_time(double secs) { now = at_ms(std::llround(secs * 1000.0)); }

    Batch tick_at(double secs) {
        set_time(secs);
        return server.tick(now);
    }

    // Ticks every 50 ms from the current time up to `secs`, re-sending every trainer's State
    // once a second so nobody times out; returns every tick's datagrams.
    Batch run_until(double secs) {
        Batch out;
        const auto ms = static_cast<std::int64_t>(secs * 1000.0 + 0.5);
        auto t = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin()).count();
        // Bounded by the target time: one step per 50 ms.
        for (int guard = 0; t < ms && guard < 100000; ++guard) {
            t = std::min<std::int64_t>(t + 50, ms);
            now = at_ms(t);
            if (t % 1000 == 0) {
                for (std::size_t i = 0; i < trainers.size(); ++i) {
                    trainers[i].send(server, trainers[i].state(on_foot(where[i])), now);
                }
            }
            Batch b = server.tick(now);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    Player& player(const Trainer& t) { return *server.player_by_id(t.id); }

    const TrafficEnt* ent(std::uint16_t owner, std::uint16_t local) const {
        for (const TrafficEnt& e : server.traffic.ents) {
            if (e.owner == owner && e.local == local) {
                return &e;
            }
        }
        return nullptr;
    }

    std::vector<std::string> take_log() {
        std::vector<std::string> lines;
        lines.swap(server.log_lines);
        return lines;
    }
};

// Ann owns the traffic that Bob follows; both at the origin, Ann with the smaller id.
struct OwnerAndFollower : TrafficTable {
    Trainer& ann;
    Trainer& bob;

    explicit OwnerAndFollower(Config c = test_config(), traffic::Caps bob_caps = police)
        : TrafficTable(std::move(c)),
          ann(add("Ann", {0, 0, 0}, police)),
          bob(add("Bob", {10, 0, 0}, bob_caps)) {
        tick_at(0.05);
        take_log();
    }
};

}  // namespace halvard::testing
