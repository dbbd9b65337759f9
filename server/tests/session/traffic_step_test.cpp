// The traffic step of the tick: anchors and groups as players move, role records, the set and
// update passes followers receive, looks, the byte budget, older builds and the statistics.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "traffic/traffic.hpp"
#include "traffic_fixture.hpp"

namespace halvard {
namespace {

using namespace halvard::testing;

Config kbps(std::uint32_t k, std::uint16_t cars = 48) {
    Config c = test_config();
    c.traffic_kbps = k;
    c.traffic_cars = cars;
    return c;
}

// The kind-10 datagrams of `batch` to `to`, as sent.
std::vector<Bytes> sets_to(const Batch& batch, const SockAddr& to) {
    std::vector<Bytes> out;
    for (const auto& [addr, bytes] : batch) {
        if (addr == to && bytes.size() > 5 && bytes[5] == traffic::kind_set) {
            out.push_back(bytes);
        }
    }
    return out;
}

// The set pass that `follower` should get from `owner` at `now`, built the long way before the
// tick: its own nearest-first lists from the registry, the looks its ledger still lacks (none
// for a trainer without police looks), and the set encoder.
std::vector<Bytes> set_pass_for(TrafficTable& t, const Trainer& owner, const Trainer& follower) {
    const Player& f = t.player(follower);
    const Traffic& reg = t.server.traffic;
    TrafficLists lists = reg.lists_for(owner.id, f.state->pos, true, reg.cars_cap, reg.peds_cap);
    if (f.traffic.police_ok) {
        (void)f.traffic.looks.gate(lists.cars, t.now);
    } else {
        for (TrafficCar& c : lists.cars) {
            c.look.reset();
        }
    }
    const auto set_id = static_cast<std::uint16_t>(t.player(owner).traffic.send_counter + 1);
    return TrafficMsg::encode_set(t.server.clock_ms(t.now), owner.id, set_id, lists.cars,
                                  lists.peds);
}

// ---- groups and roles ----

TEST(TrafficRoles, OlderAnchorOwnsAndGroupsPartBeyond120m) {
    TrafficTable t;
    Trainer& ann = t.add("Ann", {0, 0, 0}, police);
    Trainer& bob = t.add("Bob", {300, 0, 0}, police);
    t.tick_at(0.05);
    EXPECT_TRUE(t.take_log().empty());

    // Ann drives over; every move of more than 80 m renews her anchor, Bob's stays old.
    t.set_time(0.1);
    t.move(ann, {100, 0, 0});
    t.tick_at(0.15);
    t.set_time(0.2);
    t.move(ann, {230, 0, 0});
    const Batch merged = t.tick_at(0.25);
    EXPECT_EQ(t.take_log(), (std::vector<std::string>{"Traffic: Ann shows the traffic of player 2.",
                                                      "Traffic: Bob owns the traffic of 1 more."}));
    const auto bob_role = sent_to<TrafficRole>(merged, bob.addr);
    ASSERT_EQ(bob_role.size(), 1u);
    TrafficRole want;
    want.role = Role::Owner;
    want.owner = bob.id;
    want.members = {ann.id};
    want.feature0 = want.feature1 = true;
    want.stats = TrafficServerStats{48, 24, 80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bob_role[0], want);
    const auto ann_role = sent_to<TrafficRole>(merged, ann.addr);
    ASSERT_EQ(ann_role.size(), 1u);
    EXPECT_EQ(ann_role[0].role, Role::Follower);
    EXPECT_EQ(ann_role[0].owner, bob.id);
    EXPECT_EQ(ann_role[0].members, (std::vector<std::uint16_t>{bob.id}));

    // 110 m apart the group holds; beyond 120 m it parts.
    t.set_time(0.3);
    t.move(ann, {190, 0, 0});
    t.tick_at(0.35);
    EXPECT_TRUE(t.take_log().empty());
    t.set_time(0.4);
    t.move(ann, {170, 0, 0});
    t.tick_at(0.45);
    EXPECT_EQ(t.take_log(), (std::vector<std::string>{"Traffic: Ann keeps its own traffic.",
                                                      "Traffic: Bob keeps its own traffic."}));
    EXPECT_EQ(t.player(ann).traffic.role, Role::Own);
    EXPECT_EQ(t.player(bob).traffic.role, Role::Own);
}

TEST(TrafficRoles, RecordsGoAgainOnlyAfter500msUnlessTheyChange) {
    OwnerAndFollower t;                                    // role records went out at 0.05
    Trainer& cid = t.add("Cid", {5, 0, 0}, std::nullopt);  // knows nothing of traffic
    Batch quiet;
    for (double s = 0.1; s < 0.54; s += 0.05) {
        const Batch b = t.tick_at(s);
        quiet.insert(quiet.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(sent_to<TrafficRole>(quiet, t.ann.addr).empty());
    EXPECT_TRUE(sent_to<TrafficRole>(quiet, t.bob.addr).empty());
    const Batch again = t.tick_at(0.55);
    EXPECT_EQ(sent_to<TrafficRole>(again, t.ann.addr).size(), 1u);
    EXPECT_EQ(sent_to<TrafficRole>(again, t.bob.addr).size(), 1u);
    EXPECT_TRUE(sent_to<TrafficRole>(again, cid.addr).empty());

    // A new member changes Ann's record at once.
    t.set_time(0.6);
    t.move(cid, {5, 0, 0}, police.record());
    const auto roles = sent_to<TrafficRole>(t.tick_at(0.65), t.ann.addr);
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].members, (std::vector<std::uint16_t>{t.bob.id, cid.id}));
}

TEST(TrafficRoles, StatisticsInTheRecordCountTheGroupOwnersTraffic) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, row_of_cars(3), row_of_peds(2));
    t.send_set(t.ann, 2, row_of_cars(2), row_of_peds(2));  // one car into grace
    const auto roles = sent_to<TrafficRole>(t.tick_at(0.55), t.bob.addr);
    ASSERT_EQ(roles.size(), 1u);
    ASSERT_TRUE(roles[0].stats.has_value());
    const TrafficServerStats& st = *roles[0].stats;
    EXPECT_EQ(st.live_cars, 2);
    EXPECT_EQ(st.live_peds, 2);
    EXPECT_EQ(st.in_grace, 1);
    EXPECT_EQ(st.evicted, 1u);
}

