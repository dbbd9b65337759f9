// The server's state: budgets, name cleaning, console lookup, session lookup and identifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::loop_addr;
using testing::test_config;
using testing::Trainer;

TEST(ServerBudget, CountsPerSecondAndKeepsRefusingOverTheLimit) {
    struct Step {
        std::uint64_t second;
        std::uint32_t units;
        bool allowed;
    };
    const std::vector<Step> steps = {
        {0, 1, true},  {0, 1, true},  {0, 1, true},  // limit 3 reached
        {0, 1, false}, {0, 1, false},                // and stays refused in that second
        {1, 1, true},                                // a new second starts over
        {1, 2, true},  {1, 1, false},                // several units at once
        {2, 4, false},                               // more units than the limit
        {5, 3, true},
    };
    Budget b;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(b.take(steps[i].second, 3, steps[i].units), steps[i].allowed) << "step " << i;
    }
    EXPECT_EQ(b.second, 5u);
    EXPECT_EQ(b.count, 3u);
}

TEST(ServerCleanName, KeepsPrintableAsciiUpToTwelveAndTrims) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Player"},
        {"      ", "Player"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "Player"},  // only non-ASCII letters
        {"  Bob  ", "Bob"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKL"},
        // The accented letter is dropped before the twelve are counted.
        {"Jos\xC3\xA9phineLongName", "JosphineLong"},
        {"\tAnn\n", "Ann"},
        {"a b~c!", "a b~c!"},
        // Trimming happens after the cut: the twelfth kept character is a space.
        {"Elevenchars x", "Elevenchars"},
    };
    for (const auto& [raw, want] : cases) {
        EXPECT_EQ(clean_name(raw), want) << raw;
    }
}

class ServerFind : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::string name : {"Alice", "alfred", "Bob", "Al"}) {
            Trainer t(loop_addr(static_cast<std::uint8_t>(10 + server.players.size())), name);
            ASSERT_TRUE(t.join(server, at(0)));
        }
    }
    Server server{test_config(), at(0)};
};

TEST_F(ServerFind, ResolvesNumbersAndNamePrefixes) {
    struct Case {
        std::string query;
        std::optional<std::size_t> index;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, "say which player: a number from `players`, or a name"},
        {"   ", std::nullopt, "say which player: a number from `players`, or a name"},
        {"0", std::nullopt, "no player 0"},
        {"5", std::nullopt, "no player 5"},
        {"1", 0, ""},
        {"+3", 2, ""},
        {" 4 ", 3, ""},
        {"++3", std::nullopt, "nobody called ++3"},
        {"99999999999999999999999999", std::nullopt, "nobody called 99999999999999999999999999"},
        {"BOB", 2, ""},
        {"b", 2, ""},
        {"ali", 0, ""},
        {"ALF", 1, ""},
        // "Al" is a whole name, but "Alice" and "alfred" start with it too.
        {"al", std::nullopt, "more than one player matches al: use their number"},
        {"carl", std::nullopt, "nobody called carl"},
        {"Bobby", std::nullopt, "nobody called Bobby"},
    };
    for (const Case& c : cases) {
        const FindResult r = server.find(c.query);
        EXPECT_EQ(r.index, c.index) << c.query;
        EXPECT_EQ(r.error, c.error) << c.query;
    }
}

TEST(ServerStart, StartsFromTheSettings) {
    Config c = test_config();
    c.time = {21, 30};
    const Server s(c, at(5));
    EXPECT_EQ(s.clock, 21 * 60 + 30);
    EXPECT_EQ(s.started, at(5));
    EXPECT_EQ(s.last_tick, at(5));
    EXPECT_TRUE(s.players.empty());
    EXPECT_EQ(s.tick_count, 0u);
    EXPECT_EQ(s.clock_ms(at(6.25)), 1250u);
    EXPECT_EQ(s.clock_ms(at(4)), 0u);  // earlier than the start counts as zero
    EXPECT_EQ(s.second_of(at(7.999)), 2u);
}

