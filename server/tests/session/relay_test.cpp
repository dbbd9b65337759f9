// States, seats, vehicles and life events from joined trainers, and what is passed on at once.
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
using testing::in_car;
using testing::loop_addr;
using testing::on_foot;
using testing::record;
using testing::sent_to;
using testing::test_config;
using testing::Trainer;

// A server with three joined trainers and a car (id 1, created by `a`) at the origin.
class RelayTest : public ::testing::Test {
protected:
    // The join order fixes the layout the tests rely on: a, b and c sit at indexes 0, 1 and 2 of
    // s.players. The first vehicle update, with a's own handle 1, makes the server create the car
    // whose id is kept in car.
    void SetUp() override {
        for (Trainer* t : {&a, &b, &c}) {
            ASSERT_TRUE(t->join(s, at(0)));
        }
        a.send(s, a.vehicle(1, car_state(0xCA7, {0, 0, 0})), at(0));
        ASSERT_EQ(s.vehicles.size(), 1u);
        car = s.vehicles[0].id;
    }
    // Both helpers dereference the lookup without a check, so the player or car must exist. Tests
    // that expect one to be gone ask s.vehicle_by_id directly and compare with nullptr.
    const Player& player(const Trainer& t) { return *s.player_by_id(t.id); }
    const Vehicle& vehicle(std::uint16_t id) { return *s.vehicle_by_id(id); }

    Server s{test_config(), at(0)};
    Trainer a{loop_addr(1), "Ann"};
    Trainer b{loop_addr(2), "Ben"};
    Trainer c{loop_addr(3), "Cat"};
    std::uint16_t car = 0;
};

TEST_F(RelayTest, OnlyNewerSequenceNumbersCount) {
    struct Case {
        std::uint16_t before;
        std::uint16_t next;
        bool accepted;
    };
    // Numbers are compared modulo 65536, and the next one must be 1 to 32767 ahead. From 65535 to
    // 0 is one step and counts. From 5, 32772 is exactly 32767 ahead and counts, while 40000 is
    // 39995 ahead and is taken as old.
    const std::vector<Case> cases = {
        {5, 5, false},     {5, 6, true},     {65535, 0, true},
        {5, 40000, false}, {5, 32772, true}, {5, 4, false},
    };
    for (const Case& k : cases) {
        // Without a last number any first State is accepted, so each case can start from its own
        // value. The fresh budget keeps the cases independent, as they all run in the same second.
        s.players[0].last_seq.reset();
        s.players[0].state_budget = {};
        a.send(s, a.state_seq(k.before, on_foot({1, 1, 1})), at(1));
        a.send(s, a.state_seq(k.next, on_foot({2, 2, 2})), at(1));
        EXPECT_EQ(player(a).last_seq, k.accepted ? k.next : k.before) << k.before << "->" << k.next;
        EXPECT_EQ(player(a).state->pos.x, k.accepted ? 2.0f : 1.0f);
    }
}

TEST_F(RelayTest, StateBudgetIs120ASecond) {
    for (int i = 0; i < 125; ++i) {
        a.send(s, a.state(on_foot({float(i), 0, 0})), at(2.5));
    }
    EXPECT_EQ(player(a).last_seq, 120);  // sequence numbers started at 1
    // The loop sends x from 0 to 124. The first 120 States are taken, so x stops at 119, and the
    // five refused ones don't move last_seq.
    EXPECT_EQ(player(a).state->pos.x, 119.0f);
    // Half a second later, but in a new whole second, the budget is full again. The sequence
    // number has moved on past the refused States and is still newer than 120.
    a.send(s, a.state(on_foot({7, 0, 0})), at(3));
    EXPECT_EQ(player(a).state->pos.x, 7.0f);
}

TEST_F(RelayTest, PassengerSeatGoesToTheFirstClaim) {
    b.send(s, b.state(in_car({0, 0, 0}, car, 3)), at(1));
    c.weather = 4;
    // The seat belongs to b, who claimed it first. Losing the claim doesn't discard the State: the
    // in-vehicle flag, vehicle and seat are cleared, while position, world report and sequence
    // number are taken over.
    c.send(s, c.state(in_car({5, 6, 7}, car, 3)), at(1));

    EXPECT_EQ(player(b).state->seat, 3);
    EXPECT_TRUE(player(b).state->in_vehicle());
    const PlayerState& refused = *player(c).state;
    EXPECT_FALSE(refused.in_vehicle());
    EXPECT_EQ(refused.vehicle, 0);
    EXPECT_EQ(refused.seat, 0);
    EXPECT_EQ(refused.pos, (Vec3{5, 6, 7}));  // the rest of the state is kept
    EXPECT_EQ(player(c).world_report->weather, 4u);
    EXPECT_EQ(player(c).last_seq, 1);
}