// ---- set and update passes ----

TEST(TrafficSetPass, FollowerGetsTheWholeSetNearestFirstInParts) {
    OwnerAndFollower t;
    // 40 cars with looks: more than one datagram.
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 40; ++i) {
        cars.push_back(with_look(tcar(i, {float(100 - i), 0, 0}), tlook(i)));
    }
    t.send_set(t.ann, 1, cars, row_of_peds(10));
    const Batch out = t.tick_at(0.1);

    const auto parts = sent_to<TrafficSet>(out, t.bob.addr);
    ASSERT_GT(parts.size(), 1u);
    for (const TrafficSet& p : parts) {
        EXPECT_EQ(p.msg.owner, t.ann.id);
        EXPECT_EQ(p.msg.set_id, 1);
    }
    const auto set = assembled_set(out, t.bob.addr);
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->cars.size(), 40u);
    ASSERT_TRUE(set->peds.has_value());
    EXPECT_EQ(set->peds->size(), 10u);
    // Bob is at x = 10, so the car at x = 60 (local 40) comes first.
    EXPECT_EQ(set->cars.front().id, t.ent(t.ann.id, 40)->sid);
    EXPECT_EQ(set->cars.back().id, t.ent(t.ann.id, 1)->sid);
    EXPECT_EQ(set->cars.front().look, tlook(40));
    EXPECT_TRUE(sent_to<TrafficSet>(out, t.ann.addr).empty());
    EXPECT_EQ(t.player(t.bob).traffic.bytes_sent, traffic_bytes_to(out, t.bob.addr));
}

