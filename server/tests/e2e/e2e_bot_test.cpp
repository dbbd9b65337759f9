// The simulated trainer against the real session server in one process, with made-up time:
// joining, the State and snapshot rhythm, relays, shared cars, life events, the traffic roles,
// and the ways a game ends.
#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "sim_bot.hpp"
#include "sim_table.hpp"

namespace halvard::testing {
namespace {

using sim::BotPlan;
using sim::Phase;
using namespace std::chrono_literals;

BotPlan plan(const std::string& name, float phase = 0) {
    BotPlan p;
    p.name = name;
    p.path.phase = phase;
    return p;
}

BotPlan quiet(const std::string& name, float phase = 0) {
    BotPlan p = plan(name, phase);
    p.traffic.share = false;
    p.event_every = {};
    return p;
}

TEST(SimBot, PlayersJoinSendAtTheWelcomeRateAndSeeEachOther) {
    SimTable t;
    for (int i = 0; i < 4; ++i) {
        t.add(quiet("bot" + std::to_string(i + 1), 1.5f * static_cast<float>(i)));
    }
    t.bots[3] = sim::Bot(
        [] {
            BotPlan p = quiet("bot4", 4.5f);
            p.rate = 50;
            return p;
        }(),
        0x7003);
    t.start_all();
    t.run(3.0);

    ASSERT_EQ(t.server.players.size(), 4u);
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < 4; ++i) {
        const sim::Bot& b = t.bots[i];
        SCOPED_TRACE(b.plan().name);
        ASSERT_EQ(b.phase(), Phase::Playing);
        ids.push_back(b.id());
        const Player* p = t.player_of(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->name, b.plan().name);
        // A current trainer takes both instant relays and life events.
        EXPECT_TRUE(p->instant_updates);
        EXPECT_TRUE(p->receives_events);
        EXPECT_EQ(b.stats().welcome->player_rate, 30);
        EXPECT_EQ(b.rate(), i == 3 ? 50u : 30u);

        // The State rhythm: one every 1/rate seconds from the Welcome on, each one accepted.
        const double played = t.seconds_playing(i);
        const double expected = played * b.rate();
        EXPECT_GE(static_cast<double>(b.stats().states_sent), expected - 1);
        EXPECT_LE(static_cast<double>(b.stats().states_sent), expected + 2);
        EXPECT_EQ(p->last_seq, std::optional<std::uint16_t>(b.stats().states_sent));

        // One snapshot per tick, every 50 ms exactly.
        const sim::Intervals& gaps = b.stats().snapshot_gaps;
        EXPECT_GE(b.stats().snapshots, 58u);
        EXPECT_EQ(b.stats().snapshots, b.stats().snapshot_datagrams);
        EXPECT_EQ(gaps.min, std::chrono::duration_cast<sim::Duration>(50ms));
        EXPECT_EQ(gaps.max, std::chrono::duration_cast<sim::Duration>(50ms));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    for (std::size_t i = 0; i < 4; ++i) {
        const sim::BotStats& s = t.bots[i].stats();
        SCOPED_TRACE(t.bots[i].plan().name);
        EXPECT_EQ(s.seen_in_snapshots.size(), 3u);
        for (std::size_t j = 0; j < 4; ++j) {
            if (j == i) {
                continue;
            }
            const std::uint16_t other = t.bots[j].id();
            EXPECT_GE(s.seen_in_snapshots.count(other) ? s.seen_in_snapshots.at(other) : 0, 55u);
            // Relays come at most every 500 / 30 = 16 ms per sender, so fewer than its States.
            const std::uint64_t relayed =
                s.updates_from.count(other) ? s.updates_from.at(other) : 0;
            EXPECT_GE(relayed, 40u);
            EXPECT_LE(relayed, t.bots[j].stats().states_sent);
        }
    }
    // Every relay names a State its sender sent, in the same made-up instant.
    std::uint64_t updates = 0;
    for (const sim::Bot& b : t.bots) {
        updates += b.stats().player_updates;
    }
    EXPECT_EQ(t.relay_unmatched, 0u);
    EXPECT_EQ(t.relay.count, updates);
    EXPECT_EQ(t.relay.max, sim::Duration{});
    // Only a window of recent States is remembered.
    const auto last = static_cast<std::uint16_t>(t.bots[0].stats().states_sent);
    EXPECT_TRUE(t.bots[0].state_sent_at(last).has_value());
    EXPECT_FALSE(t.bots[0].state_sent_at(static_cast<std::uint16_t>(last + 1)).has_value());
}

TEST(SimBot, DriverAndPassengerShareACarThatOthersSee) {
    SimTable t;
    BotPlan driver = quiet("driver");
    driver.drive = true;
    BotPlan rider = quiet("rider", 2);
    rider.ride = true;
    t.add(driver);
    t.add(rider, std::size_t{0});
    t.add(quiet("walker", 4));
    t.start_all();
    t.run(3.0);

    const sim::BotStats& d = t.bots[0].stats();
    ASSERT_TRUE(d.car.has_value());
    ASSERT_EQ(t.server.vehicles.size(), 1u);
    const Vehicle& car = t.server.vehicles.front();
    EXPECT_EQ(car.id, *d.car);
    EXPECT_EQ(car.driver, t.bots[0].id());
    EXPECT_EQ(car.controller, t.bots[0].id());
    // The car's own record travels with it.
    EXPECT_EQ(car.ext, (Bytes{5, 2, 0x11, 0x22}));

    const Player* r = t.player_of(1);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->state.has_value());
    EXPECT_TRUE(r->state->in_vehicle());
    EXPECT_EQ(r->state->vehicle, car.id);
    EXPECT_EQ(r->state->seat, 1);
    EXPECT_EQ(t.bots[1].stats().ride_car, std::optional<std::uint16_t>(car.id));