TEST_F(RelayTest, SeatsThatDoNotExistAreRefused) {
    b.send(s, b.state(in_car({0, 0, 0}, 999, 1)), at(1));
    EXPECT_FALSE(player(b).state->in_vehicle());
    // Seat 16 is one too many and 15 is the last one allowed. Vehicle 999 above fails because no
    // such car exists.
    b.send(s, b.state(in_car({0, 0, 0}, car, 16)), at(1));
    EXPECT_FALSE(player(b).state->in_vehicle());
    b.send(s, b.state(in_car({0, 0, 0}, car, 15)), at(1));
    EXPECT_EQ(player(b).state->seat, 15);
    // Flags bit 0 clear: stored as received, vehicle and seat included.
    PlayerState odd = on_foot({0, 0, 0});
    odd.vehicle = 999;
    odd.seat = 200;
    b.send(s, b.state(odd), at(1));
    // Seat claims are checked only when the in-vehicle flag is set, so the meaningless vehicle 999
    // and seat 200 come back unchanged.
    EXPECT_EQ(*player(b).state, odd);
}

TEST_F(RelayTest, DriverSeatIsHeldOneSecondForTheDriverWhoLeft) {
    a.send(s, a.state(in_car({0, 0, 0}, car, 0)), at(1));
    EXPECT_EQ(vehicle(car).driver, a.id);
    EXPECT_EQ(player(a).driving, car);
    // Stepping out frees the seat, but the car remembers who left and when. Those two values
    // decide who may take the wheel during the next second.
    a.send(s, a.state(on_foot({3, 0, 0})), at(2));
    EXPECT_EQ(vehicle(car).driver, 0);
    EXPECT_EQ(vehicle(car).last_driver, a.id);
    EXPECT_EQ(vehicle(car).left_at, at(2));
    EXPECT_EQ(player(a).driving, 0);

    // Half a second after a left at 2, the wheel is still held and b stays on foot. At 3.2, 1.2 s
    // after, the same claim succeeds and brings control of the car with it.
    b.send(s, b.state(in_car({0, 0, 0}, car, 0)), at(2.5));
    EXPECT_FALSE(player(b).state->in_vehicle());
    EXPECT_EQ(vehicle(car).driver, 0);

    b.send(s, b.state(in_car({0, 0, 0}, car, 0)), at(3.2));
    EXPECT_TRUE(player(b).state->in_vehicle());
    EXPECT_EQ(vehicle(car).driver, b.id);
    EXPECT_EQ(vehicle(car).controller, b.id);
    EXPECT_EQ(vehicle(car).last_seq, std::nullopt);  // the new controller starts afresh

    // While b drives, nobody else gets the wheel.
    c.send(s, c.state(in_car({0, 0, 0}, car, 0)), at(9));
    EXPECT_FALSE(player(c).state->in_vehicle());
}

TEST_F(RelayTest, DriverWhoLeftMayRetakeTheWheelAtOnce) {
    a.send(s, a.state(in_car({0, 0, 0}, car, 0)), at(1));
    a.send(s, a.state(on_foot({3, 0, 0})), at(2));
    // The hold keeps others out, not the one who left: a gets the wheel back after 0.1 s.
    a.send(s, a.state(in_car({0, 0, 0}, car, 0)), at(2.1));
    EXPECT_TRUE(player(a).state->in_vehicle());
    EXPECT_EQ(vehicle(car).driver, a.id);
}

TEST_F(RelayTest, DriverSeatIsFreeOnceTheLastDriverHasLeftTheServer) {
    a.send(s, a.state(in_car({0, 0, 0}, car, 0)), at(1));
    a.send(s, a.state(on_foot({3, 0, 0})), at(2));
    a.send(s, a.leave(), at(2.1));
    // Just 0.2 s after a got out, b may drive. The hold needs its last driver to be on the server
    // still, otherwise the seat would wait for nobody.
    b.send(s, b.state(in_car({0, 0, 0}, car, 0)), at(2.2));
    EXPECT_EQ(vehicle(car).driver, b.id);
}