TEST(TrafficUpdatePass, CarriesChangedCarsWithin150mOnly) {
    OwnerAndFollower t;
    t.send_set(t.ann, 1, {tcar(1, {20, 0, 0}), tcar(2, {200, 0, 0}), tcar(3, {30, 0, 0})});
    t.tick_at(0.1);  // the set pass
    t.set_time(0.12);
    t.send(t.ann, t.ann.traffic_report(update_report(
                      2, {tcar(1, {21, 0, 0}), with_look(tcar(2, {201, 0, 0}), tlook(5))})));
    const Batch out = t.tick_at(0.15);
    const auto msgs = sent_to<TrafficSet>(out, t.bob.addr);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msg.mode, TrafficMode::Update);
    EXPECT_EQ(msgs[0].msg.set_id, 2);
    EXPECT_FALSE(msgs[0].msg.peds.has_value());
    ASSERT_EQ(msgs[0].msg.cars.size(), 1u);
    EXPECT_EQ(msgs[0].msg.cars[0].id, t.ent(t.ann.id, 1)->sid);
    EXPECT_EQ(msgs[0].msg.cars[0].pos.x, 21.0f);
    // Nothing changed since: no further pass.
    EXPECT_TRUE(sent_to<TrafficSet>(t.tick_at(0.25), t.bob.addr).empty());
}

// A part takes records up to exactly 1181 bytes, which with its 19 bytes of head, flags, part
// and counts makes a datagram of exactly 1200 bytes; a record that would make 1182 starts the
// next part.
TEST(TrafficSetPass, APartFillsToExactly1200Bytes) {
    // Nearest first from Bob at x = 10, so in list order.
    const auto car = [](std::uint16_t id, std::optional<std::size_t> look_pairs,
                        std::uint8_t level = 0) {
        TrafficCar c = tcar(id, {10.0f + id, 0, 0});
        c.level = level;
        return look_pairs ? with_look(c, tlook(id, *look_pairs)) : c;
    };
    const auto ped = [](std::uint16_t id, bool extra) {
        TrafficPed p = tped(id, {10.0f + id, 1, 0});
        p.extra = extra ? 3 : 0;
        return p;
    };
    struct Case {
        const char* what;
        std::vector<TrafficCar> cars;
        std::vector<TrafficPed> peds;
        std::vector<std::size_t> sizes;
    };
    const std::vector<TrafficCar> big{car(1, 24), car(2, 24), car(3, 24), car(4, 24)};  // 4 * 253
    const auto with = [&](std::vector<TrafficCar> more) {
        std::vector<TrafficCar> all = big;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {"cars: 1012 + 52 + 117 fill it, a plain car starts the next",
         with({car(5, std::nullopt, 2), car(6, 7), car(7, std::nullopt)}),
         {},
         {max_datagram, 19 + 47}},
        {"people: 1012 + 47 + 61 + 30 fit, 32 more would make 1182",
         with({car(5, std::nullopt), car(6, 0)}),
         {ped(1, false), ped(2, true)},
         {19 + 1150, 19 + 32}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        OwnerAndFollower t(kbps(1000));
        t.send_set(t.ann, 1, k.cars, k.peds);
        t.set_time(0.1);
        const std::vector<Bytes> want = set_pass_for(t, t.ann, t.bob);
        const std::vector<Bytes> got = sets_to(t.server.tick(t.now), t.bob.addr);
        EXPECT_EQ(got, want);
        std::vector<std::size_t> sizes;
        for (const Bytes& d : got) {
            sizes.push_back(d.size());
        }
        EXPECT_EQ(sizes, k.sizes);
    }
}

// An update goes in one datagram: of more changed cars than that holds, the nearest that fit,
// without their looks but with the look bit.
TEST(TrafficUpdatePass, OfMoreThanOneDatagramTheNearestThatFitGo) {
    OwnerAndFollower t(kbps(1000, 64));
    // A level makes every record 52 bytes without its look: 22 fill 1144 of the 1181 bytes.
    // The first four are too far from Bob for an update.
    const auto cars_at = [](float dx) {
        std::vector<TrafficCar> cars;
        for (std::uint16_t i = 1; i <= 44; ++i) {
            TrafficCar car = tcar(i, {i <= 4 ? 300.0f + i : float(i - 4) * 2.0f + dx, 0, 0});
            car.level = 3;
            cars.push_back(i % 2 == 0 ? with_look(car, tlook(i, 3)) : car);
        }
        return cars;
    };
    t.send_set(t.ann, 1, cars_at(0));
    t.tick_at(0.1);
    // The trainer's own updates are one datagram each too: two, with the look bit but without
    // the looks, which the cars keep.
    t.set_time(0.12);
    std::vector<TrafficCar> moved = cars_at(0.5f);
    for (TrafficCar& c : moved) {
        c.look.reset();
    }
    t.send(t.ann, t.ann.traffic_report(update_report(
                      2, std::vector<TrafficCar>(moved.begin(), moved.begin() + 20))));
    t.send(t.ann, t.ann.traffic_report(update_report(
                      3, std::vector<TrafficCar>(moved.begin() + 20, moved.begin() + 40))));
    t.send(t.ann, t.ann.traffic_report(
                      update_report(4, std::vector<TrafficCar>(moved.begin() + 40, moved.end()))));
    ASSERT_EQ(std::get<TrafficCar>(t.ent(t.ann.id, 44)->body).look, tlook(44, 3));
    t.set_time(0.15);

    const Traffic& reg = t.server.traffic;
    std::vector<TrafficCar> near = reg.near_for(t.ann.id, t.player(t.bob).state->pos, 150.0f,
                                                t.player(t.ann).traffic.upd_since, reg.cars_cap);
    ASSERT_EQ(near.size(), 40u);
    for (TrafficCar& c : near) {
        c.look.reset();
    }
    std::vector<TrafficLists> parts = traffic::split_set(near, std::nullopt, traffic::set_head);
    const TrafficMsg msg{t.server.clock_ms(t.now),
                         t.ann.id,
                         static_cast<std::uint16_t>(t.player(t.ann).traffic.send_counter + 1),
                         TrafficMode::Update,
                         0,
                         0,
                         std::move(parts.front().cars),
                         std::nullopt};
    const Bytes want = msg.encode(traffic::kind_set);

    const Batch out = t.server.tick(t.now);
    EXPECT_EQ(sets_to(out, t.bob.addr), std::vector<Bytes>{want});
    const auto got = sent_to<TrafficSet>(out, t.bob.addr);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].msg.cars.size(), 22u);
    // Bob is at x = 10: the car at 10.5 first, then 8.5 and 12.5.
    EXPECT_EQ(got[0].msg.cars[0].id, t.ent(t.ann.id, 9)->sid);
    EXPECT_EQ(got[0].msg.cars[1].id, t.ent(t.ann.id, 8)->sid);
    EXPECT_EQ(got[0].msg.cars[2].id, t.ent(t.ann.id, 10)->sid);
    EXPECT_NE(got[0].msg.cars[1].flags & TrafficCar::flag_has_look, 0);
    for (const TrafficCar& c : got[0].msg.cars) {
        EXPECT_FALSE(c.look.has_value()) << c.id;
    }
}

