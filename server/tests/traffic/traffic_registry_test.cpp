// The traffic registry: server ids, grace, caps, set ids, the look rule and adoption, driven
// through the Server the way owners' trainers report, plus a few direct checks of `Traffic`.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "traffic/traffic.hpp"
#include "traffic_fixture.hpp"

namespace halvard {
namespace {

using namespace halvard::testing;

Config with(std::uint32_t grace_ms, std::uint16_t cars = 48, std::uint16_t peds = 24) {
    Config c = test_config();
    c.traffic_grace_ms = grace_ms;
    c.traffic_cars = cars;
    c.traffic_peds = peds;
    return c;
}

// ---- grace ----

struct GraceCase {
    std::string name;
    std::uint32_t grace_ms;
    double back_after;  // seconds after the car went missing
    bool same_sid;
    std::uint64_t rescued, expired, ids;
};

// Cases print as their names.
void PrintTo(const GraceCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficGrace : public ::testing::TestWithParam<GraceCase> {};

TEST_P(TrafficGrace, MissingCarKeepsItsIdOnlyWithinGrace) {
    const GraceCase& c = GetParam();
    OwnerAndFollower t(with(c.grace_ms));
    t.send_set(t.ann, 1, {tcar(7, {0, 0, 0}), tcar(8, {5, 0, 0})});
    const std::uint16_t sid = t.ent(t.ann.id, 7)->sid;

    t.run_until(1.0);
    t.send_set(t.ann, 2, {tcar(8, {5, 0, 0})});
    EXPECT_EQ(t.ent(t.ann.id, 7), nullptr);
    EXPECT_EQ(t.server.traffic.evicted, 1u);
    EXPECT_EQ(t.server.traffic.dormant.size(), c.grace_ms == 0 ? 0u : 1u);

    t.run_until(1.0 + c.back_after);
    t.send_set(t.ann, 3, {tcar(7, {0, 0, 0}), tcar(8, {5, 0, 0})});
    const TrafficEnt* back = t.ent(t.ann.id, 7);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sid == sid, c.same_sid);
    EXPECT_EQ(t.server.traffic.rescued, c.rescued);
    EXPECT_EQ(t.server.traffic.expired, c.expired);
    EXPECT_EQ(t.server.traffic.ids, c.ids);
    EXPECT_TRUE(t.server.traffic.dormant.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TrafficGrace,
                         ::testing::Values(GraceCase{"within", 4000, 1.0, true, 1, 0, 2},
                                           GraceCase{"after", 4000, 5.0, false, 0, 1, 3},
                                           GraceCase{"none", 0, 0.5, false, 0, 1, 3}),
                         [](const auto& info) { return info.param.name; });

TEST(TrafficGrace, GraceEntriesRunOutInTheStep) {
    OwnerAndFollower t(with(2000));
    t.send_set(t.ann, 1, row_of_cars(3));
    t.send_set(t.ann, 2, row_of_cars(1));
    EXPECT_EQ(t.server.traffic.dormant.size(), 2u);
    t.run_until(2.0);
    EXPECT_EQ(t.server.traffic.dormant.size(), 2u);
    t.run_until(2.2);
    EXPECT_TRUE(t.server.traffic.dormant.empty());
    EXPECT_EQ(t.server.traffic.expired, 2u);
}

// ---- what a set replaces ----

TEST(TrafficWholeSet, PedestrianListAbsentKeepsThemEmptyRetiresThem) {
    OwnerAndFollower t;
    const std::uint16_t ann = t.ann.id;
    t.send_set(t.ann, 1, row_of_cars(2), row_of_peds(3));
    ASSERT_EQ(t.server.traffic.counts_for(ann).peds, 3u);

    t.send_set(t.ann, 2, row_of_cars(1));
    EXPECT_EQ(t.server.traffic.counts_for(ann).cars, 1u);
    EXPECT_EQ(t.server.traffic.counts_for(ann).peds, 3u);

    t.send_set(t.ann, 3, row_of_cars(1), std::vector<TrafficPed>{});
    EXPECT_EQ(t.server.traffic.counts_for(ann).peds, 0u);
    EXPECT_EQ(t.server.traffic.counts_for(ann).in_grace, 4u);  // one car, three people
}

TEST(TrafficWholeSet, EmptyCarListRetiresEveryCar) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, row_of_cars(4));
    t.send_set(t.ann, 2, {});
    EXPECT_EQ(t.server.traffic.counts_for(t.ann.id).cars, 0u);
    EXPECT_EQ(t.server.traffic.evicted, 4u);
}

struct CapCase {
    std::string name;
    std::uint16_t cars_cap, peds_cap;
    std::size_t cars, peds;
    std::size_t live_cars, live_peds;
    std::uint64_t cap_dropped;
};

// Cases print as their names.
void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficCaps : public ::testing::TestWithParam<CapCase> {};

TEST_P(TrafficCaps, FirstRecordsUpToTheCapCountTheRest) {
    const CapCase& c = GetParam();
    OwnerAndFollower t(with(4000, c.cars_cap, c.peds_cap));
    const std::vector<TrafficCar> cars = row_of_cars(c.cars);
    t.send_set(t.ann, 1, cars, row_of_peds(c.peds));
    const TrafficCounts n = t.server.traffic.counts_for(t.ann.id);
    EXPECT_EQ(n.cars, c.live_cars);
    EXPECT_EQ(n.peds, c.live_peds);
    EXPECT_EQ(t.server.traffic.cap_dropped, c.cap_dropped);
    // The first ones are kept.
    std::uint16_t last_car = 0;
    for (const TrafficEnt& e : t.server.traffic.ents) {
        if (e.is_car()) {
            last_car = std::max(last_car, e.local);
        }
    }
    EXPECT_EQ(last_car, c.live_cars);
}

INSTANTIATE_TEST_SUITE_P(Table, TrafficCaps,
                         ::testing::Values(CapCase{"at_most_64", 64, 48, 70, 0, 64, 0, 6},
                                           CapCase{"setting", 10, 48, 12, 0, 10, 0, 2},
                                           CapCase{"people", 64, 5, 3, 7, 3, 5, 2},
                                           CapCase{"people_at_most_48", 64, 48, 0, 50, 0, 48, 2},
                                           CapCase{"within", 48, 24, 48, 24, 48, 24, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(TrafficWholeSet, RepeatedIdFirstWins) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, {tcar(3, {1, 0, 0}), tcar(3, {50, 0, 0}), tcar(4, {2, 0, 0})});
    EXPECT_EQ(t.server.traffic.counts_for(t.ann.id).cars, 2u);
    EXPECT_EQ(t.ent(t.ann.id, 3)->pos().x, 1.0f);
    EXPECT_EQ(t.server.traffic.ids, 2u);
}

TEST(TrafficIds, ShareTheSpaceWithVehicles) {
    OwnerAndFollower t;
    // Bob's car takes the next id of the shared counter; traffic ids come after it.
    t.send(t.bob, t.bob.vehicle(1, car_state(0xAB, {10, 0, 0})));
    const std::uint16_t car_id = t.bob.vehicle_ids.at(1);
    t.send_set(t.ann, 1, row_of_cars(2));
    const std::uint16_t a = t.ent(t.ann.id, 1)->sid;
    const std::uint16_t b = t.ent(t.ann.id, 2)->sid;
    EXPECT_EQ(a, car_id + 1);
    EXPECT_EQ(b, car_id + 2);
    // And the next car after them.
    t.send(t.bob, t.bob.vehicle(2, car_state(0xAC, {10, 0, 0})));
    EXPECT_EQ(t.bob.vehicle_ids.at(2), car_id + 3);
}

// ---- who is heard, and in which order ----

TEST(TrafficReports, OnlyTheOwnerIsHeard) {
    OwnerAndFollower t;
    t.send_set(t.bob, 1, row_of_cars(3));
    Trainer& cid = t.add("Cid", {5000, 0, 0}, police);  // alone: own traffic
    t.tick_at(0.1);
    t.send_set(cid, 1, row_of_cars(3));
    EXPECT_TRUE(t.server.traffic.ents.empty());
    EXPECT_EQ(t.server.traffic.ids, 0u);
}

struct Step {
    TrafficMode mode;
    std::uint16_t set_id;
    float x;  // where the report puts car 1
    float expect_x;
};

TEST(TrafficReports, SetIdsOfWholeSetsPartsAndUpdates) {
    OwnerAndFollower t;
    const std::vector<Step> steps{
        {TrafficMode::Part, 10, 1, 1},
        {TrafficMode::Update, 10, 2, 1},  // not newer than set 10
        {TrafficMode::Update, 11, 3, 3},
        {TrafficMode::Update, 11, 4, 3},  // not newer than update 11
        {TrafficMode::Part, 10, 5, 5},    // parts compare with sets only
        {TrafficMode::Part, 9, 6, 5},     // older set
        {TrafficMode::Whole, 10, 7, 5},   // a whole set must be newer
        {TrafficMode::Whole, 12, 8, 8},
        {TrafficMode::Update, 12, 9, 8},  // not newer than set 12
        {TrafficMode::Update, 13, 10, 10},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        TrafficReport r = whole_report(s.set_id, {tcar(1, {s.x, 0, 0})});
        r.mode = s.mode;
        if (s.mode == TrafficMode::Part) {
            r.parts = 1;
        }
        t.send(t.ann, t.ann.traffic_report(r));
        const TrafficEnt* e = t.ent(t.ann.id, 1);
        ASSERT_NE(e, nullptr) << "step " << i;
        EXPECT_EQ(e->pos().x, s.expect_x) << "step " << i;
    }
}

TEST(TrafficReports, IncompleteSetMovesKnownEntitiesOnly) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, row_of_cars(2));
    t.tick_at(0.2);
    t.player(t.ann).traffic.upd_dirty = false;