TEST_F(RelayTest, ExtensionRecordsAreMergedExceptTrafficCapabilities) {
    const Bytes caps = record(6, {0x07});
    a.send(s, a.state(on_foot({0, 0, 0}), concat({record(4, {1}), caps, record(1, {2, 2})})),
           at(1));
    // Records are stored by ascending type, whatever order they came in: 4, 6, 1 is kept as 1, 4.
    // Type 6 is read into the traffic fields and is left out of the stored bytes.
    EXPECT_EQ(player(a).ext, concat({record(1, {2, 2}), record(4, {1})}));
    EXPECT_TRUE(player(a).traffic.knows_traffic);
    EXPECT_TRUE(player(a).traffic.shares);
    EXPECT_TRUE(player(a).traffic.police_ok);

    // A later State without a type-6 record leaves the capabilities alone; a newer record of a
    // type replaces the stored one.
    a.send(s, a.state(on_foot({0, 0, 0}), record(4, {9})), at(1));
    EXPECT_EQ(player(a).ext, concat({record(1, {2, 2}), record(4, {9})}));
    EXPECT_TRUE(player(a).traffic.shares);
    // A type-6 record with an empty body still says that the trainer knows traffic, since its
    // presence is enough. The abilities in its body count as absent, so shares goes back to false.
    a.send(s, a.state(on_foot({0, 0, 0}), record(6)), at(1));
    EXPECT_TRUE(player(a).traffic.knows_traffic);
    EXPECT_FALSE(player(a).traffic.shares);
}

TEST_F(RelayTest, FreshStatesArePassedOnToNearbyPlayersThatAskedForThem) {
    s.players[2].instant_updates = false;  // c is an older build
    c.send(s, c.state(on_foot({0, 0, 0})), at(1));
    // 300 and 400 make a distance of exactly 500, which is still inside. c stands right beside a
    // but gets nothing, because it didn't ask for instant updates.
    b.send(s, b.state(on_foot({300, 400, 0})), at(1));  // exactly 500 m away
    s.log_lines.clear();

    const Bytes ext = concat({record(2, {5}), record(6, {1})});
    const Batch out = a.send(s, a.state(on_foot({0, 0, 0}), ext), at(2.5));
    ASSERT_EQ(out.size(), 1u);
    const auto u = sent_to<PlayerUpdate>(out, b.addr);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].player, a.id);
    EXPECT_EQ(u[0].seq, player(a).last_seq);
    EXPECT_EQ(u[0].clock_ms, 2500u);
    EXPECT_EQ(u[0].state, *player(a).state);
    EXPECT_EQ(u[0].ext, record(2, {5}));  // this State's records, never the capabilities

    // Beyond the radius nobody gets it, and no relay time is spent.
    b.send(s, b.state(on_foot({300, 400.1f, 0})), at(3));
    EXPECT_TRUE(a.send(s, a.state(on_foot({0, 0, 0})), at(4)).empty());
    EXPECT_EQ(player(a).last_relay, at(2.5));
}

TEST_F(RelayTest, RelaysAreSpacedByThePlayerRate) {
    struct Case {
        std::uint8_t rate;
        int interval_ms;
    };
    // The spacing is half the period of the rate, 500 / rate in whole milliseconds: 30 gives 16
    // and 60 gives 8. Rate 0 is treated as 1 and gives 500. One millisecond less than the spacing
    // is refused, the exact value is accepted.
    for (const Case k : {Case{0, 500}, Case{30, 16}, Case{60, 8}}) {
        s.settings.player_rate = k.rate;
        s.players[0].last_relay.reset();
        b.send(s, b.state(on_foot({0, 0, 0})), at(0));
        // Gives the cases start times far apart, at 10 s, 310 s and 610 s, so the States of one
        // don't use up the budget of another.
        const std::int64_t t0 = 10000 * (k.rate + 1);
        EXPECT_EQ(a.send(s, a.state(on_foot({1, 0, 0})), at_ms(t0)).size(), 1u);
        EXPECT_EQ(a.send(s, a.state(on_foot({1, 0, 0})), at_ms(t0 + k.interval_ms - 1)).size(), 0u)
            << int(k.rate);
        EXPECT_EQ(a.send(s, a.state(on_foot({1, 0, 0})), at_ms(t0 + k.interval_ms)).size(), 1u)
            << int(k.rate);
    }
    s.settings.player_updates = false;
    // 900 s is long after the last relay at about 610 s, so the spacing can't be the reason for
    // the silence; the switched-off setting is.
    EXPECT_TRUE(a.send(s, a.state(on_foot({1, 0, 0})), at(900)).empty());
}