struct RateCase {
    std::string name;
    std::uint32_t hz;
    int gap_ms;  // between the first two set passes, with a new set every tick
};

// Cases print as their names.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficSetRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(TrafficSetRate, PassesFollowTrafficHz) {
    const RateCase& c = GetParam();
    Config cfg = test_config();
    cfg.traffic_hz = c.hz;
    OwnerAndFollower t(cfg);
    std::vector<int> passes;
    for (int ms = 100; ms <= 1500 && passes.size() < 2; ms += 50) {
        t.send_set(t.ann, static_cast<std::uint16_t>(ms), row_of_cars(2));
        const Batch b = t.tick_at(ms / 1000.0);
        for (const TrafficSet& s : sent_to<TrafficSet>(b, t.bob.addr)) {
            if (s.msg.mode == TrafficMode::Part) {
                passes.push_back(ms);
                break;
            }
        }
    }
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[1] - passes[0], c.gap_ms);
}

INSTANTIATE_TEST_SUITE_P(Table, TrafficSetRate,
                         ::testing::Values(RateCase{"zero_acts_as_one", 0, 950},
                                           RateCase{"one", 1, 950}, RateCase{"ten", 10, 100},
                                           RateCase{"fifty_acts_as_twenty", 50, 50}),
                         [](const auto& info) { return info.param.name; });

