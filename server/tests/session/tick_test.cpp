// The tick: time-outs, what each snapshot holds, one-shot records, the vehicle and handle
// upkeep, forgetting stale join bookkeeping, and the empty server's ticks that the loop sleeps
// through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::at_ms;
using testing::car_state;
using testing::concat;
using testing::kinds;
using testing::loop_addr;
using testing::on_foot;
using testing::player_ids;
using testing::record;
using testing::sent_to;
using testing::snapshot_to;
using testing::test_config;
using testing::Trainer;
using testing::vehicle_ids;

class TickTest : public ::testing::Test {
protected:
    void join_all(Instant now) {
        for (Trainer* t : {&a, &b, &c}) {
            ASSERT_TRUE(t->join(s, now));
        }
    }
    Server s{test_config(), at(0)};
    Trainer a{loop_addr(1), "Ann"};
    Trainer b{loop_addr(2), "Ben"};
    Trainer c{loop_addr(3), "Cat"};
};

TEST_F(TickTest, SilenceOfMoreThanTenSecondsTimesAPlayerOut) {
    join_all(at(0));
    b.send(s, b.state(on_foot({0, 0, 0})), at(1));
    s.log_lines.clear();

    Batch out = s.tick(at(10));  // a and c: exactly 10.000 s
    EXPECT_EQ(s.players.size(), 3u);
    EXPECT_TRUE(sent_to<Bye>(out, a.addr).empty());

    out = s.tick(at(10.001));
    ASSERT_EQ(s.players.size(), 1u);
    EXPECT_EQ(s.players[0].id, b.id);
    // The farewells come first, in table order, and the removed get no snapshot.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].first, a.addr);
    EXPECT_EQ(out[0].second, (Bytes{'M', 'Y', 'C', 'P', 2, 6, 6}));
    EXPECT_EQ(out[1].first, c.addr);
    EXPECT_EQ(out[1].second, (Bytes{'M', 'Y', 'C', 'P', 2, 6, 6}));
    EXPECT_EQ(kinds(out).size(), 3u);
    EXPECT_EQ(kinds(out)[2], (std::pair<SockAddr, std::uint8_t>{b.addr, 7}));
    EXPECT_EQ(s.log_lines, (std::vector<std::string>{"Ann left (timed out). 2 playing.",
                                                     "Cat left (timed out). 1 playing."}));

    // A clock that steps back times nobody out.
    EXPECT_EQ(s.tick(at(0.5)).size(), 1u);
    EXPECT_EQ(s.players.size(), 1u);
}

TEST_F(TickTest, SnapshotHoldsWhatIsWithinTheStreamRadius) {
    s.settings.stream_radius = 100;
    join_all(at(0));
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    b.send(s, b.state(on_foot({60, 80, 0})), at(1));      // exactly 100 m
    c.send(s, c.state(on_foot({60, 80.01f, 0})), at(1));  // just beyond
    b.send(s, b.vehicle(1, car_state(11, {100, 0, 0})), at(1));
    // 156 m from c: still c's to simulate (nobody is nearer), but beyond everyone's radius.
    c.send(s, c.vehicle(1, car_state(12, {200, 150, 0})), at(1));
    const std::uint16_t near_car = b.vehicle_ids.at(1);
    const std::uint16_t far_car = c.vehicle_ids.at(1);

    const Batch out = s.tick(at(1.25));
    const auto sa = snapshot_to(out, a.addr);
    ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(player_ids(*sa), std::vector<std::uint16_t>{b.id});
    EXPECT_EQ(vehicle_ids(*sa), std::vector<std::uint16_t>{near_car});
    EXPECT_EQ(sa->tick, 1u);
    EXPECT_EQ(sa->clock_ms, 1250u);
    EXPECT_EQ(sa->players_total, 3);
    EXPECT_EQ(sa->max_players, 8);
    EXPECT_EQ(sa->part, 0);
    EXPECT_EQ(sa->parts, 1);

    const PlayerEntry& e = sa->players[0];
    EXPECT_EQ(e.name, "Ben");
    EXPECT_EQ(e.seq, 1);
    EXPECT_EQ(e.state.pos, (Vec3{60, 80, 0}));
    const VehicleEntry& v = sa->vehicles[0];
    EXPECT_EQ(v.controller, b.id);
    EXPECT_EQ(v.seq, 1);
    EXPECT_EQ(v.state.ident, 11u);

    const auto sb = snapshot_to(out, b.addr);
    const auto sc = snapshot_to(out, c.addr);
    ASSERT_TRUE(sb && sc);
    EXPECT_EQ(player_ids(*sb), (std::vector<std::uint16_t>{a.id, c.id}));
    EXPECT_EQ(vehicle_ids(*sb), std::vector<std::uint16_t>{near_car});
    EXPECT_EQ(player_ids(*sc), std::vector<std::uint16_t>{b.id});
    EXPECT_EQ(vehicle_ids(*sc), (std::vector<std::uint16_t>{near_car, far_car}));
    EXPECT_EQ(sc->vehicles[1].controller, c.id);
}

