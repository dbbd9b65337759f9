// The console's traffic listing: who shares traffic with whom, and the registry totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "traffic/traffic.hpp"
#include "traffic_fixture.hpp"

namespace halvard {
namespace {

using namespace halvard::testing;

// With no players and no ids handed out, the totals line is left out as well, so the answer is
// this one sentence.
TEST(TrafficListing, NobodyAtAll) {
    TrafficTable t;
    EXPECT_EQ(t.server.traffic_listing(t.now),
              (std::vector<std::string>{"Nobody shares traffic."}));
}

TEST(TrafficListing, TotalsStayOnceIdsWereHandedOut) {
    // The two cars sent below take the two ids that the totals go on counting after sharing has
    // stopped.
    TrafficTable t;
    Trainer& ann = t.add("Ann", {0, 0, 0}, police);
    t.add("Bob", {10, 0, 0}, police);
    t.tick_at(0.05);
    t.send_set(ann, 1, row_of_cars(2));
    // Ann now says she shares nothing, and the group falls apart.
    t.move(ann, {0, 0, 0}, traffic::Caps{false, true, true}.record());
    // The tick regroups the players, which is why Bob is then listed with his own traffic. Ann,
    // sharing nothing, has no line.
    t.tick_at(0.1);
    EXPECT_EQ(t.server.traffic_listing(t.now),
              (std::vector<std::string>{
                  "Bob          own traffic, nobody near; got 0 dispatch sets (0 left out for "
                  "budget)",
                  "Traffic totals: 2 id allocs, 0 evictions, 0 grace rescues, 0 expired, 0 cap "
                  "drops (0 in grace now)"}));
    // No tick follows this move, yet Bob's line is already gone from the next listing: it goes by
    // what each player shares at the time of the call.
    t.move(t.trainers[1], {10, 0, 0}, traffic::Caps{false, true, true}.record());
    EXPECT_EQ(t.server.traffic_listing(t.now),
              (std::vector<std::string>{"Nobody shares traffic.",
                                        "Traffic totals: 2 id allocs, 0 evictions, 0 grace "
                                        "rescues, 0 expired, 0 cap drops (0 in grace now)"}));
}

TEST(TrafficListing, OwnersFollowersAndLoners) {
    TrafficTable t;
    Trainer& ann = t.add("Ann", {0, 0, 0}, police);
    Trainer& bob = t.add("Bob", {10, 0, 0}, police);
    t.add("Dan", {20, 0, 0}, older_build);
    t.add("Eve", {5000, 0, 0}, police);
    t.add("Fay", {30, 0, 0}, traffic::Caps{false, true, true});  // knows traffic, shares none
    t.add("Gus", {40, 0, 0}, std::nullopt);
    t.tick_at(0.05);

    // Set 1 brings three cars and two people. Set 2 leaves out car 3, which goes into grace and
    // counts as the one eviction, so four stay shared. With the two dispatch cars, 3 + 2 + 2 makes
    // the 7 id allocs.
    t.send_set(ann, 1, {tcar(1, {30, 0, 0}), tcar(2, {30, 0, 0}), tcar(3, {30, 0, 0})},
               row_of_peds(2));
    t.send_set(ann, 2, {tcar(1, {30, 0, 0}), tcar(2, {30, 0, 0})}, row_of_peds(2));
    t.send_dispatch(ann, 1, row_of_cars(2, 50, {40, 0, 0}));
    t.tick_at(0.1);
    const std::uint16_t car1 = t.ent(ann.id, 1)->sid;
    // A follower names cars by server id, hence the lookup of car 1. That hit is passed on; 999
    // matches nothing and is dropped, giving "1 passed on / 1 dropped".
    t.send(bob, bob.hits({TrafficHit{car1, 0, 0, {}, true}, TrafficHit{999, 0, 0, {}, true}}));

    // The byte count depends on how the set is encoded, so the expected text takes it from the
    // player's counter, in whole thousands rounded down.
    const std::string bob_kb = std::to_string(t.player(bob).traffic.bytes_sent / 1000);
    // Fay shares nothing and Gus reports no traffic abilities, so neither has a line. Dan's KB
    // stay at 0 because sets for older builds are not counted against the budget.
    EXPECT_EQ(
        t.server.traffic_listing(t.now),
        (std::vector<std::string>{
            "Ann          owns the traffic of Bob, Dan (4 shared, 1 in grace); 2 police "
            "units of theirs shared; got 0 dispatch sets (0 left out for budget)",
            "Bob          shows Ann's traffic (round 2, " + bob_kb +
                " KB sent, 0 sets and 0 updates left out for budget, hits 1 passed on / 1 "
                "dropped); got 1 dispatch sets (0 left out for budget)",
            "Dan          shows Ann's traffic (older build: 16 cars + 12 people, 0 KB sent, 0 "
            "sets and 0 updates left out for budget, hits 0 passed on / 0 dropped); older "
            "build: no police looks, sirens or dispatch",
            "Eve          own traffic, nobody near; got 0 dispatch sets (0 left out for "
            "budget)",
            "Traffic totals: 7 id allocs, 1 evictions, 0 grace rescues, 0 expired, 0 cap "
            "drops (1 in grace now)"}));
}

}  // namespace
}  // namespace halvard
