// Joins that wait for their trainer's answer: a Hello's source address may be forged, so the
// server serves a join only once a datagram with its session has come from its address.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::at_ms;
using testing::datagrams_to;
using testing::loop_addr;
using testing::on_foot;
using testing::sent_to;
using testing::snapshot_to;
using testing::test_config;
using testing::Trainer;
using Lines = std::vector<std::string>;

class JoinAnswer : public ::testing::Test {
protected:
    // Joins `t` and sends its first State at `x` metres along the x axis.
    void play(Trainer& t, Instant now, float x = 0) {
        ASSERT_TRUE(t.say_hello(s, now));
        t.send(s, t.state(on_foot({x, 0, 0})), now);
        ASSERT_NE(s.player_by_id(t.id), nullptr);
    }

    Server s{test_config(), at(0)};
    Trainer ann{loop_addr(1), "Ann"};
    Trainer ben{loop_addr(2), "Ben"};
};

// One Hello and then silence: the Welcome, once per Hello, and nothing else over twelve
// seconds of ticks; no console line; forgotten after ten seconds.
TEST_F(JoinAnswer, AHelloAloneGetsItsWelcomeAndNothingElse) {
    play(ann, at(0));
    s.log_lines.clear();
    Batch to_silent = ben.send(s, ben.hello(), at(0.5));
    const Batch again = ben.send(s, ben.hello(), at(1.5));
    ASSERT_EQ(sent_to<Welcome>(to_silent, ben.addr).size(), 1u);
    ASSERT_EQ(sent_to<Welcome>(again, ben.addr).size(), 1u);
    EXPECT_EQ(sent_to<Welcome>(again, ben.addr)[0].session,
              sent_to<Welcome>(to_silent, ben.addr)[0].session);
    EXPECT_EQ(sent_to<Welcome>(again, ben.addr)[0].players, 2);  // itself, once it answers
    to_silent.insert(to_silent.end(), again.begin(), again.end());

    for (int k = 1; k <= 12 * 20; ++k) {
        const Instant now = at_ms(50 * k);
        if (k % 10 == 0) {
            ann.send(s, ann.state(on_foot({0, 0, 0})), now);
        }
        const Batch out = s.tick(now);
        const auto seen = snapshot_to(out, ann.addr);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->players_total, 1);
        EXPECT_TRUE(seen->players.empty());
        to_silent.insert(to_silent.end(), out.begin(), out.end());
        EXPECT_EQ(s.joining.size(), now <= at(10.5) ? 1u : 0u) << k;
    }
    const std::vector<Bytes> sent = datagrams_to(to_silent, ben.addr);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent_to<Welcome>(to_silent, ben.addr).size(), 2u);
    EXPECT_TRUE(s.log_lines.empty());
    ASSERT_EQ(s.players.size(), 1u);

    // Its session is no longer anybody's.
    EXPECT_TRUE(ben.send(s, ben.state(on_foot({0, 0, 0})), at(12.1)).empty());
    EXPECT_EQ(s.players.size(), 1u);
    EXPECT_TRUE(s.log_lines.empty());
}

// Its ten seconds bound a join whether or not a tick has come since they ran out.
TEST_F(JoinAnswer, AnAnswerAfterTenSecondsIsTooLateBeforeAnyTick) {
    for (const auto& [when, joins] : {std::pair{at(10), true}, std::pair{at(10.02), false}}) {
        Server server{test_config(), at(0)};
        Trainer t{loop_addr(2), "Ben"};
        ASSERT_TRUE(t.say_hello(server, at(0)));
        t.send(server, t.state(on_foot({0, 0, 0})), when);
        EXPECT_EQ(server.players.size(), joins ? 1u : 0u);
        EXPECT_TRUE(server.joining.empty());
        EXPECT_EQ(server.log_lines.size(), joins ? 1u : 0u);
    }
}