TEST_F(TickTest, PlayerWithoutAStateSeesOnlyItsOwnCarsAndIsSeenByNobody) {
    join_all(at(0));
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    b.send(s, b.state(on_foot({1, 0, 0})), at(1));
    c.send(s, c.vehicle(1, car_state(5, {0, 0, 0})), at(1));
    a.send(s, a.vehicle(1, car_state(6, {0, 0, 0})), at(1));

    const Snapshot sc = s.snapshot_for(2, at(1));
    EXPECT_TRUE(sc.players.empty());
    EXPECT_EQ(vehicle_ids(sc), std::vector<std::uint16_t>{c.vehicle_ids.at(1)});
    EXPECT_EQ(player_ids(s.snapshot_for(0, at(1))), std::vector<std::uint16_t>{b.id});
    EXPECT_EQ(player_ids(s.snapshot_for(1, at(1))), std::vector<std::uint16_t>{a.id});

    // Until c says where it is, the upkeep hands its car to someone who is near it.
    const Batch out = s.tick(at(1.05));
    EXPECT_TRUE(snapshot_to(out, c.addr)->vehicles.empty());
    EXPECT_EQ(s.vehicle_by_id(c.vehicle_ids.at(1))->controller, a.id);
}

TEST_F(TickTest, OneShotRecordsGoOutInOneTickOnly) {
    join_all(at(0));
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    b.send(s, b.state(on_foot({0, 0, 0}), concat({record(1, {1}), record(2, {2}), record(9)})),
           at(1));
    b.send(
        s,
        b.vehicle(1, car_state(5, {0, 0, 0}), concat({record(3, {3}), record(5, {5}), record(8)})),
        at(1));

    const auto first = snapshot_to(s.tick(at(1.05)), a.addr);
    ASSERT_TRUE(first && first->players.size() == 1 && first->vehicles.size() == 1);
    EXPECT_EQ(first->players[0].ext, concat({record(1, {1}), record(2, {2}), record(9)}));
    EXPECT_EQ(first->vehicles[0].ext, concat({record(3, {3}), record(5, {5}), record(8)}));

    const auto second = snapshot_to(s.tick(at(1.1)), a.addr);
    ASSERT_TRUE(second && second->players.size() == 1 && second->vehicles.size() == 1);
    EXPECT_EQ(second->players[0].ext, concat({record(1, {1}), record(9)}));
    EXPECT_EQ(second->vehicles[0].ext, concat({record(5, {5}), record(8)}));
}

TEST(KeepOnly, KeepsListedWholeRecordsAndDropsACutOffTail) {
    struct Case {
        Bytes in;
        std::vector<std::uint8_t> types;
        Bytes want;
    };
    const std::vector<Case> cases = {
        {{1, 1, 0xA, 2, 0, 4, 2, 0xB, 0xC, 9, 5, 1}, {1, 4, 9}, {1, 1, 0xA, 4, 2, 0xB, 0xC}},
        {{2, 1, 7, 1, 0}, {1, 4, 9}, {1, 0}},
        {{1, 1, 7, 4, 0}, {}, {}},
        {{5, 0, 8, 3, 1, 2, 3, 5}, {5, 8}, {5, 0, 8, 3, 1, 2, 3}},
        {{}, {1}, {}},
        {{1}, {1}, {}},
    };
    for (const Case& c : cases) {
        Bytes b = c.in;
        keep_only(b, c.types);
        EXPECT_EQ(b, c.want);
    }
}

