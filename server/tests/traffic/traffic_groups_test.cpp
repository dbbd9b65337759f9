// Grouping of sharing players (split at 120 m, merge at 80 m, older anchor owns) and the look
// ledger that keeps looks from being sent with every pass.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <halvard/proto/ext.hpp>

#include "traffic/traffic.hpp"
#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::at_ms;
using traffic::GroupInput;

GroupInput rec(std::uint16_t id, float x, std::uint64_t anchor, std::uint16_t group = 0) {
    return GroupInput{anchor, Vec3{x, 0, 0}, id, group};
}

struct RegroupCase {
    std::string name;
    std::vector<GroupInput> records;
    std::vector<std::uint16_t> owners;
};

// Cases print as their names.
void PrintTo(const RegroupCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficRegroup : public ::testing::TestWithParam<RegroupCase> {};

TEST_P(TrafficRegroup, GivesEachRecordItsOwner) {
    const RegroupCase& c = GetParam();
    EXPECT_EQ(traffic::regroup(c.records), c.owners);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrafficRegroup,
    ::testing::Values(
        RegroupCase{"nobody", {}, {}}, RegroupCase{"alone", {rec(4, 0, 9)}, {4}},
        // Merging needs 80 m; 100 m apart two loners stay apart.
        RegroupCase{"loners_100m", {rec(1, 0, 0), rec(2, 100, 5)}, {1, 2}},
        // At 70 m they merge; the older anchor (smaller key) owns, whatever the ids.
        RegroupCase{"merge_older_anchor", {rec(1, 0, 500), rec(2, 70, 100)}, {2, 2}},
        RegroupCase{"merge_exactly_80m", {rec(1, 0, 100), rec(2, 80, 500)}, {1, 1}},
        RegroupCase{"equal_anchors_smaller_id", {rec(7, 0, 100), rec(3, 50, 100)}, {3, 3}},
        // An existing group holds together up to 120 m and parts beyond it.
        RegroupCase{"group_holds_110m", {rec(1, 0, 0, 1), rec(2, 110, 0, 1)}, {1, 1}},
        RegroupCase{"group_holds_120m", {rec(1, 0, 0, 1), rec(2, 120, 0, 1)}, {1, 1}},
        RegroupCase{"group_parts_121m", {rec(1, 0, 0, 1), rec(2, 121, 0, 1)}, {1, 2}},
        // A chain 100 m apart stays one group; from scratch only pairs within 80 m merge.
        RegroupCase{
            "chain_kept", {rec(1, 0, 0, 1), rec(2, 100, 0, 1), rec(3, 200, 0, 1)}, {1, 1, 1}},
        RegroupCase{
            "chain_from_scratch", {rec(1, 0, 0), rec(2, 100, 0), rec(3, 200, 0)}, {1, 2, 3}},
        // The owner drives off: the rest pick the member nearest their middle.
        RegroupCase{"owner_leaves",
                    {rec(1, 1000, 0, 1), rec(2, 0, 50, 1), rec(3, 10, 60, 1), rec(4, 40, 70, 1)},
                    {1, 3, 3, 3}},
        // Equal distance from the middle: the smaller id.
        RegroupCase{
            "middle_tie", {rec(1, 1000, 0, 1), rec(5, 0, 50, 1), rec(4, 20, 60, 1)}, {1, 4, 4}},
        // Groups meet: the whole younger group goes over, even members far from the contact.
        RegroupCase{
            "groups_meet",
            {rec(1, 0, 300, 1), rec(2, 100, 300, 1), rec(3, 170, 50, 3), rec(4, 280, 50, 3)},
            {3, 3, 3, 3}},
        // A record whose previous owner is not sharing any more keys its own cluster.
        RegroupCase{"stale_owner_key", {rec(2, 0, 10, 9), rec(3, 500, 20, 9)}, {2, 3}}),
    [](const auto& info) { return info.param.name; });

TEST(TrafficRegroup, MergesRepeatUntilNothingChanges) {
    // 1-2 merge first (2 joins 1), then the joined group meets 3 through 2's position.
    const std::vector<GroupInput> records{rec(1, 0, 10), rec(2, 70, 20), rec(3, 140, 5)};
    EXPECT_EQ(traffic::regroup(records), (std::vector<std::uint16_t>{3, 3, 3}));
}

// ---- looks ----

TrafficCar car_with_look(std::uint16_t id, std::uint32_t seed, std::uint8_t flags = 0,
                         std::uint8_t level = 0) {
    TrafficCar c;
    c.id = id;
    c.flags = static_cast<std::uint8_t>(TrafficCar::flag_has_look | flags);
    c.level = level;
    TrafficLook look;
    look.head = {seed, 1};
    c.look = look;
    return c;
}

struct GateCase {
    std::string name;
    TrafficCar car;
    std::int64_t noted_ms;
    std::int64_t asked_ms;
    bool sent_again;
};

// Cases print as their names.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficLookGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(TrafficLookGate, ResendsOnlyWhenDue) {
    const GateCase& c = GetParam();
    LookLedger ledger;
    std::vector<TrafficCar> first{c.car};
    ledger.note(ledger.gate(first, at_ms(c.noted_ms)), at_ms(c.noted_ms));
    ASSERT_TRUE(first[0].look.has_value());

    std::vector<TrafficCar> again{c.car};
    const LookLedger::Notes notes = ledger.gate(again, at_ms(c.asked_ms));
    EXPECT_EQ(again[0].look.has_value(), c.sent_again);
    EXPECT_EQ(notes.size(), c.sent_again ? 1u : 0u);
    // The bit stays either way, so the receiver keeps the look it has.
    EXPECT_NE(again[0].flags & TrafficCar::flag_has_look, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TrafficLookGate,
                         ::testing::Values(
                             // Plain look: 15 s plus 100 ms per (id mod 20); id 7 waits 15.7 s.
                             GateCase{"plain_held", car_with_look(7, 1), 0, 15699, false},
                             GateCase{"plain_due", car_with_look(7, 1), 0, 15700, true},
                             GateCase{"plain_id_20_held", car_with_look(20, 1), 0, 14999, false},
                             GateCase{"plain_id_20_due", car_with_look(20, 1), 0, 15000, true},
                             // Sirens (bits 5, 6) or a level shorten it to 2 s.
                             GateCase{"siren_held", car_with_look(7, 1, 0x20), 0, 1999, false},
                             GateCase{"siren_due", car_with_look(7, 1, 0x40), 0, 2000, true},
                             GateCase{"level_due", car_with_look(7, 1, 0, 3), 0, 2000, true}),
                         [](const auto& info) { return info.param.name; });

TEST(TrafficLookLedger, NewVersionGoesAtOnceAndCarsWithoutLookPass) {
    LookLedger ledger;
    std::vector<TrafficCar> cars{car_with_look(5, 1)};
    ledger.note(ledger.gate(cars, at(0)), at(0));

    TrafficCar plain;
    plain.id = 6;
    std::vector<TrafficCar> next{car_with_look(5, 2), plain};
    const LookLedger::Notes notes = ledger.gate(next, at(1));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, 5);
    EXPECT_EQ(notes[0].second, next[0].look->version());
    EXPECT_TRUE(next[0].look.has_value());
    EXPECT_FALSE(next[1].look.has_value());
}