TEST_F(RelayTest, VehicleUpdateCreatesAndAnnouncesACar) {
    const Batch out = b.send(s, b.vehicle(7, car_state(0xBEE, {1, 2, 3}), record(5, {1})), at(1));
    const auto ids = sent_to<VehicleId>(out, b.addr);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].handle, 7);
    // Only the creator hears about the new car in this batch, and it needs the answer to link its
    // handle 7 to the server's id. The creator is owner and controller but not the driver, as
    // making a car doesn't seat anybody.
    ASSERT_EQ(out.size(), 1u);
    const Vehicle& v = vehicle(ids[0].vehicle);
    EXPECT_NE(v.id, car);
    EXPECT_EQ(v.owner, b.id);
    EXPECT_EQ(v.controller, b.id);
    EXPECT_EQ(v.owner_handle, 7);
    EXPECT_EQ(v.driver, 0);
    EXPECT_EQ(v.last_seq, 1);
    EXPECT_EQ(v.state.pos, (Vec3{1, 2, 3}));
    EXPECT_EQ(v.ext, record(5, {1}));
    EXPECT_EQ(v.last_near, at(1));
    EXPECT_EQ(player(b).vehicle_handles.at(7), v.id);
}

TEST_F(RelayTest, ResentFirstUpdateGetsTheSameIdAndCountsAsAnUpdate) {
    b.send(s, b.vehicle(7, car_state(0xBEE, {1, 2, 3})), at(1));
    const std::uint16_t id = b.vehicle_ids.at(7);
    // With its id forgotten, the trainer sends the car as new again. The server recognises the
    // handle together with the ident, repeats the id and applies the state, instead of making a
    // second car for it.
    b.vehicle_ids.clear();  // the VehicleId was lost
    const Batch out = b.send(s, b.vehicle(7, car_state(0xBEE, {4, 5, 6})), at(1.1));
    EXPECT_EQ(sent_to<VehicleId>(out, b.addr), (std::vector<VehicleId>{{7, id}}));
    EXPECT_EQ(s.vehicles.size(), 2u);
    EXPECT_EQ(vehicle(id).state.pos, (Vec3{4, 5, 6}));
    EXPECT_EQ(vehicle(id).last_seq, 2);
}

TEST_F(RelayTest, HandleReusedForAnotherCarReplacesOrDisownsTheOldOne) {
    b.send(s, b.vehicle(7, car_state(0xBEE, {1, 2, 3})), at(1));
    const std::uint16_t first = b.vehicle_ids.at(7);
    b.vehicle_ids.clear();
    // The same handle with a different ident can't be the same car, so a new one is made. The old
    // car is removed if nobody else uses it.
    b.send(s, b.vehicle(7, car_state(0xD0D, {1, 2, 3})), at(1));
    const std::uint16_t second = b.vehicle_ids.at(7);
    EXPECT_NE(first, second);
    EXPECT_EQ(s.vehicle_by_id(first), nullptr) << "nobody else used it: removed";
    EXPECT_EQ(vehicle(second).state.ident, 0xD0Du);

    // Someone else drives the second car: it stays, without an owner.
    c.send(s, c.state(in_car({0, 0, 0}, second, 0)), at(2));
    b.vehicle_ids.clear();
    b.send(s, b.vehicle(7, car_state(0xF00, {1, 2, 3})), at(2));
    ASSERT_NE(s.vehicle_by_id(second), nullptr);
    EXPECT_EQ(vehicle(second).owner, 0);
    EXPECT_EQ(vehicle(second).driver, c.id);
    // The fixture's car, the one c drives, which has lost its owner, and the newest one. The first
    // car is gone.
    EXPECT_EQ(s.vehicles.size(), 3u);
}