TEST_F(TickTest, BigSnapshotsAreSplitIntoPartsForTheSamePlayer) {
    join_all(at(0));
    const Bytes big =
        concat({record(1, Bytes(250, 1)), record(4, Bytes(250, 4)), record(9, Bytes(250, 9))});
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    b.send(s, b.state(on_foot({0, 0, 0}), big), at(1));
    c.send(s, c.state(on_foot({0, 0, 0}), big), at(1));

    const Batch out = s.tick(at(1.05));
    const auto parts = sent_to<Snapshot>(out, a.addr);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].part, 0);
    EXPECT_EQ(parts[1].part, 1);
    EXPECT_EQ(parts[0].parts, 2);
    const auto whole = snapshot_to(out, a.addr);
    EXPECT_EQ(player_ids(*whole), (std::vector<std::uint16_t>{b.id, c.id}));
    EXPECT_EQ(whole->players[1].ext, big);
    // Snapshots go out player by player, every part of one before the next player's.
    const auto k = kinds(out);
    ASSERT_EQ(k.size(), 4u);
    EXPECT_EQ(k[0].first, a.addr);
    EXPECT_EQ(k[1].first, a.addr);
    EXPECT_EQ(k[2].first, b.addr);
}

// The tick writes every entry once and cuts each recipient's parts from those bytes; each
// player must still get exactly what its own snapshot gives when split on its own, whatever
// it sees, with or without a world, in one part or in several.
TEST_F(TickTest, EveryPlayerGetsItsOwnSnapshotByteForByte) {
    s.settings.world = WorldMode::Lead;  // Ann leads: her snapshots alone carry no world
    s.settings.stream_radius = 400;
    join_all(at(0));
    Trainer d{loop_addr(4), "Dan"};  // never says where it is
    ASSERT_TRUE(d.join(s, at(0)));
    // Only records that outlive the tick, so that the snapshots can be built again after it.
    a.send(s, a.state(on_foot({0, 0, 0}), record(1, Bytes(200, 1))), at(1));
    b.send(
        s,
        b.state(on_foot({300, 0, 0}), concat({record(4, Bytes(250, 4)), record(9, Bytes(250, 9))})),
        at(1));
    c.send(s, c.state(on_foot({600, 0, 0}), record(1, Bytes(100, 3))), at(1));
    a.send(s, a.vehicle(1, car_state(1, {10, 0, 0}), record(5, Bytes(250, 5))), at(1));
    a.send(s, a.vehicle(2, car_state(2, {20, 0, 0}), record(8, Bytes(250, 8))), at(1));
    b.send(s, b.vehicle(1, car_state(3, {5000, 0, 0})), at(1));
    c.send(s, c.vehicle(1, car_state(4, {590, 0, 0}), record(5, Bytes(200, 6))), at(1));

    const Batch out = s.tick(at(1.05));
    const std::vector<std::size_t> want_parts{2, 2, 1, 1};
    ASSERT_EQ(s.players.size(), want_parts.size());
    for (std::size_t i = 0; i < s.players.size(); ++i) {
        SCOPED_TRACE(s.players[i].name);
        std::vector<Bytes> got;
        for (Bytes& d : testing::datagrams_to(out, s.players[i].addr)) {
            if (d.size() > 5 && d[5] == Snapshot::kind) {
                got.push_back(std::move(d));
            }
        }
        const std::vector<Bytes> want = s.snapshot_for(i, at(1.05)).encode_split();
        EXPECT_EQ(got.size(), want_parts[i]);
        EXPECT_EQ(got, want);
    }
}

TEST_F(TickTest, AbandonedCarsGoAndTheirHandlesWithThem) {
    join_all(at(0));
    a.send(s, a.vehicle(1, car_state(5, {3000, 0, 0})), at(0));
    a.send(s, a.vehicle(2, car_state(6, {0, 0, 0})), at(0));
    for (double t = 1; t <= 60; t += 9.5) {
        a.send(s, a.state(on_foot({0, 0, 0})), at(t));
    }
    s.tick(at(60));
    EXPECT_EQ(s.vehicles.size(), 2u);  // 60 s is not yet more than 60 s
    EXPECT_EQ(s.players.size(), 1u);   // b and c fell silent long ago
    s.tick(at(60.01));
    ASSERT_EQ(s.vehicles.size(), 1u);
    EXPECT_EQ(s.vehicles[0].state.ident, 6u);
    EXPECT_EQ(s.players[0].vehicle_handles.count(1), 0u);
    EXPECT_EQ(s.players[0].vehicle_handles.count(2), 1u);
}