// A pass writes every record once and puts each follower's parts together from those bytes.
// Three followers in other places, with other ledgers and one without police looks, must each
// get exactly what their own lists make, over records of every form.
TEST(TrafficSetPass, EveryFollowerGetsWhatItsOwnListsMakeByteForByte) {
    Config cfg = kbps(1000, 64);
    cfg.traffic_peds = 48;
    TrafficTable t(cfg);
    Trainer& ann = t.add("Ann", {0, 0, 0}, police);
    Trainer& bob = t.add("Bob", {10, 0, 0}, police);
    Trainer& cat = t.add("Cat", {-30, 5, 0}, police);
    Trainer& dan = t.add("Dan", {40, -5, 0}, round2);
    t.tick_at(0.05);
    for (const Trainer* f : {&bob, &cat, &dan}) {
        ASSERT_EQ(t.player(*f).traffic.role, Role::Follower);
        ASSERT_EQ(t.player(*f).traffic.group_owner, ann.id);
    }

    // Looks of every size (some that go again soon), levels, extras, plain cars; people with
    // and without an extra.
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 48; ++i) {
        TrafficCar car = tcar(i, {float(i % 12) * 7.0f - 40.0f, float(i / 12) * 9.0f, 0});
        if (i % 4 == 0) {
            car.level = static_cast<std::uint8_t>(1 + i % 5);
        }
        if (i % 3 == 0) {
            car.extras = {1, 2, 3, 4};
        }
        if (i % 2 == 1) {
            car = with_look(car, tlook(i, i % 25));
        }
        if (i % 10 == 1) {
            car.flags |= 0x20;
        }
        cars.push_back(car);
    }
    std::vector<TrafficPed> peds = row_of_peds(30, 1, {-15, 3, 0});
    for (std::size_t i = 0; i < peds.size(); i += 4) {
        peds[i].extra = 4;
        peds[i].extra_arg = 9;
    }
    const std::vector<const Trainer*> followers{&bob, &cat, &dan};
    const auto pass = [&](std::uint16_t set_id, double at_s) {
        t.set_time(at_s - 0.05);
        t.send_set(ann, set_id, cars, peds);
        t.set_time(at_s);
        std::vector<std::vector<Bytes>> want;
        for (const Trainer* f : followers) {
            want.push_back(set_pass_for(t, ann, *f));
        }
        const Batch out = t.server.tick(t.now);
        std::vector<std::size_t> bytes;
        for (std::size_t i = 0; i < followers.size(); ++i) {
            SCOPED_TRACE(followers[i]->name);
            const std::vector<Bytes> got = sets_to(out, followers[i]->addr);
            EXPECT_GT(got.size(), 2u);
            EXPECT_EQ(got, want[i]);
            bytes.push_back(traffic_bytes_to(out, followers[i]->addr));
        }
        return bytes;
    };

    const std::vector<std::size_t> first = pass(1, 0.1);
    // Bob moves and a quarter of the looks change: the looks the police builds hold stay out,
    // the changed ones go.
    t.move(bob, {25, 20, 0});
    for (std::size_t i = 0; i < cars.size(); i += 4) {
        if (cars[i].look) {
            cars[i].look->head[0] += 1;
        }
    }
    const std::vector<std::size_t> second = pass(2, 0.3);
    EXPECT_LT(second[0], first[0]);
    EXPECT_LT(second[1], first[1]);
    EXPECT_EQ(second[2], first[2]);
}

// ---- looks ----

TEST(TrafficLooks, SentOnceToPoliceBuildsNeverToOthers) {
    TrafficTable t;
    Trainer& ann = t.add("Ann", {0, 0, 0}, police);
    Trainer& bob = t.add("Bob", {10, 0, 0}, police);
    Trainer& dan = t.add("Dan", {20, 0, 0}, round2);
    t.tick_at(0.05);
    const auto send = [&](std::uint16_t set, std::uint32_t seed, double tick) {
        t.send_set(ann, set, {with_look(tcar(1, {5, 0, 0}), tlook(seed))});
        return t.tick_at(tick);
    };
    const auto car_to = [&](const Batch& b, const Trainer& to) {
        const auto set = assembled_set(b, to.addr);
        return set && !set->cars.empty() ? set->cars[0] : TrafficCar{};
    };

    const Batch first = send(1, 7, 0.1);
    EXPECT_EQ(car_to(first, bob).look, tlook(7));
    EXPECT_FALSE(car_to(first, dan).look.has_value());
    EXPECT_NE(car_to(first, dan).flags & TrafficCar::flag_has_look, 0);

    // The same look again: held back, the bit stays.
    const Batch second = send(2, 7, 0.2);
    EXPECT_FALSE(car_to(second, bob).look.has_value());
    EXPECT_NE(car_to(second, bob).flags & TrafficCar::flag_has_look, 0);
    EXPECT_LT(traffic_bytes_to(second, bob.addr), traffic_bytes_to(first, bob.addr));

    // A changed look goes at once.
    const Batch third = send(3, 8, 0.3);
    EXPECT_EQ(car_to(third, bob).look, tlook(8));
}