TEST_F(JoinAnswer, EveryKindThatCarriesTheSessionAnswersFromItsOwnAddressOnly) {
    struct Case {
        const char* kind;
        std::function<Bytes(Trainer&)> datagram;
        Lines lines;
    };
    const std::string joined = "Ben joined from 127.0.0.2:40000. 1 playing.";
    const std::vector<Case> cases = {
        {"State",
         [](Trainer& t) {
             return t.state(on_foot({0, 0, 0}));
         },
         {joined}},
        {"VehicleUpdate", [](Trainer& t) { return testing::welcome_answer(t.session); }, {joined}},
        {"LifeEvents",
         [](Trainer& t) {
             return t.life_events({LifeEvent{0, 1, 9, {}}});
         },
         {joined}},
        {"TrafficReport", [](Trainer& t) { return t.traffic_report(TrafficReport{}); }, {joined}},
        {"DispatchReport", [](Trainer& t) { return t.dispatch_report(TrafficReport{}); }, {joined}},
        {"TrafficHits", [](Trainer& t) { return t.hits({}); }, {joined}},
        {"Leave", [](Trainer& t) { return t.leave(); }, {joined, "Ben left (quit). 0 playing."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Server server{test_config(), at(0)};
        Trainer t{loop_addr(2), "Ben"};
        ASSERT_TRUE(t.say_hello(server, at(0)));
        // The session from another address proves nothing, however long the join has waited.
        Trainer elsewhere = t;
        elsewhere.addr = loop_addr(2, 40001);
        EXPECT_TRUE(elsewhere.send(server, c.datagram(elsewhere), at(5)).empty());
        EXPECT_TRUE(server.players.empty());
        EXPECT_EQ(server.joining.size(), 1u);
        EXPECT_TRUE(server.log_lines.empty());

        t.send(server, c.datagram(t), at(5));
        EXPECT_TRUE(server.joining.empty());
        EXPECT_EQ(server.log_lines, c.lines);
    }
}

TEST_F(JoinAnswer, AFullServerGivesTheSeatOfTheOldestUnansweredJoin) {
    s.settings.max_players = 3;
    Trainer first{loop_addr(3), "First"}, second{loop_addr(4), "Second"};
    Trainer friend_{loop_addr(5), "Friend"}, late{loop_addr(6), "Late"};
    play(ann, at(0));
    ASSERT_TRUE(first.say_hello(s, at(0.1)));
    ASSERT_TRUE(second.say_hello(s, at(0.2)));

    const auto welcome = sent_to<Welcome>(friend_.send(s, friend_.hello(), at(0.3)), friend_.addr);
    ASSERT_EQ(welcome.size(), 1u);
    EXPECT_EQ(welcome[0].players, 2);
    ASSERT_EQ(s.joining.size(), 2u);
    EXPECT_EQ(s.joining[0].addr, second.addr);
    // The forgotten join's answer comes too late.
    EXPECT_TRUE(first.send(s, first.state(on_foot({0, 0, 0})), at(0.4)).empty());
    EXPECT_EQ(s.players.size(), 1u);

    friend_.send(s, friend_.state(on_foot({1, 0, 0})), at(0.4));
    second.send(s, second.state(on_foot({2, 0, 0})), at(0.4));
    ASSERT_EQ(s.players.size(), 3u);
    const auto seen = snapshot_to(s.tick(at(0.45)), friend_.addr);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->players.size(), 2u);

    // Every seat is a player's now.
    const Batch out = late.send(s, late.hello(), at(0.5));
    ASSERT_EQ(sent_to<Bye>(out, late.addr).size(), 1u);
    EXPECT_EQ(sent_to<Bye>(out, late.addr)[0].reason, ByeReason::Full);
    EXPECT_TRUE(s.joining.empty());
}

TEST_F(JoinAnswer, AForgedHelloFromAPlayersAddressChangesNothing) {
    play(ann, at(0));
    play(ben, at(0), 10);
    s.log_lines.clear();
    Trainer forger = ann;
    forger.token = ann.token + 99;
    const auto welcome = sent_to<Welcome>(forger.send(s, forger.hello(), at(1)), ann.addr);
    ASSERT_EQ(welcome.size(), 1u);
    EXPECT_EQ(welcome[0].players, 2);  // it would take Ann's place
    EXPECT_NE(welcome[0].session, ann.session);

    // Ann plays on: her states reach Ben at once and in the snapshots; the forged join is
    // forgotten ten seconds on, and nobody has left.
    for (int k = 1; k <= 12; ++k) {
        const Batch relayed = ann.send(s, ann.state(on_foot({0, 0, 0})), at(k + 0.5));
        EXPECT_EQ(sent_to<PlayerUpdate>(relayed, ben.addr).size(), 1u) << k;
        ben.send(s, ben.state(on_foot({10, 0, 0})), at(k + 0.5));
        const auto seen = snapshot_to(s.tick(at(k + 0.6)), ben.addr);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(testing::player_ids(*seen), std::vector<std::uint16_t>{ann.id});
    }
    EXPECT_TRUE(s.joining.empty());
    EXPECT_EQ(s.players.size(), 2u);
    EXPECT_TRUE(s.log_lines.empty());
}

TEST_F(JoinAnswer, ARestartedTrainerReplacesItsOldSelfOnceItAnswers) {
    s.settings.max_players = 2;
    play(ann, at(0));
    play(ben, at(0), 10);
    const std::uint16_t old_id = ann.id;
    s.log_lines.clear();

    // On a full server too: the new join takes its old self's place, not a seat.
    ann.token += 5;
    ASSERT_TRUE(ann.say_hello(s, at(1)));
    EXPECT_EQ(s.players.size(), 2u);
    EXPECT_TRUE(s.log_lines.empty());

    ann.send(s, ann.state(on_foot({0, 0, 0})), at(1.1));
    EXPECT_EQ(s.log_lines, (Lines{"Ann left (rejoined). 1 playing.",
                                  "Ann joined from 127.0.0.1:40000. 2 playing."}));
    ASSERT_EQ(s.players.size(), 2u);
    EXPECT_EQ(s.players[1].id, ann.id);
    EXPECT_NE(ann.id, old_id);
    EXPECT_TRUE(s.joining.empty());
}

// The player whose place a join was to take moves to a new address (a new NAT mapping) while
// the join waits: the join now needs a seat of its own, and a full server has none.
TEST_F(JoinAnswer, AJoinWhosePlayerMovedAwayFindsAFullServerFull) {
    s.settings.max_players = 2;
    play(ann, at(0));
    play(ben, at(0), 10);
    Trainer restarted = ann;
    restarted.token = ann.token + 1;
    ASSERT_TRUE(restarted.say_hello(s, at(1)));
    Trainer moved = ann;
    moved.addr = loop_addr(1, 50000);
    moved.send(s, moved.state(on_foot({0, 0, 0})), at(4.5));
    ASSERT_EQ(s.players[0].addr, moved.addr);
    s.log_lines.clear();

    EXPECT_TRUE(restarted.send(s, restarted.state(on_foot({0, 0, 0})), at(5)).empty());
    EXPECT_EQ(s.players.size(), 2u);
    EXPECT_TRUE(s.joining.empty());
    EXPECT_TRUE(s.log_lines.empty());
}

// Six trainers behind one router: the sixth is turned away by the server's own budget for the
// rest of the second, which is no sign that the answers do not reach it.
TEST_F(JoinAnswer, OnlyHellosPastTheBudgetCountTowardsTheKeepsAskingHint) {
    for (std::uint16_t port = 1; port <= 6; ++port) {
        Trainer t(loop_addr(1, port), std::to_string(port));
        t.send(s, t.hello(), at(3.1 + port * 0.05));
    }
    Trainer sixth(loop_addr(1, 6), "6");
    for (double when : {3.5, 3.6, 3.7, 3.8, 3.9}) {
        EXPECT_TRUE(sixth.send(s, sixth.hello(), at(when)).empty());
    }
    EXPECT_TRUE(s.log_lines.empty());
    EXPECT_FALSE(s.pending_joins.contains(sixth.addr));
    EXPECT_EQ(sent_to<Welcome>(sixth.send(s, sixth.hello(), at(4.1)), sixth.addr).size(), 1u);
    EXPECT_EQ(s.pending_joins.at(sixth.addr).tries, 1u);
}

TEST_F(JoinAnswer, ABanWhileAJoinWaitsKeepsItOut) {
    play(ann, at(0));
    Trainer sibling{loop_addr(1, 5), "Sib"};
    ASSERT_TRUE(sibling.say_hello(s, at(1)));
    EXPECT_EQ(s.command("ban 1", at(2)).lines, Lines{"Banned Ann."});
    s.log_lines.clear();

    EXPECT_TRUE(sibling.send(s, sibling.state(on_foot({0, 0, 0})), at(3)).empty());
    EXPECT_TRUE(s.players.empty());
    EXPECT_TRUE(s.joining.empty());
    EXPECT_TRUE(s.log_lines.empty());
}

// A join is nobody's neighbour, lead or number, and is told nothing when the server stops; its
// id and session are nobody else's.
TEST_F(JoinAnswer, AWaitingJoinHasNoPartInTheGame) {
    s.settings.world = WorldMode::Lead;
    ASSERT_TRUE(ben.say_hello(s, at(0)));
    play(ann, at(1));
    EXPECT_NE(ann.id, ben.id);
    EXPECT_NE(ann.session, ben.session);
    EXPECT_EQ(s.lead_player()->id, ann.id);

    const std::string ann_line = " 1. Ann          127.0.0.1:40000              on 0 min  (lead)";
    EXPECT_EQ(s.command("players", at(2)).lines, Lines{ann_line});
    EXPECT_EQ(s.command("kick 2", at(2)).lines, Lines{"no player 2"});
    EXPECT_EQ(s.command("kick Ben", at(2)).lines, Lines{"nobody called Ben"});
    EXPECT_EQ(s.command("status", at(2)).lines.at(0).substr(0, 32),
              "Halvard Server: 1/8 players, 0 c");

    const Batch bye = s.stop_all(at(3));
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].first, ann.addr);
    EXPECT_TRUE(s.joining.empty());
}

}  // namespace
}  // namespace halvard