TEST_F(TickTest, JoinBookkeepingIsForgottenAfterAMinute) {
    s.pending_joins[loop_addr(1)] = PendingJoin{"x", at(1), 5, 1, false};
    s.pending_joins[loop_addr(2)] = PendingJoin{"y", at(100), 6, 1, false};  // in the future
    s.version_notices[loop_addr(1)] = VersionNotice{at(2), at(2)};
    s.join_budgets[loop_addr(1).ip] = Budget{59, 1};
    s.join_budgets[loop_addr(2).ip] = Budget{58, 1};

    s.tick(at(60));                                      // second 60
    EXPECT_EQ(s.pending_joins.count(loop_addr(1)), 1u);  // 59 s old
    EXPECT_EQ(s.version_notices.size(), 1u);
    EXPECT_EQ(s.join_budgets.count(loop_addr(1).ip), 1u);
    EXPECT_EQ(s.join_budgets.count(loop_addr(2).ip), 0u);

    s.tick(at(61));
    EXPECT_EQ(s.pending_joins.count(loop_addr(1)), 0u);
    EXPECT_EQ(s.pending_joins.count(loop_addr(2)), 1u);
    EXPECT_EQ(s.version_notices.size(), 1u);
    s.tick(at(62));
    EXPECT_TRUE(s.version_notices.empty());
    EXPECT_TRUE(s.join_budgets.empty());
}