TEST_F(RelayTest, IgnoredVehicleUpdates) {
    // Handle 0 creates no car and gets no answer.
    const Bytes handle_zero = b.vehicle(0, car_state(0xBEE, {1, 2, 3}));
    EXPECT_TRUE(b.send(s, handle_zero, at(1)).empty());
    // Updates for a car b does not control, with another ident, or out of order.
    EXPECT_TRUE(b.send(s, b.vehicle(9, car_state(0xCA7, {9, 9, 9}), {}, car), at(1)).empty());
    // The first update after this carries 50 and is accepted. The next one is newer but names
    // another ident, and the third goes back to 49, so neither may change the position or
    // last_seq.
    a.vehicle_seq[1] = 50;
    a.send(s, a.vehicle(1, car_state(0xCA7, {1, 0, 0})), at(1));
    a.send(s, a.vehicle(1, car_state(0xCA8, {2, 0, 0})), at(1));
    a.vehicle_seq[1] = 49;
    a.send(s, a.vehicle(1, car_state(0xCA7, {3, 0, 0})), at(1));
    EXPECT_EQ(vehicle(car).state.pos, (Vec3{1, 0, 0}));
    EXPECT_EQ(vehicle(car).last_seq, 50);
    EXPECT_EQ(s.vehicles.size(), 1u);
}

TEST_F(RelayTest, NinthCarWaitsUntilOneOfTheEightIsGone) {
    // Seven cars near everybody and one far away, which will be abandoned.
    for (std::uint16_t h = 1; h <= 8; ++h) {
        c.send(s, c.vehicle(h, car_state(h, {h == 8 ? 5000.0f : 0.0f, 0, 0})), at(1));
    }
    // Eight cars of c and the fixture's one. The limit of eight is counted per owner, so a's car
    // doesn't use up a place of c.
    EXPECT_EQ(s.vehicles.size(), 9u);
    EXPECT_TRUE(c.send(s, c.vehicle(9, car_state(9, {0, 0, 0})), at(1)).empty());
    EXPECT_EQ(s.vehicles.size(), 9u);

    // Re-using a handle replaces a car, which leaves no room either.
    c.vehicle_ids.erase(7);
    c.send(s, c.vehicle(7, car_state(77, {0, 0, 0})), at(2));
    EXPECT_EQ(s.vehicles.size(), 9u);
    EXPECT_TRUE(c.send(s, c.vehicle(9, car_state(9, {0, 0, 0})), at(2)).empty());

    // No States were sent before in this test. These put the three players at the origin, close to
    // all cars but the eighth, so only the far one counts as abandoned.
    for (Trainer* t : {&a, &b, &c}) {
        t->send(s, t->state(on_foot({0, 0, 0})), at(61));
    }
    // The far car was last near somebody at 1, so this is just over 60 s later. Removing it leaves
    // eight cars, seven of them owned by c, which opens a place for handle 9.
    s.tick(at(61.001));  // the far car was last near anybody when it was made
    EXPECT_EQ(s.vehicles.size(), 8u);
    const Batch out = c.send(s, c.vehicle(9, car_state(9, {0, 0, 0})), at(61.01));
    EXPECT_EQ(sent_to<VehicleId>(out, c.addr).size(), 1u);
    EXPECT_EQ(s.vehicles.size(), 9u);
}

TEST_F(RelayTest, VehicleRecordsAreMergedWithoutTheTakeOverRecord) {
    a.send(s,
           a.vehicle(1, car_state(0xCA7, {0, 0, 0}),
                     concat({record(8, {1}), record(7, {0, 1, 0}), record(5)})),
           at(1));
    // Type 7 is an order to the server and not a property of the car, so it isn't stored. The
    // other records are sorted by type, 8 and 5 becoming 5 and 8.
    EXPECT_EQ(vehicle(car).ext, concat({record(5), record(8, {1})}));
}

TEST_F(RelayTest, TakingOverATrafficCarKeepsItsServerId) {
    TrafficEnt ent;
    ent.sid = 321;
    ent.owner = b.id;
    ent.local = 12;
    ent.body = TrafficCar{};
    ent.last_seen = at(1);
    s.traffic.ents.push_back(ent);
    s.log_lines.clear();

    // Mode 0: b takes a car of its own by its local id.
    const Bytes take = record(7, {0, 12, 0});
    const Batch out = b.send(s, b.vehicle(4, car_state(0xAB, {0, 0, 0}), take), at(1.5));
    EXPECT_EQ(sent_to<VehicleId>(out, b.addr), (std::vector<VehicleId>{{4, 321}}));
    EXPECT_EQ(vehicle(321).owner, b.id);
    EXPECT_TRUE(vehicle(321).ext.empty());
    // The car moves from the traffic table to the vehicles under its old id 321. Staying in both
    // would leave two cars with one id.
    EXPECT_TRUE(s.traffic.ents.empty());
    EXPECT_EQ(s.log_lines, std::vector<std::string>{"Ben took traffic car 321."});

    // A record naming no car gives an ordinary new id.
    const Batch none =
        b.send(s, b.vehicle(5, car_state(0xAC, {0, 0, 0}), record(7, {0, 99, 0})), at(2));
    const auto ids = sent_to<VehicleId>(none, b.addr);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0].vehicle, 321);
    EXPECT_EQ(s.log_lines.size(), 1u);
}