TEST(TrafficLooks, ARefusedSetLeavesLooksToGoAgain) {
    OwnerAndFollower t(kbps(4, 64));
    // 64 cars with full looks: 64 * 253 bytes, more than the 16000-byte bucket holds.
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 64; ++i) {
        cars.push_back(with_look(tcar(i, {float(i), 0, 0}), tlook(i, 24)));
    }
    t.send_set(t.ann, 1, cars);
    EXPECT_TRUE(sent_to<TrafficSet>(t.tick_at(0.1), t.bob.addr).empty());
    EXPECT_EQ(t.player(t.bob).traffic.sets_dropped, 1u);

    // The owner now has ten of them: they fit, looks included, because none was noted.
    cars.resize(10);
    t.send_set(t.ann, 2, cars);
    const auto set = assembled_set(t.tick_at(0.2), t.bob.addr);
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->cars.size(), 10u);
    for (const TrafficCar& c : set->cars) {
        EXPECT_TRUE(c.look.has_value()) << c.id;
    }
}

// ---- budget ----

TEST(TrafficBudget, ASetLargerThanTheBucketIsNeverSent) {
    OwnerAndFollower t(kbps(4, 64));
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 64; ++i) {
        cars.push_back(with_look(tcar(i, {float(i), 0, 0}), tlook(i, 24)));
    }
    Batch all;
    for (int pass = 1; pass <= 5; ++pass) {
        // New look versions each time, so nothing is held back by the ledger.
        for (TrafficCar& c : cars) {
            c.look->head[1] += 1;
        }
        t.send_set(t.ann, static_cast<std::uint16_t>(pass), cars);
        const Batch b = t.tick_at(pass * 0.5);
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(sent_to<TrafficSet>(all, t.bob.addr).empty());
    EXPECT_EQ(t.player(t.bob).traffic.sets_dropped, 5u);
    EXPECT_EQ(t.player(t.bob).traffic.bytes_sent, 0u);
    EXPECT_GT(t.player(t.bob).traffic.last_set_bytes, 16000u);
}

TEST(TrafficBudget, BucketRefillsAt4000BytesASecondAndUpdatesKeepAReserve) {
    OwnerAndFollower t(kbps(4));
    // 24 cars with full looks: six parts of four cars and an empty people list, 6 * 1031 bytes.
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 24; ++i) {
        cars.push_back(with_look(tcar(i, {float(i), 0, 0}), tlook(i, 24)));
    }
    const auto set_pass = [&](std::uint16_t set, double at_s) {
        for (TrafficCar& c : cars) {
            c.look->head[1] = set;  // a new version every time
        }
        t.set_time(at_s - 0.05);
        t.send_set(t.ann, set, cars);
        return traffic_bytes_to(t.tick_at(at_s), t.bob.addr);
    };
    EXPECT_EQ(set_pass(1, 0.15), 6186u);  // 16000 -> 9814
    EXPECT_EQ(set_pass(2, 0.25), 6186u);  // +400 -> 10214 -> 4028
    EXPECT_EQ(set_pass(3, 0.35), 0u);     // +400 -> 4428: too little
    EXPECT_EQ(t.player(t.bob).traffic.sets_dropped, 1u);

    // An update must leave the size of the last set in the bucket: 4428 + 200 is less than
    // 6186 and the update.
    t.set_time(0.37);
    t.send(t.ann, t.ann.traffic_report(update_report(4, {tcar(1, {2, 0, 0})})));
    EXPECT_EQ(traffic_bytes_to(t.tick_at(0.4), t.bob.addr), 0u);
    EXPECT_EQ(t.player(t.bob).traffic.upd_dropped, 1u);

    // Two seconds later there is room again.
    EXPECT_EQ(set_pass(5, 2.4), 6186u);
    EXPECT_EQ(t.player(t.bob).traffic.bytes_sent, 3u * 6186u);
}

// ---- older builds ----

