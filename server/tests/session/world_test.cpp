// One time of day and weather for everybody: the fixed clock, the lead player, and what the
// console and the snapshots say about it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::loop_addr;
using testing::on_foot;
using testing::snapshot_to;
using testing::test_config;
using testing::Trainer;

Config fixed_at(std::uint8_t hour, std::uint8_t minute) {
    Config c = test_config();
    c.world = WorldMode::Fixed;
    c.time = {hour, minute};
    return c;
}

TEST(WorldTest, FixedClockFromTheTimeSetting) {
    Server s(fixed_at(21, 30), at(0));
    EXPECT_EQ(s.fmt_world(), "fixed: 21:30, 1 game minute every 2s, weather left alone");
    EXPECT_EQ(s.world(), (World{0xFFFFFFFF, 21, 30}));

    Trainer t(loop_addr(1), "T");
    ASSERT_TRUE(t.join(s, at(0)));
    const Batch out = s.tick(at(0.05));
    const auto snap = snapshot_to(out, t.addr);
    ASSERT_TRUE(snap && snap->world);
    EXPECT_EQ(*snap->world, (World{0xFFFFFFFF, 21, 30}));
    // On the wire: world flag 1, 21:30, weather FF FF FF FF.
    const Bytes& d = out[0].second;
    EXPECT_EQ(Bytes(d.begin() + 18, d.begin() + 25), (Bytes{1, 21, 30, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(WorldTest, FixedClockAdvancesWithTheTicksAndWrapsAtMidnight) {
    struct Case {
        double start;  // game minutes
        float minute_secs;
        double tick_after;  // real seconds
        double want;
    };
    const std::vector<Case> cases = {
        {600, 2, 1, 600.5}, {1439.5, 2, 2, 0.5}, {600, 0, 30, 600},
        {600, 0.5, 3, 606}, {0, 3600, 7200, 2},
    };
    for (const Case& c : cases) {
        Config cfg = fixed_at(10, 0);
        cfg.minute_secs = c.minute_secs;
        Server s(cfg, at(0));
        s.clock = c.start;
        s.tick(at(c.tick_after));
        EXPECT_NEAR(s.clock, c.want, 1e-9) << c.start << " +" << c.tick_after;
    }
}

TEST(WorldTest, ClockStandsStillOutsideFixedModeAndWhenTimeStepsBack) {
    Server s(test_config(), at(0));  // lead
    const double start = s.clock;
    s.tick(at(100));
    EXPECT_EQ(s.clock, start);
    s.settings.world = WorldMode::Off;
    s.tick(at(200));
    EXPECT_EQ(s.clock, start);
    s.settings.world = WorldMode::Fixed;
    s.tick(at(150));  // backwards: no time passes
    EXPECT_EQ(s.clock, start);
    s.tick(at(152));
    EXPECT_DOUBLE_EQ(s.clock, start + 1);
}

TEST(WorldTest, DescriptionsOfTheFixedClock) {
    struct Case {
        float minute_secs;
        std::uint32_t weather;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0, 3, "fixed: 07:05, clock stopped, weather 3"},
        {0.5f, 0, "fixed: 07:05, 1 game minute every 0.5s, weather 0"},
        {60, 999, "fixed: 07:05, 1 game minute every 60s, weather 999"},
        {2.25f, weather_off, "fixed: 07:05, 1 game minute every 2.25s, weather left alone"},
        {3600, 1, "fixed: 07:05, 1 game minute every 3600s, weather 1"},
        {0.001f, 1, "fixed: 07:05, 1 game minute every 0.001s, weather 1"},
        // Below a thousandth the shortest form would be an exponent; the console writes digits.
        {0.0001f, 1, "fixed: 07:05, 1 game minute every 0.0001s, weather 1"},
        {0.00005f, 1, "fixed: 07:05, 1 game minute every 0.00005s, weather 1"},
        {0.000123f, 1, "fixed: 07:05, 1 game minute every 0.000123s, weather 1"},
        {1.5e-7f, 1, "fixed: 07:05, 1 game minute every 0.00000015s, weather 1"},
    };
    for (const Case& c : cases) {
        Config cfg = fixed_at(7, 5);
        cfg.minute_secs = c.minute_secs;
        cfg.weather = c.weather;
        const Server s(cfg, at(0));
        EXPECT_EQ(s.fmt_world(), c.want) << c.minute_secs;
    }
}

class WorldLead : public ::testing::Test {
protected:
    Server s{test_config(), at(0)};
    Trainer a{loop_addr(1), "Ann"};
    Trainer b{loop_addr(2), "Ben"};
};

TEST_F(WorldLead, NobodyLeadsUntilAPlayerReportsItsTime) {
    EXPECT_EQ(s.fmt_world(), "lead (nobody playing yet)");
    EXPECT_EQ(s.world(), std::nullopt);
    ASSERT_TRUE(a.join(s, at(0)));
    ASSERT_TRUE(b.join(s, at(0)));
    EXPECT_EQ(s.fmt_world(), "lead (nobody playing yet)");
    EXPECT_EQ(s.world(), std::nullopt);
    b.send(s, b.state(on_foot({0, 0, 0})), at(0.5));
    const Batch out = s.tick(at(1));
    EXPECT_FALSE(snapshot_to(out, a.addr)->world.has_value());
    EXPECT_FALSE(snapshot_to(out, b.addr)->world.has_value());
}

TEST_F(WorldLead, TheLeadsTimeGoesToEverybodyElse) {
    ASSERT_TRUE(a.join(s, at(0)));
    ASSERT_TRUE(b.join(s, at(1)));
    a.hour = 7;
    a.minute = 5;
    a.weather = 3;
    a.send(s, a.state(on_foot({0, 0, 0})), at(1));
    b.send(s, b.state(on_foot({0, 0, 0})), at(1));
    EXPECT_EQ(s.fmt_world(), "lead: Ann sets it, now 07:05, weather 3");
    EXPECT_EQ(s.world(), (World{3, 7, 5}));

    const Batch out = s.tick(at(1.05));
    EXPECT_EQ(snapshot_to(out, b.addr)->world, (World{3, 7, 5}));
    EXPECT_FALSE(snapshot_to(out, a.addr)->world.has_value());

    a.weather = 0x80000001;
    a.send(s, a.state(on_foot({0, 0, 0})), at(1.1));
    EXPECT_EQ(s.fmt_world(), "lead: Ann sets it, now 07:05, weather unknown");
    // The time still applies without a weather.
    EXPECT_EQ(snapshot_to(s.tick(at(1.15)), b.addr)->world, (World{0x80000001, 7, 5}));
}

TEST_F(WorldLead, NamedLeadAndWhoTakesOverWhenItLeaves) {
    Trainer c{loop_addr(3), "Cat"};
    ASSERT_TRUE(a.join(s, at(0)));
    ASSERT_TRUE(b.join(s, at(1)));
    ASSERT_TRUE(c.join(s, at(2)));
    for (Trainer* t : {&a, &b, &c}) {
        t->hour = static_cast<std::uint8_t>(t->addr.ip.bytes[3]);
        t->send(s, t->state(on_foot({0, 0, 0})), at(3));
    }
    s.lead = c.id;
    EXPECT_EQ(s.world()->hour, 3);
    c.send(s, c.leave(), at(4));
    EXPECT_EQ(s.lead, std::nullopt);
    EXPECT_EQ(s.world()->hour, 1);  // the oldest player
    a.send(s, a.leave(), at(4));
    EXPECT_EQ(s.world()->hour, 2);
    EXPECT_EQ(s.fmt_world(), "lead: Ben sets it, now 02:00, weather unknown");
}

TEST(WorldTest, OffImposesNothing) {
    Config cfg = test_config();
    cfg.world = WorldMode::Off;
    Server s(cfg, at(0));
    Trainer a{loop_addr(1), "Ann"}, b{loop_addr(2), "Ben"};
    ASSERT_TRUE(a.join(s, at(0)));
    ASSERT_TRUE(b.join(s, at(0)));
    a.send(s, a.state(on_foot({0, 0, 0})), at(0));
    EXPECT_EQ(s.world(), std::nullopt);
    EXPECT_EQ(s.fmt_world(), "off (each player keeps their own time and weather)");
    const Batch out = s.tick(at(0.05));
    EXPECT_FALSE(snapshot_to(out, a.addr)->world.has_value());
    EXPECT_FALSE(snapshot_to(out, b.addr)->world.has_value());
}

}  // namespace
}  // namespace halvard