    // Part 0 of a two-part set: car 1 moves, car 5 is not created, car 2 stays.
    TrafficReport part = whole_report(2, {tcar(1, {40, 0, 0}), tcar(5, {0, 0, 0})});
    part.mode = TrafficMode::Part;
    part.parts = 2;
    t.send(t.ann, t.ann.traffic_report(part));
    EXPECT_EQ(t.ent(t.ann.id, 1)->pos().x, 40.0f);
    EXPECT_EQ(t.ent(t.ann.id, 5), nullptr);
    EXPECT_NE(t.ent(t.ann.id, 2), nullptr);
    EXPECT_TRUE(t.player(t.ann).traffic.upd_dirty);

    // Part 1 completes it: now car 2 is gone and car 5 is there.
    part.part = 1;
    part.cars = {tcar(6, {0, 0, 0})};
    t.send(t.ann, t.ann.traffic_report(part));
    EXPECT_EQ(t.ent(t.ann.id, 2), nullptr);
    EXPECT_NE(t.ent(t.ann.id, 5), nullptr);
    EXPECT_NE(t.ent(t.ann.id, 6), nullptr);
}

// A set left unfinished when a newer one starts: its part moved what it knew, but only the
// newer set decides what stays; one batch writes the whole set at once, and a late part of the
// old set changes nothing.
TEST(TrafficReports, IncompleteSetOvertakenByANewerOne) {
    OwnerAndFollower t;
    const TrafficLook look = tlook(7, 3);
    t.send_set(t.ann, 1, {with_look(tcar(1, {0, 0, 0}), look), tcar(2, {1, 0, 0})});
    const Traffic& reg = t.server.traffic;
    const std::uint64_t seq_before = reg.seq;
    const std::uint64_t evicted_before = reg.evicted;
    const auto part_of = [](std::uint16_t set_id, std::uint8_t part, std::vector<TrafficCar> cars) {
        TrafficReport r = whole_report(set_id, std::move(cars));
        r.mode = TrafficMode::Part;
        r.part = part;
        r.parts = 2;
        return r;
    };

    t.send(t.ann, t.ann.traffic_report(part_of(2, 0, {with_look(tcar(1, {40, 0, 0}), look)})));
    EXPECT_EQ(t.ent(t.ann.id, 1)->pos().x, 40.0f);
    EXPECT_EQ(t.ent(t.ann.id, 1)->look_version, look.version());

    t.send(t.ann, t.ann.traffic_report(part_of(3, 0, {tcar(2, {50, 0, 0}), tcar(7, {0, 0, 0})})));
    EXPECT_EQ(t.ent(t.ann.id, 2)->pos().x, 50.0f);
    EXPECT_EQ(t.ent(t.ann.id, 7), nullptr);
    EXPECT_EQ(reg.seq, seq_before + 2);

    t.send(t.ann, t.ann.traffic_report(part_of(3, 1, {tcar(8, {0, 0, 0})})));
    EXPECT_EQ(reg.seq, seq_before + 3);
    EXPECT_EQ(t.ent(t.ann.id, 1), nullptr);  // in set 2's part only
    EXPECT_EQ(reg.evicted, evicted_before + 1);
    for (const std::uint16_t local : {2, 7, 8}) {
        const TrafficEnt* e = t.ent(t.ann.id, local);
        ASSERT_NE(e, nullptr) << "car " << local;
        EXPECT_EQ(e->seq, reg.seq) << "car " << local;
    }
    EXPECT_EQ(t.ent(t.ann.id, 2)->pos().x, 50.0f);

    // The old set's missing part comes late: older than the last set, so it is not heard.
    t.send(t.ann, t.ann.traffic_report(part_of(2, 1, {tcar(2, {60, 0, 0})})));
    EXPECT_EQ(reg.seq, seq_before + 3);
    EXPECT_EQ(t.ent(t.ann.id, 2)->pos().x, 50.0f);
}