TEST(ServerSession, FollowsANewAddressOnlyAfterThreeQuietSeconds) {
    Server s(test_config(), at(0));
    Trainer t(loop_addr(1), "Nat");
    ASSERT_TRUE(t.say_hello(s, at(0)));
    const SockAddr moved = loop_addr(1, 50000);

    EXPECT_EQ(s.session(t.addr, t.session + 1, at(1)), std::nullopt);
    // The first datagram with the Welcome's session makes the join a player.
    ASSERT_EQ(s.session(t.addr, t.session, at(1)), 0u);
    EXPECT_TRUE(s.joining.empty());
    EXPECT_EQ(s.players[0].packets, 2u);

    EXPECT_EQ(s.session(moved, t.session, at(3.9)), std::nullopt);  // 2.9 s after
    EXPECT_EQ(s.players[0].addr, t.addr);
    EXPECT_EQ(s.players[0].last_heard, at(1));
    EXPECT_EQ(s.players[0].packets, 2u);

    s.log_lines.clear();
    EXPECT_EQ(s.session(moved, t.session, at(4)), 0u);  // 3.0 s after
    EXPECT_EQ(s.players[0].addr, moved);
    EXPECT_EQ(s.players[0].last_heard, at(4));
    EXPECT_EQ(s.session(moved, t.session, at(4.1)), 0u);
    EXPECT_EQ(s.log_lines, std::vector<std::string>{"Nat is now at 127.0.0.1:50000."});
    EXPECT_EQ(s.players[0].packets, 4u);

    // A clock that steps back never counts as quiet time.
    EXPECT_EQ(s.session(t.addr, t.session, at(2)), std::nullopt);
}

TEST(ServerIds, PlayerIdsWrapPastZeroAndSkipIdsInUse) {
    Server s(test_config(), at(0));
    Trainer first(loop_addr(1), "One");
    ASSERT_TRUE(first.join(s, at(0)));
    EXPECT_EQ(first.id, 1);

    s.next_player_id = 65534;
    Trainer second(loop_addr(2), "Two");
    Trainer third(loop_addr(3), "Three");
    ASSERT_TRUE(second.join(s, at(0)));
    ASSERT_TRUE(third.join(s, at(0)));
    EXPECT_EQ(second.id, 65535);
    EXPECT_EQ(third.id, 2);  // 0 is never used and 1 is taken
    EXPECT_EQ(s.next_player_id, 2);

    EXPECT_NE(first.session, 0u);
    EXPECT_NE(first.session, second.session);
    EXPECT_NE(second.session, third.session);
    EXPECT_NE(first.session, third.session);

    // A join that waits for its trainer's answer has its id and session already.
    Trainer waiting(loop_addr(4), "Four");
    Trainer fifth(loop_addr(5), "Five");
    ASSERT_TRUE(waiting.say_hello(s, at(0)));
    s.next_player_id = 2;
    ASSERT_TRUE(fifth.join(s, at(0)));
    EXPECT_EQ(waiting.id, 3);
    EXPECT_EQ(fifth.id, 4);
    EXPECT_NE(fifth.session, waiting.session);
}

TEST(ServerIds, VehicleIdsSkipVehiclesAndTrafficEntities) {
    Server s(test_config(), at(0));
    Vehicle v;
    v.id = 2;
    s.vehicles.push_back(v);
    TrafficEnt live;
    live.sid = 3;
    s.traffic.ents.push_back(live);
    DormantEnt dormant;
    dormant.sid = 4;
    s.traffic.dormant.push_back(dormant);

    EXPECT_EQ(s.new_vehicle_id(), 1);
    EXPECT_EQ(s.new_vehicle_id(), 5);
    s.next_vehicle_id = 65535;
    EXPECT_EQ(s.new_vehicle_id(), 1);  // wraps, skipping 0
    EXPECT_EQ(s.next_vehicle_id, 1);
}

}  // namespace
}  // namespace halvard
