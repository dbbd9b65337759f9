// Traffic that crosses between players outside the sets: cars taken over as vehicles, hits
// passed back to the owner with its own ids, and police dispatch units shared by distance.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "traffic/traffic.hpp"
#include "traffic_fixture.hpp"

namespace halvard {
namespace {

using namespace halvard::testing;

// The flag says which numbering `id` belongs to: the server's ids, or the sender's own local ones.
Bytes take_over(bool by_server_id, std::uint16_t id) {
    return traffic::TakeOver{by_server_id, id}.record();
}

// Reads the last role record in the batch. An empty result means either that the record names no
// taken cars or that no record was sent, so a test that cares must check for a record itself.
std::vector<TakenPair> taken_in_roles(const Batch& batch, const SockAddr& to) {
    const std::vector<TrafficRole> roles = sent_to<TrafficRole>(batch, to);
    return roles.empty() ? std::vector<TakenPair>{} : roles.back().taken;
}

// Ann owns cars 7 (20 m from Bob) and 8; Bob follows.
struct TakeOverTable : OwnerAndFollower {
    std::uint16_t sid7 = 0;
    std::uint16_t sid8 = 0;
    // The set has to arrive before the server ids can be looked up, and the tick then shows the
    // cars to Bob. Emptying the log last leaves only the lines a test itself causes.
    TakeOverTable() {
        send_set(ann, 1, {tcar(7, {30, 0, 0}), tcar(8, {0, 5, 0})});
        sid7 = ent(ann.id, 7)->sid;
        sid8 = ent(ann.id, 8)->sid;
        tick_at(0.1);
        take_log();
    }
};

TEST(TrafficTakeOver, FollowerTakesAShownCarWhichLeavesTheRegistry) {
    TakeOverTable t;
    const Batch answer =
        t.send(t.bob, t.bob.vehicle(1, car_state(0x77, {30, 0, 0}), take_over(true, t.sid7)));
    ASSERT_EQ(sent_to<VehicleId>(answer, t.bob.addr).size(), 1u);
    // The new vehicle keeps the server id the car had as traffic.
    EXPECT_EQ(t.bob.vehicle_ids.at(1), t.sid7);
    EXPECT_EQ(t.take_log(),
              (std::vector<std::string>{"Bob took traffic car " + std::to_string(t.sid7) + "."}));
    EXPECT_EQ(t.ent(t.ann.id, 7), nullptr);
    EXPECT_NE(t.ent(t.ann.id, 8), nullptr);

    // The owner learns at once which of its cars is gone, by its own id.
    const Batch step = t.tick_at(0.15);
    // Each pair is the owner's local id, then the server id. The last record went out well under
    // 500 ms ago, so it is the change in the taken list that sends this one.
    EXPECT_EQ(taken_in_roles(step, t.ann.addr), (std::vector<TakenPair>{{7, t.sid7}}));
}

TEST(TrafficTakeOver, OwnersReportsOfATakenCarAreIgnoredUntilItStopsFor5s) {
    TakeOverTable t;
    t.send(t.bob, t.bob.vehicle(1, car_state(0x77, {30, 0, 0}), take_over(true, t.sid7)));
    // The owner's trainer has not noticed yet and keeps reporting car 7.
    for (std::uint16_t set = 2; set <= 8; ++set) {
        // Sets 2 to 8 arrive at 1 s to 7 s, one a second. Each names car 7 again, which must
        // neither bring it back into the registry nor add a second entry to the taken list.
        t.run_until(set - 1.0);
        t.send_set(t.ann, set, {tcar(7, {30, 0, 0}), tcar(8, {0, 5, 0})});
        EXPECT_EQ(t.ent(t.ann.id, 7), nullptr) << "set " << set;
    }
    ASSERT_EQ(t.server.traffic.taken.size(), 1u);

    // It stops at 7 s; the entry is held for 5 s after that and then the car is new again.
    t.send_set(t.ann, 9, {tcar(8, {0, 5, 0})});
    // The last report of car 7 came at 7.0 s, so 11.9 is 4.9 s later and the entry still stands;
    // 12.2 is 5.2 s later and it has run out.
    t.run_until(11.9);
    EXPECT_EQ(t.server.traffic.taken.size(), 1u);
    const Batch gone = t.run_until(12.2);
    EXPECT_TRUE(t.server.traffic.taken.empty());
    // Without this check, the empty taken list below would also pass if no role record had been
    // sent at all.
    ASSERT_FALSE(sent_to<TrafficRole>(gone, t.ann.addr).empty());
    EXPECT_TRUE(taken_in_roles(gone, t.ann.addr).empty());
    t.send_set(t.ann, 10, {tcar(7, {30, 0, 0}), tcar(8, {0, 5, 0})});
    ASSERT_NE(t.ent(t.ann.id, 7), nullptr);
    // Reported after the entry has run out, car 7 is registered afresh under another server id,
    // not the one Bob's vehicle was given.
    EXPECT_NE(t.ent(t.ann.id, 7)->sid, t.sid7);
}

// One attempt at a take-over. The rule under test is that a follower must name the car by server
// id and the owner by its own local id; the other two pairings are refused.
struct TakeCase {
    std::string name;
    bool by_bob;  // else by Ann
    bool by_server_id;
    int car;  // 7 or 8: by server id uses that car's sid, by local id its local id
    bool gets_sid;
};

// Cases print as their names.
void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficTakeOverWho : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TrafficTakeOverWho, OnlyTheGroupsOwnCarsCanBeTaken) {
    const TakeCase& c = GetParam();
    TakeOverTable t;
    Trainer& who = c.by_bob ? t.bob : t.ann;
    // `sid` is what a successful take-over must yield, whichever way the car is named; `id` below
    // is what actually goes into the record.
    const std::uint16_t sid = c.car == 7 ? t.sid7 : t.sid8;
    const std::uint16_t id = c.by_server_id ? sid : static_cast<std::uint16_t>(c.car);
    t.send(who, who.vehicle(1, car_state(0x77, {30, 0, 0}), take_over(c.by_server_id, id)));
    const std::uint16_t vehicle = who.vehicle_ids.at(1);
    // Both effects go together: the vehicle gets the car's server id exactly when the car leaves
    // the registry. After a refusal the car must still be there.
    EXPECT_EQ(vehicle == sid, c.gets_sid);
    EXPECT_EQ(t.ent(t.ann.id, static_cast<std::uint16_t>(c.car)) == nullptr, c.gets_sid);
    // A refused take-over still gets a vehicle, with an id of its own.
    EXPECT_NE(vehicle, 0);
    // Both cars are still in the registry after a refusal, so the vehicle may have neither of
    // their ids.
    if (!c.gets_sid) {
        EXPECT_NE(vehicle, t.sid7);
        EXPECT_NE(vehicle, t.sid8);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TrafficTakeOverWho,
                         ::testing::Values(TakeCase{"follower_by_server_id", true, true, 7, true},
                                           TakeCase{"follower_by_local_id", true, false, 7, false},
                                           TakeCase{"owner_by_local_id", false, false, 8, true},
                                           TakeCase{"owner_by_server_id", false, true, 8, false}),
                         [](const auto& info) { return info.param.name; });

// Car 7 is missing from set 2 and so only dormant, but its server id still works for a take-over,
// which also removes it from the dormant list.
TEST(TrafficTakeOver, ACarInGraceCanStillBeTaken) {
    TakeOverTable t;
    t.send_set(t.ann, 2, {tcar(8, {0, 5, 0})});  // car 7 goes into grace
    ASSERT_EQ(t.server.traffic.dormant.size(), 1u);
    t.send(t.bob, t.bob.vehicle(1, car_state(0x77, {30, 0, 0}), take_over(true, t.sid7)));
    EXPECT_EQ(t.bob.vehicle_ids.at(1), t.sid7);
    EXPECT_TRUE(t.server.traffic.dormant.empty());
}

// ---- hits ----

TrafficHit hit_on(std::uint16_t target, bool car = true) {
    // The fields are filled in so that comparing whole hits in the relay test also covers those
    // the server should pass through unchanged.
    TrafficHit h;
    h.target = target;
    h.value = 250;
    h.attacker = 999;  // whatever the trainer says, the server puts the sender's id
    h.detail = {1, 2, 3, 4, 5};
    h.is_car = car;
    return h;
}

TEST(TrafficHitRelay, GoBackToTheOwnerWithItsLocalIds) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, {tcar(7, {30, 0, 0}), tcar(9, {400, 0, 0})},
               row_of_peds(1, 4, {15, 0, 0}));
    const std::uint16_t car7 = t.ent(t.ann.id, 7)->sid;
    const std::uint16_t far9 = t.ent(t.ann.id, 9)->sid;
    std::uint16_t ped4 = 0;
    // Only one person is in the registry, so the one entry that is not a car must be local id 4.
    for (const TrafficEnt& e : t.server.traffic.ents) {
        if (!e.is_car()) {
            ped4 = e.sid;
        }
    }