    EXPECT_EQ(d.riders_seen, (std::set<std::uint16_t>{t.bots[1].id()}));
    EXPECT_TRUE(t.bots[2].stats().cars_seen.contains(car.id));
    EXPECT_TRUE(t.bots[2].stats().riders_seen.empty());
}

TEST(SimBot, LifeEventsReachEveryOtherPlayer) {
    SimTable t;
    for (int i = 0; i < 3; ++i) {
        BotPlan p = quiet("ev" + std::to_string(i), static_cast<float>(i));
        p.event_every = 500ms;
        t.add(p);
    }
    t.start_all();
    t.run(2.2);
    std::uint64_t sent = 0;
    for (const sim::Bot& b : t.bots) {
        sent += b.stats().events_sent;
    }
    ASSERT_GE(sent, 9u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Everyone is within 300 m of everyone: each event reaches both others.
        EXPECT_EQ(t.bots[i].stats().events_received, sent - t.bots[i].stats().events_sent);
        EXPECT_EQ(t.player_of(i)->events_dropped, 0u);
    }
}

TEST(SimBot, OneOwnerSimulatesTrafficFollowersShowItWithStableIdsHitAndTakeOver) {
    SimTable t;
    for (int i = 0; i < 3; ++i) {
        BotPlan p = quiet("tr" + std::to_string(i), 2.0f * static_cast<float>(i));
        p.traffic.share = true;
        // Thirty cars do not fit one datagram: every set goes in parts.
        p.traffic.cars = 30;
        p.traffic.peds = 8;
        p.traffic.take_over = i == 2;
        t.add(p);
    }
    t.start_all();
    t.run(6.0);

    std::vector<std::size_t> owners;
    std::vector<std::size_t> followers;
    for (std::size_t i = 0; i < 3; ++i) {
        const Role r = t.bots[i].stats().role;
        if (r == Role::Owner) {
            owners.push_back(i);
        }
        if (r == Role::Follower) {
            followers.push_back(i);
        }
    }
    ASSERT_EQ(owners.size(), 1u);
    ASSERT_EQ(followers.size(), 2u);
    const sim::Bot& owner = t.bots[owners[0]];
    const sim::BotStats& o = owner.stats();
    EXPECT_GE(o.sets_sent, 5u);
    EXPECT_GE(o.updates_sent, 5u);
    EXPECT_EQ(o.report_datagrams_sent, 2 * o.sets_sent + o.updates_sent);

    for (std::size_t f : followers) {
        const sim::BotStats& s = t.bots[f].stats();
        SCOPED_TRACE(t.bots[f].plan().name);
        EXPECT_EQ(s.traffic_owner, owner.id());
        EXPECT_GE(s.traffic_sets, 5u);
        EXPECT_GE(s.traffic_updates, 1u);
        EXPECT_EQ(s.traffic_ids_seen.size(), 38u);
        EXPECT_EQ(s.traffic_id_changes, 0u);
        EXPECT_GE(s.hits_sent, 3u);
    }
    // Every hit reached the owner as one of its own cars.
    EXPECT_GE(o.hits_received, 6u);
    EXPECT_EQ(o.hits_unknown, 0u);

    // The take-over: the car keeps its server id as a vehicle of the taker, leaves the traffic
    // and is no longer simulated by its owner.
    const sim::Bot& taker = t.bots[2];
    ASSERT_EQ(taker.stats().role, Role::Follower);
    const sim::BotStats& k = taker.stats();
    ASSERT_TRUE(k.take_over_target.has_value());
    ASSERT_EQ(k.took, k.take_over_target);
    const Vehicle* v = t.server.vehicle_by_id(*k.took);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->owner, taker.id());
    EXPECT_EQ(v->controller, taker.id());
    // The taker keeps its car alive: its updates go on being accepted after the take-over.
    ASSERT_TRUE(v->last_seq.has_value());
    EXPECT_GE(*v->last_seq, 30);
    EXPECT_EQ(taker.shown().count(*k.took), 0u);
    EXPECT_EQ(taker.shown().size(), 37u);
    ASSERT_FALSE(o.taken_from_us.empty());
    EXPECT_EQ(o.taken_from_us.front().sid, *k.took);
    const std::uint16_t local = o.taken_from_us.front().local;
    const auto cars = owner.owned_cars(t.now);
    EXPECT_EQ(cars.size(), 29u);
    EXPECT_TRUE(
        std::none_of(cars.begin(), cars.end(), [&](const TrafficCar& c) { return c.id == local; }));
}