TEST(TrafficReports, The121stReportOfASecondIsDropped) {
    OwnerAndFollower t;
    t.now = at(1.2);
    for (std::uint16_t i = 1; i <= 121; ++i) {
        t.send(t.ann, t.ann.traffic_report(update_report(i, {tcar(1, {float(i), 0, 0})})));
    }
    EXPECT_EQ(t.ent(t.ann.id, 1)->pos().x, 120.0f);
    // The next second takes reports again.
    t.now = at(2.0);
    t.send(t.ann, t.ann.traffic_report(update_report(122, {tcar(1, {122, 0, 0})})));
    EXPECT_EQ(t.ent(t.ann.id, 1)->pos().x, 122.0f);
}

// ---- the look rule and adoption, on the registry itself ----

std::optional<TrafficLook> stored_look(const Traffic& reg, std::uint16_t owner,
                                       std::uint16_t local) {
    for (const TrafficEnt& e : reg.ents) {
        if (e.owner == owner && e.local == local) {
            return std::get<TrafficCar>(e.body).look;
        }
    }
    return std::nullopt;
}

TEST(TrafficLookRule, BitWithoutLookKeepsThePreviousOne) {
    Traffic reg;
    std::uint16_t next = 0;
    const std::vector<std::uint16_t> none;
    const auto write = [&](TrafficCar c, Instant when = at(0)) {
        reg.upsert_prepared(1, TrafficLists{{std::move(c)}, std::nullopt}, when, next, none);
    };
    const TrafficLook first = tlook(1);
    const TrafficLook second = tlook(2);
    TrafficCar bare = tcar(5, {0, 0, 0});
    TrafficCar kept = bare;
    kept.flags = TrafficCar::flag_has_look;
    // The look and the version kept beside it, which the traffic step gates looks by.
    const auto expect_look = [&](const std::optional<TrafficLook>& want) {
        const auto e = std::find_if(reg.ents.begin(), reg.ents.end(), [](const TrafficEnt& x) {
            return x.owner == 1 && x.local == 5;
        });
        ASSERT_NE(e, reg.ents.end());
        EXPECT_EQ(stored_look(reg, 1, 5), want);
        EXPECT_EQ(e->look_version, want ? want->version() : 0u);
    };

    write(with_look(bare, first));
    expect_look(first);
    write(kept);
    expect_look(first);
    write(with_look(bare, second));
    expect_look(second);
    write(bare);
    expect_look(std::nullopt);
    write(kept);  // nothing to keep any more
    expect_look(std::nullopt);

    // A look survives grace.
    write(with_look(bare, first));
    for (const TrafficEnt& e : reg.take_report(1, TrafficLists{})) {
        reg.retire_to_dormant(e, at(1));
    }
    write(kept, at(2));
    EXPECT_EQ(reg.rescued, 1u);
    expect_look(first);
    // Moving a car without creating one follows the same rule.
    EXPECT_EQ(reg.update_existing(1, {with_look(bare, second)}, std::nullopt, at(3)), 1u);
    expect_look(second);
    EXPECT_EQ(reg.update_existing(1, {kept}, std::nullopt, at(3)), 1u);
    expect_look(second);
}