    // Two of the five pass: car 7 and the person. Dropped are car 9, 390 m from Bob, the unknown
    // id 4000, and car 7 named as a person, which makes the 3 in the count below.
    const Batch out = t.send(t.bob, t.bob.hits({hit_on(car7), hit_on(far9), hit_on(4000),
                                                hit_on(ped4, false), hit_on(car7, false)}));
    const auto relayed = sent_to<TrafficHits>(out, t.ann.addr);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].session, 0u);
    ASSERT_EQ(relayed[0].hits.size(), 2u);
    // The expected hit differs from the sent one in two fields: the target is Ann's local id 7
    // instead of the server id, and the attacker is Bob's id instead of 999.
    TrafficHit want = hit_on(7);
    want.attacker = t.bob.id;
    EXPECT_EQ(relayed[0].hits[0], want);
    EXPECT_EQ(relayed[0].hits[1].target, 4);
    EXPECT_FALSE(relayed[0].hits[1].is_car);
    // The relay to Ann is the whole answer: Bob is told nothing, not even about the dropped hits.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(t.player(t.bob).traffic.hits_passed, 2u);
    EXPECT_EQ(t.player(t.bob).traffic.hits_dropped, 3u);
}

TEST(TrafficHitRelay, OnlyFollowersHitOrdinaryTraffic) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, {tcar(7, {5, 0, 0})});
    const std::uint16_t car7 = t.ent(t.ann.id, 7)->sid;
    // Ann simulates this car herself, so a hit from her has nobody to go to and counts as dropped
    // against her.
    EXPECT_TRUE(t.send(t.ann, t.ann.hits({hit_on(car7)})).empty());
    EXPECT_EQ(t.player(t.ann).traffic.hits_dropped, 1u);
}

