// A short session played from start to end: three trainers join, drive and share a car, the
// driver's seat changes hands, one trainer falls silent and times out, and the world switches
// from the lead's time to the server's clock. After every tick each player's snapshot must hold
// exactly what that player should see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::car_state;
using testing::concat;
using testing::in_car;
using testing::loop_addr;
using testing::on_foot;
using testing::player_ids;
using testing::record;
using testing::sent_to;
using testing::snapshot_to;
using testing::test_config;
using testing::Trainer;
using testing::vehicle_ids;

using Ids = std::vector<std::uint16_t>;

struct View {
    const Trainer* who;
    Ids players;
    Ids vehicles;
    std::optional<World> world;
};

class Scenario : public ::testing::Test {
protected:
    // Runs one tick and checks every listed player's snapshot; returns the tick's batch.
    Batch tick_and_expect(double t, const std::vector<View>& views) {
        const Batch out = s.tick(at(t));
        for (const View& v : views) {
            SCOPED_TRACE(v.who->name + " at " + std::to_string(t));
            const auto parts = sent_to<Snapshot>(out, v.who->addr);
            EXPECT_EQ(parts.size(), 1u);
            const auto snap = snapshot_to(out, v.who->addr);
            if (!snap) {
                ADD_FAILURE() << "no snapshot";
                continue;
            }
            EXPECT_EQ(snap->tick, s.tick_count);
            EXPECT_EQ(snap->players_total, s.players.size());
            EXPECT_EQ(player_ids(*snap), v.players);
            EXPECT_EQ(vehicle_ids(*snap), v.vehicles);
            EXPECT_EQ(snap->world, v.world);
        }
        return out;
    }
    const PlayerEntry* entry_of(const Batch& out, const Trainer& to, const Trainer& about) {
        last_ = snapshot_to(out, to.addr);
        if (!last_) {
            return nullptr;
        }
        for (const PlayerEntry& e : last_->players) {
            if (e.id == about.id) {
                return &e;
            }
        }
        return nullptr;
    }
    const VehicleEntry* car_seen_by(const Batch& out, const Trainer& to, std::uint16_t car) {
        last_ = snapshot_to(out, to.addr);
        if (!last_) {
            return nullptr;
        }
        for (const VehicleEntry& e : last_->vehicles) {
            if (e.id == car) {
                return &e;
            }
        }
        return nullptr;
    }

    Server s{[] {
                 Config c = test_config();
                 c.stream_radius = 200;
                 return c;
             }(),
             at(0)};
    Trainer a{loop_addr(1), "Ann"};
    Trainer b{loop_addr(2), "Ben"};
    Trainer c{loop_addr(3), "Cat"};
    std::optional<Snapshot> last_;
};