TEST(TrafficLookLedger, PrunesOldNotesOnlyWhenLarge) {
    LookLedger ledger;
    LookLedger::Notes old_notes;
    for (std::uint16_t id = 1; id <= 512; ++id) {
        old_notes.emplace_back(id, 9u);
    }
    ledger.note(old_notes, at(0));
    EXPECT_EQ(ledger.seen.size(), 512u);

    // One more, 19.9 s later: over 512, but nothing is 20 s old yet.
    ledger.note({{600, 9u}}, at(19.9));
    EXPECT_EQ(ledger.seen.size(), 513u);
    // At 20 s the old ones go; the fresh ones stay.
    ledger.note({{601, 9u}}, at(20.0));
    EXPECT_EQ(ledger.seen.size(), 2u);
    EXPECT_TRUE(ledger.seen.contains(600));
    EXPECT_TRUE(ledger.seen.contains(601));
}

// ---- capabilities ----

TEST(PlayerTrafficCaps, FollowTheLastRecord) {
    PlayerTraffic t;
    t.note_caps(Bytes{});  // no record: nothing changes
    EXPECT_FALSE(t.knows_traffic);

    t.note_caps(Bytes{ext::traffic_caps, 1, 0x07});
    EXPECT_TRUE(t.knows_traffic && t.shares && t.sets_ok && t.police_ok);

    // Police without parted sets does not count.
    t.note_caps(Bytes{ext::traffic_caps, 1, 0x05});
    EXPECT_TRUE(t.shares);
    EXPECT_FALSE(t.sets_ok);
    EXPECT_FALSE(t.police_ok);

    // Length 0: knows traffic, shares nothing.
    t.note_caps(Bytes{ext::traffic_caps, 0});
    EXPECT_TRUE(t.knows_traffic);
    EXPECT_FALSE(t.shares);
}

}  // namespace
}  // namespace halvard