TEST(TrafficHitRelay, The31stHitOfASecondIsDropped) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, {tcar(7, {30, 0, 0})});
    const std::uint16_t car7 = t.ent(t.ann.id, 7)->sid;
    t.now = at(1.1);
    // The limit counts hits, not messages: of 31 in one message the first 30 go through. The
    // single hit after it, at the same moment, is dropped too, so the counter reaches 2.
    const Batch out = t.send(t.bob, t.bob.hits(std::vector<TrafficHit>(31, hit_on(car7))));
    const auto relayed = sent_to<TrafficHits>(out, t.ann.addr);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].hits.size(), 30u);
    EXPECT_TRUE(t.send(t.bob, t.bob.hits({hit_on(car7)})).empty());
    EXPECT_EQ(t.player(t.bob).traffic.hits_dropped, 2u);
    // This is just 0.9 s after the burst, yet the hit passes, so the limit does not last a full
    // second from the last hit.
    t.now = at(2.0);
    EXPECT_EQ(t.send(t.bob, t.bob.hits({hit_on(car7)})).size(), 1u);
}

TEST(TrafficHitRelay, AnOwnerOfAnOlderBuildGetsNone) {
    TrafficTable t;
    Trainer& ann = t.add("Ann", {0, 0, 0}, older_build);
    Trainer& bob = t.add("Bob", {10, 0, 0}, police);
    t.tick_at(0.05);
    // An older build reports its traffic as one whole message. The car is registered and 5 m from
    // Bob, so only Ann's build can be the reason for the drop.
    t.send(ann, ann.traffic_report(whole_report(1, {tcar(7, {5, 0, 0})})));
    const std::uint16_t car7 = t.ent(ann.id, 7)->sid;
    EXPECT_TRUE(t.send(bob, bob.hits({hit_on(car7)})).empty());
    EXPECT_EQ(t.player(bob).traffic.hits_dropped, 1u);
}

// ---- dispatch ----

// Ann sends police units; Bob (10 m) and Cid (390 m) understand them, Dan (20 m) is of a build
// without police, Eve is 450 m away.
struct DispatchTable : TrafficTable {
    Trainer& ann = add("Ann", {0, 0, 0}, police);
    Trainer& bob = add("Bob", {10, 0, 0}, police);
    Trainer& cid = add("Cid", {390, 0, 0}, police);
    Trainer& dan = add("Dan", {20, 0, 0}, round2);
    Trainer& eve = add("Eve", {450, 0, 0}, police);
    // The members above are set up in order before this body runs, so all five players are present
    // when the first tick forms the groups.
    DispatchTable() { tick_at(0.05); }
};