TEST(SimBot, EightJoinAtOnceThroughTheHelloLimitAndANinthIsTurnedAway) {
    Config c = test_config();
    c.max_players = 8;
    SimTable t(c);
    for (int i = 0; i < 9; ++i) {
        t.add(quiet("j" + std::to_string(i)));
    }
    // Bot 8 starts last, after the others have all joined.
    for (std::size_t i = 0; i < 8; ++i) {
        t.bots[i].start(t.now);
    }
    t.run(2.5);
    t.bots[8].start(t.now);
    t.run(0.5);

    int retried = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.bots[i].phase(), Phase::Playing);
        // Five Hellos a second from one IP address are answered; the rest try again.
        EXPECT_LE(t.bots[i].stats().hellos_sent, 2u);
        retried += t.bots[i].stats().hellos_sent == 2 ? 1 : 0;
    }
    EXPECT_EQ(retried, 3);
    const sim::Bot& ninth = t.bots[8];
    EXPECT_EQ(ninth.phase(), Phase::Ended);
    EXPECT_EQ(ninth.end(), sim::End::Bye);
    EXPECT_EQ(ninth.stats().byes, (std::vector<ByeReason>{ByeReason::Full}));
    EXPECT_EQ(ninth.end_reason(), "the server is full");
    EXPECT_EQ(ninth.stats().hellos_sent, 1u);
}

TEST(SimBot, WaysAGameEnds) {
    struct Case {
        const char* what;
        std::function<void(SimTable&)> act;
        sim::End end;
        std::vector<ByeReason> byes;
        std::size_t players_left;  // on the server, of two
    };
    const std::vector<Case> cases = {
        {"kick",
         [](SimTable& t) { t.deliver(t.server.command("kick a", t.now).batch); },
         sim::End::Bye,
         {ByeReason::Kicked},
         1},
        {"ban",
         [](SimTable& t) { t.deliver(t.server.command("ban a", t.now).batch); },
         sim::End::Bye,
         {ByeReason::Banned},
         1},
        {"stop",
         [](SimTable& t) { t.deliver(t.server.stop_all(t.now)); },
         sim::End::Bye,
         {ByeReason::Stopping},
         0},
        {"leave",
         [](SimTable& t) {
             auto d = t.bots[0].leave(t.now);
             ASSERT_TRUE(d.has_value());
             t.send(0, *d);
         },
         sim::End::Left,
         {},
         1},
        // The server goes quiet for the bot: it gives up after ten seconds of silence.
        {"silence", [](SimTable& t) { t.cut[0] = true; }, sim::End::Silent, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimTable t;
        t.add(quiet("a"));
        t.add(quiet("b", 3));
        t.start_all();
        t.run(1.0);
        ASSERT_EQ(t.bots[0].phase(), Phase::Playing);
        c.act(t);
        t.run(c.end == sim::End::Silent ? 10.5 : 0.2);
        EXPECT_EQ(t.bots[0].phase(), Phase::Ended);
        EXPECT_EQ(t.bots[0].end(), c.end);
        EXPECT_EQ(t.bots[0].stats().byes, c.byes);
        EXPECT_EQ(t.server.players.size(), c.players_left);
        // An ended bot sends nothing more.
        EXPECT_TRUE(t.bots[0].poll(t.now + 1s).empty());
        EXPECT_FALSE(t.bots[0].leave(t.now).has_value());
    }
}

}  // namespace
}  // namespace halvard::testing