// The detail serves as a label here, so a test can tell which of several otherwise similar events
// came through.
LifeEvent event_at(Vec3 pos, std::uint16_t detail = 0) {
    LifeEvent e;
    e.detail = detail;
    e.event_type = 1;
    e.ident = 0x99;
    e.pos = pos;
    return e;
}

TEST_F(RelayTest, LifeEventsReachPlayersNearEachEvent) {
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    // From b at -250 the three events are 250, 600 and 400 m away, and only the first is
    // delivered. c is close to all of them but has events switched off.
    b.send(s, b.state(on_foot({-250, 0, 0})), at(1));  // 250 m from the first event
    c.send(s, c.state(on_foot({0, 0, 0})), at(1));
    s.players[2].receives_events = false;

    const Batch out = a.send(
        s,
        a.life_events({event_at({0, 0, 0}, 1), event_at({350, 0, 0}, 2), event_at({150, 0, 0}, 3)}),
        at(1));
    const auto got = sent_to<LifeEvents>(out, b.addr);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].session, 0u);
    EXPECT_EQ(got[0].player, a.id);
    // The third event is 400 m from b.
    EXPECT_EQ(got[0].events, std::vector<LifeEvent>{event_at({0, 0, 0}, 1)});
    // One dropped and one passed out of three events: an event can end up in neither count, so the
    // two need not add up to the number sent.
    EXPECT_EQ(player(a).events_dropped, 1u);
    EXPECT_EQ(player(a).events_passed, 1u);
}

TEST_F(RelayTest, LifeEventsThatAreNotPassedOnAreCounted) {
    std::vector<LifeEvent> ten(10, event_at({0, 0, 0}));
    // Before the first State: counted as dropped, and the budget is spent all the same.
    a.send(s, a.life_events(ten), at(1));
    // Two sets of ten are dropped for want of a State, but they still use up 20 of the 30 events
    // allowed in this second. The next ten are passed on and the 31st is refused, which makes 21
    // dropped.
    a.send(s, a.life_events(ten), at(1));
    EXPECT_EQ(player(a).events_dropped, 20u);
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    b.send(s, b.state(on_foot({0, 0, 0})), at(1));
    const Batch out = a.send(s, a.life_events(ten), at(1));
    ASSERT_EQ(sent_to<LifeEvents>(out, b.addr).size(), 1u);
    EXPECT_EQ(sent_to<LifeEvents>(out, b.addr)[0].events.size(), 10u);
    EXPECT_TRUE(a.send(s, a.life_events({event_at({0, 0, 0})}), at(1)).empty());  // the 31st
    EXPECT_EQ(player(a).events_dropped, 21u);
    EXPECT_EQ(player(a).events_passed, 10u);

    s.settings.life_events = false;
    // At 5 the budget is fresh, so the setting is what stops these. They are counted as dropped
    // all the same: 21 + 10 = 31.
    EXPECT_TRUE(a.send(s, a.life_events(ten), at(5)).empty());
    EXPECT_EQ(player(a).events_dropped, 31u);
}