TEST(TrafficDispatch, UnitsGoToPoliceBuildsWithin400m) {
    DispatchTable t;
    t.send_dispatch(t.ann, 1, {tcar(1, {50, 0, 0})}, row_of_peds(2, 1, {5, 0, 0}));
    const Batch out = t.tick_at(0.1);
    // Cid is too far away to be in Ann's group, yet gets the set just as Bob does: dispatch goes
    // by distance and build, not by group.
    for (Trainer* gets : {&t.bob, &t.cid}) {
        const auto sets = sent_to<DispatchSet>(out, gets->addr);
        ASSERT_EQ(sets.size(), 1u) << gets->name;
        EXPECT_EQ(sets[0].msg.owner, t.ann.id);
        EXPECT_EQ(sets[0].msg.set_id, 1);
        ASSERT_EQ(sets[0].msg.cars.size(), 1u);
        EXPECT_EQ(sets[0].msg.cars[0].id, t.ent(t.ann.id, 1)->sid);
        ASSERT_TRUE(sets[0].msg.peds.has_value());
        EXPECT_EQ(sets[0].msg.peds->size(), 2u);
    }
    // Each is left out for another reason: Ann owns the units, Dan is near but has no police, and
    // Eve is out of range.
    for (Trainer* none : {&t.ann, &t.dan, &t.eve}) {
        EXPECT_TRUE(sent_to<DispatchSet>(out, none->addr).empty()) << none->name;
    }
    EXPECT_EQ(t.player(t.bob).traffic.dispatch_got, 1u);
    // Nothing new, nothing sent.
    EXPECT_TRUE(sent_to<DispatchSet>(t.tick_at(0.3), t.bob.addr).empty());
}

TEST(TrafficDispatch, UnitsMissingFromTheNextSetAreGoneAtOnce) {
    DispatchTable t;
    t.send_dispatch(t.ann, 1, {tcar(1, {50, 0, 0}), tcar(2, {60, 0, 0})});
    t.tick_at(0.1);
    t.send_dispatch(t.ann, 2, {tcar(2, {61, 0, 0})});
    // No tick has run since set 2, so the unit goes as soon as the set arrives. Unlike an ordinary
    // car left out of a set, it neither counts as evicted nor goes into grace.
    EXPECT_EQ(t.ent(t.ann.id, 1), nullptr);
    EXPECT_EQ(t.server.traffic.evicted, 0u);
    EXPECT_TRUE(t.server.traffic.dormant.empty());
    const auto sets = sent_to<DispatchSet>(t.tick_at(0.2), t.bob.addr);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].msg.set_id, 2);
    // Unit 2 is the only one left.
    EXPECT_EQ(ids_of(sets[0].msg.cars), (std::vector<std::uint16_t>{t.ent(t.ann.id, 2)->sid}));
}

TEST(TrafficDispatch, OnlyPoliceBuildsAreHeardAndCapsCount) {
    DispatchTable t;
    // Dan is near enough, but his build has no police, so nothing of his set reaches the registry.
    t.send_dispatch(t.dan, 1, {tcar(1, {20, 0, 0})});
    EXPECT_TRUE(t.server.traffic.ents.empty());
    // Sixteen cars and 24 people at most; an older set id is refused.
    t.send_dispatch(t.ann, 5, row_of_cars(18), row_of_peds(25));
    EXPECT_EQ(t.server.traffic.counts_for(t.ann.id).dispatch, 16u + 24u);
    // Two of the 18 cars and one of the 25 people are over the caps.
    EXPECT_EQ(t.server.traffic.cap_dropped, 3u);
    // Accepted, this empty set would remove all the units. The count staying at 40 shows that set
    // 4 is refused after set 5.
    t.send_dispatch(t.ann, 4, {});
    EXPECT_EQ(t.server.traffic.counts_for(t.ann.id).dispatch, 40u);
}

TEST(TrafficDispatch, UnitsAgeOutThreeSecondsAfterTheLastReport) {
    DispatchTable t;
    t.send_dispatch(t.ann, 1, {tcar(1, {50, 0, 0})});
    // The units were reported at 0.05 s, so at 3.05 they are exactly 3 s old and still kept; by
    // 3.15 they are gone.
    t.run_until(3.05);
    EXPECT_NE(t.ent(t.ann.id, 1), nullptr);
    t.run_until(3.15);
    EXPECT_EQ(t.ent(t.ann.id, 1), nullptr);
}

TEST(TrafficDispatch, HitsOnUnitsGoToTheirOwner) {
    DispatchTable t;
    t.send_dispatch(t.ann, 1, {tcar(3, {50, 0, 0})});
    const std::uint16_t unit = t.ent(t.ann.id, 3)->sid;
    // Eve is in no group with Ann; hits count by distance to the unit, 400 m is too far.
    EXPECT_TRUE(t.send(t.eve, t.eve.hits({hit_on(unit)})).empty());
    // Now 240 m from the unit, Eve's hit goes through. She is still in no group with Ann, so the
    // rule that only followers may hit ordinary traffic does not hold for units.
    t.move(t.eve, {290, 0, 0});
    const auto relayed =
        sent_to<TrafficHits>(t.send(t.eve, t.eve.hits({hit_on(unit)})), t.ann.addr);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].hits.at(0).target, 3);
    EXPECT_EQ(relayed[0].hits.at(0).attacker, t.eve.id);
    // The owner hitting its own unit is not passed on.
    EXPECT_TRUE(t.send(t.ann, t.ann.hits({hit_on(unit)})).empty());
}

}  // namespace
}  // namespace halvard