TEST(TrafficOlderBuild, GetsOneWholeMessageWith16CarsAnd12People) {
    TrafficTable t;
    Trainer& ann = t.add("Ann", {0, 0, 0}, police);
    Trainer& dan = t.add("Dan", {10, 0, 0}, older_build);
    t.tick_at(0.05);
    t.send_set(ann, 7, row_of_cars(20), row_of_peds(15));
    const Batch first = t.tick_at(0.1);
    const auto msgs = sent_to<TrafficSet>(first, dan.addr);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msg.mode, TrafficMode::Whole);
    EXPECT_EQ(msgs[0].msg.set_id, 7);
    EXPECT_EQ(msgs[0].msg.cars.size(), 16u);
    ASSERT_TRUE(msgs[0].msg.peds.has_value());
    EXPECT_EQ(msgs[0].msg.peds->size(), 12u);
    EXPECT_EQ(t.player(dan).traffic.bytes_sent, 0u);  // not budgeted

    // Changes reach it at most every 95 ms, people at most every 195 ms.
    t.set_time(0.11);
    t.send_set(ann, 8, row_of_cars(20), row_of_peds(15));
    EXPECT_TRUE(sent_to<TrafficSet>(t.tick_at(0.15), dan.addr).empty());
    const auto cars_only = sent_to<TrafficSet>(t.tick_at(0.2), dan.addr);
    ASSERT_EQ(cars_only.size(), 1u);
    EXPECT_EQ(cars_only[0].msg.set_id, 8);
    EXPECT_FALSE(cars_only[0].msg.peds.has_value());
    t.set_time(0.21);
    t.send(ann, ann.traffic_report(update_report(9, {tcar(1, {3, 0, 0})})));
    EXPECT_TRUE(sent_to<TrafficSet>(t.tick_at(0.25), dan.addr).empty());
    const auto with_people = sent_to<TrafficSet>(t.tick_at(0.3), dan.addr);
    ASSERT_EQ(with_people.size(), 1u);
    ASSERT_TRUE(with_people[0].msg.peds.has_value());
    EXPECT_EQ(with_people[0].msg.peds->size(), 12u);
    // Nothing new: nothing more.
    EXPECT_TRUE(sent_to<TrafficSet>(t.tick_at(0.5), dan.addr).empty());
}

// ---- statistics ----

TEST(TrafficStatistics, LineEvery30SecondsWithTheGrowthSinceTheLast) {
    OwnerAndFollower t;
    std::vector<TrafficCar> cars;
    for (std::uint16_t i = 1; i <= 40; ++i) {
        cars.push_back(with_look(tcar(i, {5, 0, 0}), tlook(i)));
    }
    t.send_set(t.ann, 1, cars);
    t.send_set(t.ann, 2, std::vector<TrafficCar>(cars.begin(), cars.begin() + 38));
    const std::uint64_t bytes_before = t.player(t.bob).traffic.bytes_sent;
    EXPECT_EQ(bytes_before, 0u);
    t.run_until(30.0);
    EXPECT_TRUE(t.take_log().empty());
    t.run_until(30.05);
    const std::uint64_t kb = t.player(t.bob).traffic.bytes_sent / 1000;
    ASSERT_GT(kb, 0u);
    EXPECT_EQ(t.take_log(),
              (std::vector<std::string>{
                  "Traffic stats (30s): 38 live, 0 in grace; +40 ids, +2 evicted, +0 rescued, "
                  "+2 expired, +0 cap-dropped; followers: Bob " +
                  std::to_string(kb) + " KB (drop 0 sets / 0 upd / 0 disp)"}));
    t.run_until(60.05);
    EXPECT_EQ(t.take_log(),
              (std::vector<std::string>{
                  "Traffic stats (30s): 38 live, 0 in grace; +0 ids, +0 evicted, +0 rescued, "
                  "+0 expired, +0 cap-dropped; followers: Bob 0 KB (drop 0 sets / 0 upd / 0 "
                  "disp)"}));
}

TEST(TrafficStatistics, NoLineWhileNobodyShares) {
    TrafficTable t;
    t.add("Ann", {0, 0, 0}, police);
    t.add("Bob", {5000, 0, 0}, police);
    t.run_until(31.0);
    EXPECT_TRUE(t.take_log().empty());
    EXPECT_FALSE(t.server.stats_at.has_value());
}

}  // namespace
}  // namespace halvard