TEST(EmptyCarController, KeepsTheControllerWhileItStaysClose) {
    const Vec3 car{0, 0, 0};
    struct Case {
        const char* what;
        std::uint16_t current;
        std::vector<PlayerPos> players;
        std::uint16_t want;
    };
    // Someone within 150 can be given the car, while a controller may keep it out to 250. Between
    // those distances it changes hands only if a player in reach is more than 50 nearer: 180
    // against 140 is kept, as 180 is below 190, but 200 is not. Thanks to that margin a car
    // doesn't flip between two players who are about equally far away.
    const std::vector<Case> cases = {
        {"nobody", 1, {}, 0},
        {"no controller: nearest in reach", 0, {{1, {200, 0, 0}}, {2, {140, 0, 0}}}, 2},
        {"no controller, nobody in reach", 0, {{1, {151, 0, 0}}}, 0},
        {"controller gone: nearest", 9, {{1, {100, 0, 0}}}, 1},
        {"controller within 150", 1, {{1, {150, 0, 0}}, {2, {1, 0, 0}}}, 1},
        {"180 vs 140: kept (180 < 190)", 1, {{1, {180, 0, 0}}, {2, {140, 0, 0}}}, 1},
        {"200 vs 140: handed over", 1, {{1, {200, 0, 0}}, {2, {140, 0, 0}}}, 2},
        {"other at 160 is out of reach: kept", 1, {{1, {249, 0, 0}}, {2, {160, 0, 0}}}, 1},
        {"beyond 250 with nobody near", 1, {{1, {251, 0, 0}}, {2, {160, 0, 0}}}, 0},
        {"beyond 250: nearest", 1, {{1, {0, 0, 260}}, {2, {0, 149, 0}}}, 2},
        {"equal distances: the earlier", 0, {{3, {0, 100, 0}}, {2, {100, 0, 0}}}, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(empty_car_controller(c.current, car, c.players), c.want) << c.what;
    }
}

// A trainer that rejoins again and again leaves its cars behind each time; the oldest of those
// make room for new cars, so the table stays bounded and the newest cars are the ones kept.
TEST_F(RelayTest, CarsLeftBehindByRejoinsMakeRoomForNewOnes) {
    std::uint32_t token = 0x5000;
    std::uint16_t newest = 0;
    for (int round = 0; round < 40; ++round) {
        Trainer d(loop_addr(9), "Dee", ++token);
        // Rounds are 0.2 s apart, so five Hellos fall into each second, which is all that the
        // budget for one address allows. The new token makes each of them a rejoin, which leaves
        // the previous round's cars without an owner.
        ASSERT_TRUE(d.join(s, at(1 + round * 0.2)));
        for (std::uint16_t h = 1; h <= max_owned_vehicles; ++h) {
            d.send(s, d.vehicle(h, car_state(0xD00 + h, {0, 0, 0})), at(1 + round * 0.2));
        }
        // All cars of the round got an id, including in the rounds where the table was already
        // full. New cars are made room for and not refused.
        ASSERT_EQ(d.vehicle_ids.size(), max_owned_vehicles) << round;
        newest = d.vehicle_ids.at(static_cast<std::uint16_t>(max_owned_vehicles));
    }
    EXPECT_EQ(s.vehicles.size(), max_vehicles);
    EXPECT_NE(s.vehicle_by_id(car), nullptr);  // still owned by Ann: never pushed out
    EXPECT_EQ(s.vehicles.back().id, newest);
}

TEST_F(RelayTest, UpkeepHandsACarToItsDriverOrTheNearestPlayer) {
    a.send(s, a.state(in_car({0, 0, 0}, car, 0)), at(1));
    b.send(s, b.state(on_foot({120, 0, 0})), at(1));
    c.send(s, c.state(on_foot({90, 0, 0})), at(1));
    a.send(s, a.leave(), at(1));
    EXPECT_EQ(vehicle(car).driver, 0);
    // Leaving clears the driver at once but not the controller, which still names a player who is
    // gone. The tick then picks c at 90 over b at 120, both being in reach.
    EXPECT_EQ(vehicle(car).controller, a.id);
    s.tick(at(1.05));
    EXPECT_EQ(vehicle(car).controller, c.id);
    EXPECT_EQ(vehicle(car).owner, 0);

    // A driver id that belongs to nobody is cleared; a driver always becomes the controller.
    s.vehicles[0].driver = 77;
    s.tick(at(1.1));
    EXPECT_EQ(vehicle(car).driver, 0);
    // b is farther from the car than c, yet gets control, because a driver comes before the
    // nearest player. The sequence number is cleared with the change, since b's own numbering may
    // start below the 5 left by the old controller.
    s.vehicles[0].driver = b.id;
    s.vehicles[0].last_seq = 5;
    s.tick(at(1.15));
    EXPECT_EQ(vehicle(car).controller, b.id);
    EXPECT_EQ(vehicle(car).last_seq, std::nullopt);
}

}  // namespace
}  // namespace halvard