TEST(TrafficAdoption, AnotherOwnerTakesTheCarWithItsServerId) {
    Traffic reg;
    std::uint16_t next = 0;
    const std::vector<std::uint16_t> none;
    reg.upsert_prepared(1, TrafficLists{{tcar(5, {0, 0, 0})}, std::nullopt}, at(0), next, none);
    const std::uint16_t sid = reg.ents.at(0).sid;

    TrafficCar adopted = tcar(sid, {9, 0, 0});
    adopted.flags = TrafficCar::flag_adopted;
    reg.upsert_prepared(2, TrafficLists{{adopted}, std::nullopt}, at(1), next, none);
    ASSERT_EQ(reg.ents.size(), 1u);
    const TrafficEnt& e = reg.ents[0];
    EXPECT_EQ(e.owner, 2);
    EXPECT_EQ(e.local, sid);
    EXPECT_EQ(e.sid, sid);
    // Stored as a plain car under its server id.
    const auto& body = std::get<TrafficCar>(e.body);
    EXPECT_EQ(body.id, sid);
    EXPECT_EQ(body.flags & TrafficCar::flag_adopted, 0);
    EXPECT_EQ(reg.ids, 1u);

    // Adopting from grace: owner 2 drops it, owner 3 picks it up within grace.
    for (const TrafficEnt& gone : reg.take_report(2, TrafficLists{})) {
        reg.retire_to_dormant(gone, at(2));
    }
    reg.upsert_prepared(3, TrafficLists{{adopted}, std::nullopt}, at(3), next, none);
    ASSERT_EQ(reg.ents.size(), 1u);
    EXPECT_EQ(reg.ents[0].owner, 3);
    EXPECT_EQ(reg.ents[0].sid, sid);
    EXPECT_EQ(reg.rescued, 1u);
    EXPECT_TRUE(reg.dormant.empty());
}