TEST_F(Scenario, ThreeTrainersPlayAShortSession) {
    // ---- everybody joins; nobody has said where they are ----
    for (Trainer* t : {&a, &b, &c}) {
        ASSERT_TRUE(t->join(s, at(0)));
    }
    EXPECT_EQ(s.log_lines.back(), "Cat joined from 127.0.0.3:40000. 3 playing.");
    tick_and_expect(0.05, {{&a, {}, {}, {}}, {&b, {}, {}, {}}, {&c, {}, {}, {}}});

    // ---- first states: b exactly at the stream radius from a, c just beyond it ----
    a.hour = 8;
    a.minute = 15;
    a.weather = 2;
    a.send(s, a.state(on_foot({0, 0, 0}), concat({record(1, {0xA1}), record(2, {0xA2})})),
           at(0.06));
    b.send(s, b.state(on_foot({200, 0, 0})), at(0.06));
    c.send(s, c.state(on_foot({0, 200.01f, 0})), at(0.06));
    const World lead_time{2, 8, 15};
    Batch out = tick_and_expect(
        0.10, {{&a, {b.id}, {}, {}}, {&b, {a.id}, {}, lead_time}, {&c, {}, {}, lead_time}});
    ASSERT_NE(entry_of(out, b, a), nullptr);
    EXPECT_EQ(entry_of(out, b, a)->ext, concat({record(1, {0xA1}), record(2, {0xA2})}));
    EXPECT_EQ(entry_of(out, b, a)->name, "Ann");
    out = tick_and_expect(
        0.15, {{&a, {b.id}, {}, {}}, {&b, {a.id}, {}, lead_time}, {&c, {}, {}, lead_time}});
    ASSERT_NE(entry_of(out, b, a), nullptr);
    EXPECT_EQ(entry_of(out, b, a)->ext, record(1, {0xA1})) << "the one-shot record went once";

    // ---- a makes a car and drives it, b rides along, c comes closer ----
    out = a.send(
        s, a.vehicle(1, car_state(0xCAFE, {0, 0, 0}), concat({record(5, {1}), record(3, {9})})),
        at(0.16));
    const std::uint16_t car = a.vehicle_ids.at(1);
    EXPECT_EQ(sent_to<VehicleId>(out, a.addr), (std::vector<VehicleId>{{1, car}}));
    a.send(s, a.state(in_car({0, 0, 0}, car, 0)), at(0.16));
    b.send(s, b.state(in_car({5, 0, 0}, car, 1)), at(0.16));
    c.send(s, c.state(on_foot({100, 0, 0})), at(0.16));
    EXPECT_EQ(s.vehicle_by_id(car)->driver, a.id);

    out = tick_and_expect(0.20, {{&a, {b.id, c.id}, {car}, {}},
                                 {&b, {a.id, c.id}, {car}, lead_time},
                                 {&c, {a.id, b.id}, {car}, lead_time}});
    ASSERT_NE(car_seen_by(out, c, car), nullptr);
    EXPECT_EQ(car_seen_by(out, c, car)->controller, a.id);
    EXPECT_EQ(car_seen_by(out, c, car)->ext, concat({record(3, {9}), record(5, {1})}));
    EXPECT_EQ(entry_of(out, c, b)->state.seat, 1);
    out = tick_and_expect(0.25, {{&a, {b.id, c.id}, {car}, {}},
                                 {&b, {a.id, c.id}, {car}, lead_time},
                                 {&c, {a.id, b.id}, {car}, lead_time}});
    EXPECT_EQ(car_seen_by(out, b, car)->ext, record(5, {1}));

    // ---- a gets out; b may take the wheel only after a whole second ----
    a.send(s, a.state(on_foot({2, 0, 0})), at(0.30));
    b.send(s, b.state(in_car({5, 0, 0}, car, 0)), at(0.30));
    out = tick_and_expect(0.35, {{&a, {b.id, c.id}, {car}, {}},
                                 {&b, {a.id, c.id}, {car}, lead_time},
                                 {&c, {a.id, b.id}, {car}, lead_time}});
    EXPECT_FALSE(entry_of(out, a, b)->state.in_vehicle()) << "the seat was still held for a";
    EXPECT_EQ(car_seen_by(out, a, car)->controller, a.id);
    EXPECT_EQ(s.vehicle_by_id(car)->driver, 0);

    b.send(s, b.state(in_car({5, 0, 0}, car, 0)), at(1.31));
    out = tick_and_expect(1.35, {{&a, {b.id, c.id}, {car}, {}},
                                 {&b, {a.id, c.id}, {car}, lead_time},
                                 {&c, {a.id, b.id}, {car}, lead_time}});
    EXPECT_TRUE(entry_of(out, c, b)->state.in_vehicle());
    EXPECT_EQ(car_seen_by(out, c, car)->controller, b.id);
    EXPECT_EQ(car_seen_by(out, c, car)->seq, 0) << "a new controller starts afresh";

    // The new driver's updates count; the old controller's no longer do.
    b.send(s, b.vehicle(50, car_state(0xCAFE, {30, 0, 0}), {}, car), at(1.36));
    a.send(s, a.vehicle(1, car_state(0xCAFE, {99, 0, 0})), at(1.36));
    out = tick_and_expect(1.40, {{&a, {b.id, c.id}, {car}, {}},
                                 {&b, {a.id, c.id}, {car}, lead_time},
                                 {&c, {a.id, b.id}, {car}, lead_time}});
    EXPECT_EQ(car_seen_by(out, a, car)->state.pos, (Vec3{30, 0, 0}));
    EXPECT_EQ(car_seen_by(out, a, car)->seq, 1);

    // ---- c falls silent; a and b keep talking ----
    for (double t : {5.0, 10.0}) {
        a.send(s, a.state(on_foot({2, 0, 0})), at(t));
        b.send(s, b.state(in_car({30, 0, 0}, car, 0)), at(t));
    }
    s.log_lines.clear();
    tick_and_expect(10.15, {{&a, {b.id, c.id}, {car}, {}},
                            {&b, {a.id, c.id}, {car}, lead_time},
                            {&c, {a.id, b.id}, {car}, lead_time}});
    out = tick_and_expect(10.20, {{&a, {b.id}, {car}, {}}, {&b, {a.id}, {car}, lead_time}});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].first, c.addr);
    EXPECT_EQ(sent_to<Bye>(out, c.addr), (std::vector<Bye>{{ByeReason::TimedOut}}));
    EXPECT_EQ(sent_to<Snapshot>(out, c.addr).size(), 0u);
    EXPECT_EQ(s.log_lines, std::vector<std::string>{"Cat left (timed out). 2 playing."});

    // ---- the operator hands the time to the server's clock: everybody gets it, a too ----
    s.settings.world = WorldMode::Fixed;
    s.clock = 600;
    const World fixed{weather_off, 10, 0};
    tick_and_expect(10.25, {{&a, {b.id}, {car}, fixed}, {&b, {a.id}, {car}, fixed}});

    // ---- the server stops ----
    const Batch byes = s.stop_all(at(11));
    EXPECT_EQ(sent_to<Bye>(byes, a.addr), (std::vector<Bye>{{ByeReason::Stopping}}));
    EXPECT_EQ(sent_to<Bye>(byes, b.addr), (std::vector<Bye>{{ByeReason::Stopping}}));
    EXPECT_EQ(byes.size(), 2u);
}

}  // namespace
}  // namespace halvard