TEST_F(TickTest, TickCountGoesIntoEverySnapshot) {
    ASSERT_TRUE(a.join(s, at(0)));
    for (int i = 1; i <= 3; ++i) {
        const auto snap = snapshot_to(s.tick(at(0.05 * i)), a.addr);
        ASSERT_TRUE(snap.has_value());
        EXPECT_EQ(snap->tick, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(s.tick_count, 3u);
}

// Two servers with the same past: one ticks every 50 ms, the other sleeps through every tick
// that `idle_until` says has nothing to do and catches up on it. Nothing tells them apart.
class IdleTicks : public ::testing::Test {
protected:
    static Config fixed_clock() {
        Config settings = test_config();
        settings.world = WorldMode::Fixed;
        settings.minute_secs = 2;
        return settings;
    }

    // Ann drives a car with a one-shot record and leaves; Ben says Hello and never answers its
    // Welcome, which leaves join bookkeeping and a join to forget.
    static void play_and_leave(Server& server) {
        Trainer ann{loop_addr(1), "Ann"};
        Trainer ben{loop_addr(2), "Ben"};
        ASSERT_TRUE(ann.join(server, at(0)));
        ann.send(server, ann.state(on_foot({0, 0, 0})), at(0.2));
        ann.send(server, ann.vehicle(1, car_state(5, {10, 0, 0}), record(2, {7})), at(0.3));
        server.tick(at_ms(50));
        ann.send(server, ann.leave(), at(0.4));
        ASSERT_TRUE(ben.say_hello(server, at(0.45)));
        ASSERT_EQ(server.joining.size(), 1u);
    }

    // Ticks 2 to `last` of the schedule; the sleeper skips those before its `idle_until`.
    static std::size_t run_ticks(Server& server, int last, bool sleeps) {
        std::size_t skipped = 0;
        for (int k = 2; k <= last; ++k) {
            const Instant due = at_ms(50 * k);
            if (sleeps && due < server.idle_until()) {
                server.skip_ticks(1, due);
                ++skipped;
            } else {
                server.tick(due);
            }
        }
        return skipped;
    }

    Server ran{fixed_clock(), at(0)};
    Server slept{fixed_clock(), at(0)};
};

TEST_F(IdleTicks, ASleeperThatCatchesUpLooksLikeAServerThatTickedThroughout) {
    for (Server* server : {&ran, &slept}) {
        play_and_leave(*server);
    }
    constexpr int ticks = 90 * 20;  // 90 s: the car and the bookkeeping go in between
    EXPECT_EQ(run_ticks(ran, ticks, false), 0u);
    const std::size_t skipped = run_ticks(slept, ticks, true);
    // It woke for the car (abandoned after 60 s), Ben's join and the Hellos' bookkeeping only.
    EXPECT_GT(skipped, static_cast<std::size_t>(ticks - 20));

    EXPECT_EQ(slept.tick_count, ran.tick_count);
    EXPECT_EQ(slept.clock, ran.clock);
    EXPECT_EQ(slept.last_tick, ran.last_tick);
    EXPECT_EQ(slept.log_lines, ran.log_lines);
    EXPECT_TRUE(slept.vehicles.empty());
    EXPECT_EQ(slept.vehicles.size(), ran.vehicles.size());
    EXPECT_EQ(slept.pending_joins.size(), ran.pending_joins.size());
    EXPECT_EQ(slept.join_budgets.size(), ran.join_budgets.size());
    EXPECT_TRUE(slept.joining.empty());
    EXPECT_EQ(slept.joining.size(), ran.joining.size());
    // Nothing is left to forget: the sleeper would sleep until something arrives.
    EXPECT_EQ(slept.idle_until(), Instant::max());

    // Someone joins both: the same snapshot, byte for byte (tick number, server clock, time).
    const Instant join_at = at_ms(50 * ticks + 10);
    const Instant tick_at = at_ms(50 * (ticks + 1));
    std::vector<Bytes> snapshots;
    for (Server* server : {&ran, &slept}) {
        Trainer cat{loop_addr(3), "Cat"};
        ASSERT_TRUE(cat.join(*server, join_at));
        EXPECT_EQ(server->idle_until(), Instant::min());
        const Batch out = server->tick(tick_at);
        ASSERT_EQ(out.size(), 1u);
        snapshots.push_back(out[0].second);
    }
    EXPECT_EQ(snapshots[0], snapshots[1]);
}

// Ticks skipped in one step against the same ticks one at a time, each on its own instant of
// the schedule: the tick number, the clock and what a newcomer then sees are the same, across
// the boundaries the skipped ticks touch.
TEST(SkippedTicks, InOneStepTheyLeaveWhatTheyLeaveOneByOne) {
    constexpr std::uint64_t game_day = 24 * 60 * 2 * 20;  // ticks at 2 s a game minute
    const struct {
        const char* what;
        WorldMode world;
        float minute_secs;
        std::uint32_t tick_count;  // where the count stands before
        std::uint64_t ticks;
    } cases[] = {
        {"one", WorldMode::Fixed, 2, 0, 1},
        {"two", WorldMode::Fixed, 2, 0, 2},
        {"a game minute", WorldMode::Fixed, 2, 0, 40},
        {"just before midnight", WorldMode::Fixed, 2, 0, game_day - 1},
        {"across midnight", WorldMode::Fixed, 2, 0, game_day + 1},
        {"many days at a tenth of a second a minute", WorldMode::Fixed, 0.1f, 0, 200000},
        {"the tick number wraps", WorldMode::Fixed, 2, 0xFFFFFFF0u, 40},
        {"the clock stopped", WorldMode::Fixed, 0, 0, 5000},
        {"the lead's world", WorldMode::Lead, 2, 0, 5000},
        {"no world", WorldMode::Off, 2, 0, 5000},
        {"seven days", WorldMode::Fixed, 2, 0, 7 * 24 * 3600 * 20},
    };
    for (const auto& c : cases) {
        Config settings = test_config();
        settings.world = c.world;
        settings.minute_secs = c.minute_secs;
        settings.time = {23, 58};
        Server one_by_one(settings, at(0));
        Server in_one_step(settings, at(0));
        for (Server* server : {&one_by_one, &in_one_step}) {
            server->tick_count = c.tick_count;
            server->tick(at_ms(50));
        }
        for (std::uint64_t k = 0; k < c.ticks; ++k) {
            one_by_one.skip_ticks(1, at_ms(100 + 50 * static_cast<std::int64_t>(k)));
        }
        in_one_step.skip_ticks(c.ticks, at_ms(50 + 50 * static_cast<std::int64_t>(c.ticks)));

        EXPECT_EQ(in_one_step.tick_count, one_by_one.tick_count) << c.what;
        EXPECT_EQ(in_one_step.tick_count, static_cast<std::uint32_t>(c.tick_count + 1 + c.ticks))
            << c.what;
        EXPECT_EQ(in_one_step.clock, one_by_one.clock) << c.what;
        EXPECT_EQ(in_one_step.last_tick, one_by_one.last_tick) << c.what;
        EXPECT_EQ(in_one_step.fmt_world(), one_by_one.fmt_world()) << c.what;
        // A newcomer's first snapshot, byte for byte (tick number, server clock, time).
        const Instant join_at = one_by_one.last_tick + std::chrono::milliseconds(13);
        std::vector<Batch> seen;
        for (Server* server : {&one_by_one, &in_one_step}) {
            Trainer cat{loop_addr(3), "Cat"};
            ASSERT_TRUE(cat.join(*server, join_at)) << c.what;
            cat.send(*server, cat.state(on_foot({0, 0, 0})), join_at);
            seen.push_back(server->tick(join_at + std::chrono::milliseconds(37)));
        }
        EXPECT_EQ(seen[0], seen[1]) << c.what;
        EXPECT_EQ(seen[0].size(), 1u) << c.what;
    }
}

TEST(SkippedTicks, TheFixedClockReadsTheSameAfterItsSpeedOrTimeChanges) {
    Config settings = test_config();
    settings.world = WorldMode::Fixed;
    settings.minute_secs = 2;
    settings.time = {21, 30};
    Server one_by_one(settings, at(0));
    Server in_one_step(settings, at(0));
    const auto both = [&](auto&& change) {
        change(one_by_one);
        change(in_one_step);
    };
    // 10 s at 2 s a game minute, then 10 s at half a second, then a new time and 10 s more.
    std::int64_t ms = 0;
    const auto run = [&](std::uint64_t ticks) {
        for (std::uint64_t k = 1; k <= ticks; ++k) {
            one_by_one.skip_ticks(1, at_ms(ms + 50 * static_cast<std::int64_t>(k)));
        }
        ms += 50 * static_cast<std::int64_t>(ticks);
        in_one_step.skip_ticks(ticks, at_ms(ms));
        EXPECT_EQ(in_one_step.clock, one_by_one.clock) << ms;
    };
    run(200);
    EXPECT_DOUBLE_EQ(one_by_one.clock, 21 * 60 + 30 + 5.0);
    both([](Server& s) { s.command("timespeed 0.5", s.last_tick); });
    run(200);
    EXPECT_DOUBLE_EQ(one_by_one.clock, 21 * 60 + 30 + 25.0);
    both([](Server& s) { s.command("time 23:59", s.last_tick); });
    run(200);
    // 20 game minutes after 23:59: past midnight.
    EXPECT_NEAR(one_by_one.clock, 19.0, 1e-9);
}

TEST_F(IdleTicks, TheTicksHaveWorkUntilOneHasRunWithNobodyAndAgainOnceSomeoneJoins) {
    // A fresh server has not ticked yet.
    EXPECT_EQ(slept.idle_until(), Instant::min());
    slept.tick(at_ms(50));
    EXPECT_EQ(slept.idle_until(), Instant::max());

    Trainer ann{loop_addr(1), "Ann"};
    ASSERT_TRUE(ann.join(slept, at(0.06)));
    EXPECT_EQ(slept.idle_until(), Instant::min());
    ann.send(slept, ann.leave(), at(0.07));
    // Ann left, but her leaving is settled only by a tick.
    EXPECT_EQ(slept.idle_until(), Instant::min());
    slept.tick(at_ms(100));
    // Her Hello's bookkeeping: the budget of second 0 goes at second 2, her pending join at 60 s.
    EXPECT_EQ(slept.idle_until(), at(2));
    slept.tick(at(2));
    EXPECT_EQ(slept.idle_until(), at(0.06) + pending_join_lifetime);
}

TEST_F(IdleTicks, AJoinThatNeverAnswersIsDueTheFirstInstantPastItsTimeOut) {
    slept.tick(at_ms(50));
    Trainer ann{loop_addr(1), "Ann"};
    const Instant hello_at = at(0.06);
    ASSERT_TRUE(ann.say_hello(slept, hello_at));
    EXPECT_EQ(slept.idle_until(), at(2));  // the budget of second 0 goes first
    slept.tick(at(2));
    const Instant due = hello_at + silence_timeout + Instant::duration(1);
    EXPECT_EQ(slept.idle_until(), due);

    slept.tick(hello_at + silence_timeout);
    EXPECT_EQ(slept.joining.size(), 1u);
    slept.tick(due);
    EXPECT_TRUE(slept.joining.empty());
    EXPECT_TRUE(slept.log_lines.empty());
    EXPECT_EQ(slept.idle_until(), hello_at + pending_join_lifetime);
}

}  // namespace
}  // namespace halvard