TEST(TrafficIds, SkipVehiclesAndZeroWhenWrapping) {
    Traffic reg;
    const std::vector<std::uint16_t> vehicles{65535, 1};
    std::uint16_t next = 65534;
    reg.upsert_prepared(1, TrafficLists{row_of_cars(2), std::nullopt}, at(0), next, vehicles);
    EXPECT_EQ(reg.ents.at(0).sid, 2);
    EXPECT_EQ(reg.ents.at(1).sid, 3);
    EXPECT_EQ(next, 3);
}

TEST(TrafficDispatch, UnitChangingOverCountsAgainstTheOtherCap) {
    Traffic reg;
    reg.cars_cap = 1;
    std::uint16_t next = 0;
    const std::vector<std::uint16_t> none;
    reg.upsert_prepared(1, TrafficLists{{tcar(1, {0, 0, 0})}, std::nullopt}, at(0), next, none);
    reg.upsert_prepared(1, TrafficLists{{tcar(2, {0, 0, 0})}, std::nullopt}, at(0), next, none,
                        true);
    // Unit 2 turns into ordinary traffic, but the one ordinary slot is taken.
    reg.upsert_prepared(1, TrafficLists{{tcar(2, {0, 0, 0})}, std::nullopt}, at(0), next, none);
    EXPECT_EQ(reg.cap_dropped, 1u);
    EXPECT_TRUE(reg.ents.at(1).dispatch);
}

}  // namespace
}  // namespace halvard
