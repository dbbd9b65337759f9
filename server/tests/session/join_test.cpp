// Joining, leaving, the farewells, trainers of other protocol versions and the operator's hints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <halvard/proto/v1.hpp>

#include "trainer_fixture.hpp"

namespace halvard {
namespace {

using testing::at;
using testing::loop_addr;
using testing::sent_to;
using testing::test_config;
using testing::Trainer;

// Collects the reasons of the farewells sent to `to`, in sending order, so a test can compare the
// whole list at once. An empty list means that address got no Bye.
std::vector<ByeReason> byes(const Batch& b, const SockAddr& to) {
    std::vector<ByeReason> out;
    for (const Bye& bye : sent_to<Bye>(b, to)) {
        out.push_back(bye.reason);
    }
    return out;
}

// A datagram of protocol version `v` that is long enough to be anything.
Bytes other_version(std::uint8_t v) {
    // Any well-formed packet will do here, since only its version byte is changed. The datagram
    // opens with the four letters MYCP, so the version is at index 4.
    Bytes d = Packet(Leave{1}).encode();
    d[4] = v;
    return d;
}

// A join in the v1 layout, which has a codec of its own. The name differs from the ones the tests'
// trainers use, so a log line shows whether the server took the name from this packet or from an
// earlier Hello.
Bytes legacy_join() {
    v1::CoopPacket p;
    p.kind = 1;
    p.id = 77;
    p.name = "Oldie";
    return p.encode();
}

// True if `part` occurs anywhere in at least one line. For tests that pin only the telling part of
// a message and not its full wording.
bool has_line_containing(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class JoinTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no player, budget or log line carries
    // over. The server starts at at(0), which makes its clock equal to the test's own times.
    Server s{test_config(), at(0)};
};

TEST_F(JoinTest, WelcomeCarriesThePlayerAndTheSettings) {
    s.settings.name = "Garage";
    s.settings.max_players = 4;
    s.settings.stream_radius = 800;
    // The name has spaces at both ends and a two-byte UTF-8 letter. The player ends up as plain
    // "Zoe", so both the spaces and the non-ASCII bytes are gone.
    Trainer t(loop_addr(1), "  Zoe\xC3\xA9  ");
    const Batch out = t.send(s, t.hello(), at(2.5));

    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, t.addr);
    const auto w = sent_to<Welcome>(out, t.addr);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].token, t.token);
    ASSERT_EQ(s.joining.size(), 1u);
    // The session handed out is that of the waiting join. The player created later must keep it,
    // which is checked again after the answer.
    EXPECT_EQ(w[0].session, s.joining[0].session);
    EXPECT_EQ(w[0].player, 1);
    EXPECT_EQ(w[0].snapshot_hz, 20);
    // Milliseconds since the server started: at(2.5) minus at(0) is 2500.
    EXPECT_EQ(w[0].clock_ms, 2500u);
    // The joiner counts itself here, although the player table is still empty.
    EXPECT_EQ(w[0].players, 1);
    EXPECT_EQ(w[0].max_players, 4);
    EXPECT_EQ(w[0].stream_radius, 800);
    EXPECT_EQ(w[0].server_name, "Garage");
    EXPECT_EQ(w[0].flags, 3);
    EXPECT_EQ(w[0].player_rate, 30);
    // Nobody plays until the trainer has answered from its address.
    EXPECT_TRUE(s.players.empty());
    EXPECT_TRUE(s.log_lines.empty());

    // The answer that turns the waiting join into a player. It gets no reply of its own; the
    // result shows only in the tables and the log.
    EXPECT_TRUE(t.prove(s, at(2.6)).empty());
    EXPECT_TRUE(s.joining.empty());
    ASSERT_EQ(s.players.size(), 1u);
    EXPECT_EQ(s.players[0].name, "Zoe");
    EXPECT_EQ(s.players[0].id, 1);
    EXPECT_EQ(s.players[0].session, w[0].session);
    EXPECT_TRUE(s.players[0].instant_updates);
    EXPECT_TRUE(s.players[0].receives_events);
    // The join time is that of the Hello, while last_heard is that of the answer. Both datagrams
    // count as packets, hence 2.
    EXPECT_EQ(s.players[0].joined, at(2.5));
    EXPECT_EQ(s.players[0].last_heard, at(2.6));
    EXPECT_EQ(s.players[0].packets, 2u);
    EXPECT_EQ(s.log_lines, std::vector<std::string>{"Zoe joined from 127.0.0.1:40000. 1 playing."});
}

// Flag bit 1 follows player_updates and bit 2 follows life_events, so both together give 3. With
// updates on, the rate is held within 1 to 60: 0 becomes 1 and 61 becomes 60. With updates off the
// configured rate is not used at all, and the Welcome says 20, the same as the snapshot rate.
TEST_F(JoinTest, WelcomeRateAndFlagsFollowTheSettings) {
    struct Case {
        bool updates;
        bool events;
        std::uint8_t rate;
        std::uint8_t want_flags;
        std::uint8_t want_rate;
    };
    const std::vector<Case> cases = {
        {false, true, 30, 2, 20}, {true, false, 0, 1, 1},   {true, true, 61, 3, 60},
        {true, true, 10, 3, 10},  {false, false, 0, 0, 20},
    };
    std::uint8_t host = 1;
    for (const Case& c : cases) {
        s.settings.player_updates = c.updates;
        s.settings.life_events = c.events;
        s.settings.player_rate = c.rate;
        // Each case starts with no waiting join and comes from a new address, so the Welcome
        // depends on the settings just made and not on an earlier Hello.
        s.joining.clear();
        Trainer t(loop_addr(host++), "W");
        const auto w = sent_to<Welcome>(t.send(s, t.hello(), at(0)), t.addr);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].flags, c.want_flags) << int(c.rate);
        EXPECT_EQ(w[0].player_rate, c.want_rate) << int(c.rate);
    }
}

// A zero token is dropped before any bookkeeping: no Welcome, no farewell, and not even an entry
// among the pending joins.
TEST_F(JoinTest, HelloWithTokenZeroIsIgnored) {
    Trainer t(loop_addr(1), "Zero");
    t.token = 0;
    EXPECT_TRUE(t.send(s, t.hello(), at(0)).empty());
    EXPECT_TRUE(s.pending_joins.empty());
    EXPECT_TRUE(s.players.empty());
    EXPECT_TRUE(s.log_lines.empty());
}

TEST_F(JoinTest, RepeatedHelloGetsTheSameWelcomeAndNothingElse) {
    Trainer t(loop_addr(1), "Rep");
    ASSERT_TRUE(t.join(s, at(0)));
    const std::uint32_t session = t.session;
    s.log_lines.clear();

    // The token is unchanged, so this is the same attempt: it gets the same session and id,
    // without a second player or join line. Only the clock is current, 1000 ms at one second.
    const auto again = sent_to<Welcome>(t.send(s, t.hello(), at(1)), t.addr);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].session, session);
    EXPECT_EQ(again[0].player, 1);
    EXPECT_EQ(again[0].clock_ms, 1000u);
    EXPECT_EQ(s.players.size(), 1u);
    EXPECT_EQ(s.players[0].last_heard, at(0));  // a Hello is not a sign of life
    EXPECT_TRUE(s.log_lines.empty());
}

TEST_F(JoinTest, KeepsAskingHintOncePerToken) {
    Trainer t(loop_addr(1), "Lost");
    const std::string hint =
        "Lost (127.0.0.1:40000) keeps asking to join (4 tries): the server's answers aren't "
        "reaching it. Check the UDP port forward / UPnP on this router and the firewall on both "
        "PCs (allow halvard-server.exe and ostrak.exe).";
    // Spread over seconds so that the Hello budget never refuses one.
    for (int i = 0; i < 5; ++i) {
        // The trainer never answers, so each Hello counts as one more try. The fourth, at three
        // seconds, writes the hint; the fifth raises the count without writing it again.
        t.send(s, t.hello(), at(i));
    }
    EXPECT_EQ(std::count(s.log_lines.begin(), s.log_lines.end(), hint), 1);
    EXPECT_EQ(s.log_lines.back(), hint) << "written on the fourth try, not the fifth";
    EXPECT_EQ(s.pending_joins.at(t.addr).tries, 5u);

    t.token += 1;  // the trainer restarted: a new attempt counts again
    // The new token starts the count from zero, so the Hellos at 5, 6, 7 and 8 seconds make four
    // tries and the last of them writes the second hint.
    for (int i = 5; i < 9; ++i) {
        t.send(s, t.hello(), at(i));
    }
    EXPECT_EQ(std::count(s.log_lines.begin(), s.log_lines.end(), hint), 2);
    EXPECT_EQ(s.pending_joins.at(t.addr).tries, 4u);
}

// The budget is five Hellos a second for each IP address, whatever the port: these arrive from
// ports 1 to 6 at 3.2 to 3.7 seconds, and the sixth gets no answer and no waiting join.
TEST_F(JoinTest, SixthHelloFromOneAddressInOneSecondIsDropped) {
    for (std::uint16_t port = 1; port <= 6; ++port) {
        Trainer t(loop_addr(1, port), std::to_string(port));
        const Batch out = t.send(s, t.hello(), at(3.1 + port * 0.1));
        EXPECT_EQ(out.size(), port <= 5 ? 1u : 0u) << port;
    }
    EXPECT_EQ(s.joining.size(), 5u);
    // Another address is not affected, and the next second the first one may try again.
    Trainer other(loop_addr(2), "Other");
    EXPECT_TRUE(other.join(s, at(3.95)));
    Trainer later(loop_addr(1, 6), "Later");
    // The budget runs by whole seconds of the clock, not over a sliding window: 4.0 is only 0.8
    // seconds after the first Hello at 3.2, yet it is served.
    EXPECT_TRUE(later.join(s, at(4.0)));
}

TEST_F(JoinTest, RejoinFromTheSameAddressReplacesThePlayer) {
    Trainer t(loop_addr(1), "Re");
    ASSERT_TRUE(t.join(s, at(0)));
    const auto old_session = t.session;
    s.log_lines.clear();

    // A different token from the same address means a new attempt, not a repeated Hello.
    t.token += 5;
    ASSERT_TRUE(t.join(s, at(1)));
    // The old player goes before the new one is added, so the counts read 0 and then 1. The id
    // moves on to 2 instead of being reused, and the session changes too.
    EXPECT_EQ(s.log_lines,
              (std::vector<std::string>{"Re left (rejoined). 0 playing.",
                                        "Re joined from 127.0.0.1:40000. 1 playing."}));
    ASSERT_EQ(s.players.size(), 1u);
    EXPECT_EQ(t.id, 2);
    EXPECT_NE(t.session, old_session);
}

// Both seats belong to players who have answered, so there is no waiting join whose seat could be
// given away. The refusal is a single Bye.
TEST_F(JoinTest, FullServerSaysSoWithoutALogLine) {
    s.settings.max_players = 2;
    Trainer a(loop_addr(1), "A"), b(loop_addr(2), "B"), c(loop_addr(3), "C");
    ASSERT_TRUE(a.join(s, at(0)));
    ASSERT_TRUE(b.join(s, at(0)));
    s.log_lines.clear();
    const Batch out = c.send(s, c.hello(), at(0));
    EXPECT_EQ(byes(out, c.addr), std::vector<ByeReason>{ByeReason::Full});
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(s.players.size(), 2u);
    EXPECT_TRUE(s.log_lines.empty());
}

TEST_F(JoinTest, BannedAddressIsRefusedEvenForARepeatedHello) {
    Trainer t(loop_addr(1), "Ban");
    ASSERT_TRUE(t.join(s, at(0)));
    // Bans hold the IP without the port, which is why the second trainer on port 5 is refused as
    // well. Writing to the set directly does not remove the player already in the game, so the
    // table still has one.
    s.bans.insert(t.addr.ip);
    // This Hello repeats a token the server knows and would otherwise get its old Welcome again,
    // so the ban has to be checked first.
    EXPECT_EQ(byes(t.send(s, t.hello(), at(1)), t.addr), std::vector<ByeReason>{ByeReason::Banned});
    Trainer other_port(loop_addr(1, 5), "Ban2");
    EXPECT_EQ(byes(other_port.send(s, other_port.hello(), at(1)), other_port.addr),
              std::vector<ByeReason>{ByeReason::Banned});
    EXPECT_EQ(s.players.size(), 1u);
}

TEST_F(JoinTest, NewerVersionIsAnsweredAtMostOnceASecondAndLoggedAfterQuiet) {
    const SockAddr from = loop_addr(9);
    const std::string line =
        "127.0.0.9:40000 tried to join with a newer Halvard (co-op v3; this server runs v2): "
        "turned away.";
    struct Step {
        double t;
        bool answered;
        std::size_t lines;
    };
    const std::vector<Step> steps = {
        {10, true, 1}, {10.5, false, 1}, {15, true, 1}, {74.9, true, 1}, {135, true, 2},
    };
    for (const Step& st : steps) {
        const Batch out = s.on_datagram(from, other_version(3), at(st.t));
        EXPECT_EQ(byes(out, from), st.answered ? std::vector<ByeReason>{ByeReason::Version}
                                               : std::vector<ByeReason>{})
            << st.t;
        EXPECT_EQ(s.log_lines.size(), st.lines) << st.t;
    }
    EXPECT_EQ(s.log_lines, (std::vector<std::string>{line, line}));
}

// A flood from many addresses fills the join bookkeeping only up to its bound: past it, new
// addresses are neither answered nor logged until the tick has pruned the tables.
TEST_F(JoinTest, JoinBookkeepingStaysBoundedUnderAFloodOfAddresses) {
    // Spreads the index over the last three bytes of a 10.x.y.z address, so each index gets an IP
    // of its own: 70000 becomes 10.1.17.112. Different ports on one IP would not do, as they share
    // one Hello budget.
    const auto addr = [](std::size_t i) {
        return SockAddr{
            IpAddr::v4_of(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i)),
            7000, 0};
    };
    for (std::size_t i = 0; i < max_tracked_addresses; ++i) {
        Trainer t(addr(i), "Flood");
        // Every Hello is still welcomed long after the seats have run out, because each new join
        // takes the seat of the oldest one that has not answered.
        ASSERT_EQ(t.send(s, t.hello(), at(1)).size(), 1u) << i;  // a Welcome
        ASSERT_EQ(s.on_datagram(addr(i), other_version(3), at(1)).size(), 1u) << i;
    }
    EXPECT_EQ(s.pending_joins.size(), max_tracked_addresses);
    EXPECT_EQ(s.join_budgets.size(), max_tracked_addresses);
    EXPECT_EQ(s.version_notices.size(), max_tracked_addresses);
    // The version notices have written lines during the flood, so the check below is that the
    // count stops growing, not that the log is empty.
    const std::size_t lines = s.log_lines.size();

    Trainer late(addr(max_tracked_addresses), "Late");
    EXPECT_TRUE(late.send(s, late.hello(), at(1.5)).empty());
    EXPECT_TRUE(s.on_datagram(late.addr, other_version(3), at(1.5)).empty());
    EXPECT_EQ(s.log_lines.size(), lines);
    EXPECT_EQ(s.pending_joins.size(), max_tracked_addresses);
    EXPECT_EQ(s.version_notices.size(), max_tracked_addresses);

    // Only the last few joins of the flood are waiting for an answer.
    EXPECT_EQ(s.joining.size(), s.settings.max_players);
    EXPECT_TRUE(s.players.empty());

    // The per-second budgets are pruned first: the late address is answered again (with the
    // seat of the oldest join that never answered), though it still has no room for join hints.
    (void)s.tick(at(3));
    EXPECT_EQ(sent_to<Welcome>(late.send(s, late.hello(), at(3.1)), late.addr).size(), 1u);
    // New joins go to the back, so the front of the list is the oldest and the first to lose its
    // seat.
    EXPECT_EQ(s.joining.back().addr, late.addr);
    EXPECT_FALSE(s.pending_joins.contains(late.addr));
    (void)s.tick(at(61.5));
    // At 61.5 the flood's entries are 60.5 seconds old and the tick drops them. Until then they
    // kept the late address out of the join hints.
    EXPECT_TRUE(s.pending_joins.empty());
    EXPECT_TRUE(s.version_notices.empty());
}

TEST_F(JoinTest, OldVersionsGetTheirOwnFarewell) {
    const SockAddr from = loop_addr(4);
    const Batch out = s.on_datagram(from, legacy_join(), at(1));
    ASSERT_EQ(out.size(), 1u);
    // The farewell has to be in the v1 layout, since a trainer of that version could not read the
    // current one. Its name field holds 12 characters, so the server's name arrives cut short.
    const auto bye = v1::CoopPacket::decode(out[0].second);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(out[0].second.size(), 96u);
    EXPECT_EQ(bye->kind, v1::kind_bye);
    EXPECT_EQ(bye->opaque84, 0xFFFFFFFF00000005ull);
    EXPECT_EQ(bye->name, "Halvard Serv");
    EXPECT_EQ(s.log_lines, std::vector<std::string>{
                               "127.0.0.4:40000 tried to join with an older Halvard (co-op v1; "
                               "this server runs v2): turned away."});

    // Version 0 is older too and gets the current farewell; a legacy packet that is not a
    // join (here: one from a server) gets nothing.
    const SockAddr zero = loop_addr(5);
    EXPECT_EQ(byes(s.on_datagram(zero, other_version(0), at(1)), zero),
              std::vector<ByeReason>{ByeReason::Version});
    EXPECT_TRUE(has_line_containing(
        s.log_lines, "127.0.0.5:40000 tried to join with an older Halvard (co-op v0;"));
    // The server must not answer a farewell with a farewell, so only a legacy join gets a reply or
    // a log line.
    const Bytes from_server = v1::server_bye("x", 5).encode();
    EXPECT_TRUE(s.on_datagram(loop_addr(6), from_server, at(1)).empty());
    EXPECT_EQ(s.log_lines.size(), 2u);
}

TEST_F(JoinTest, LegacyFallbackOfACurrentTrainerGetsAHintNotAnAnswer) {
    Trainer t(loop_addr(1), "Fall");
    s.settings.max_players = 1;
    Trainer filler(loop_addr(2), "Filler");
    ASSERT_TRUE(filler.join(s, at(0)));
    // The Hello is refused, but the server still remembers its address, time and name. That memory
    // is what tells this trainer from a real old one.
    t.send(s, t.hello(), at(0));  // turned away: the server is full
    s.log_lines.clear();

    EXPECT_TRUE(s.on_datagram(t.addr, legacy_join(), at(10)).empty());
    EXPECT_TRUE(s.on_datagram(t.addr, legacy_join(), at(11)).empty());
    // Two legacy joins give one hint. It names "Fall", from the remembered Hello, and not "Oldie",
    // the name in the legacy packet.
    EXPECT_EQ(s.log_lines, std::vector<std::string>{
                               "Fall (127.0.0.1:40000) has the current trainer but isn't getting "
                               "the server's answers: it keeps asking to join. Check the UDP port "
                               "forward / UPnP on this router and the firewall on both PCs (allow "
                               "halvard-server.exe and ostrak.exe)."});
    // 15 seconds after the last Hello it counts as a real old trainer again.
    const Batch late = s.on_datagram(t.addr, legacy_join(), at(15));
    EXPECT_EQ(late.size(), 1u);
}

TEST_F(JoinTest, LeaveNeedsTheRightSessionFromTheRightPlace) {
    Trainer t(loop_addr(1), "Lea");
    ASSERT_TRUE(t.join(s, at(0)));
    // Each copy has one thing wrong: this one the session, the next one the address. Neither may
    // end the player's game.
    Trainer wrong = t;
    wrong.session += 1;
    Trainer elsewhere = t;
    elsewhere.addr = loop_addr(2);
    s.log_lines.clear();

    EXPECT_TRUE(wrong.send(s, wrong.leave(), at(1)).empty());
    EXPECT_TRUE(elsewhere.send(s, elsewhere.leave(), at(2.5)).empty());
    EXPECT_EQ(s.players.size(), 1u);
    EXPECT_TRUE(s.log_lines.empty());

    // The rightful Leave gets no reply either; the removal shows only in the player table and the
    // log.
    EXPECT_TRUE(t.send(s, t.leave(), at(2.6)).empty());
    EXPECT_TRUE(s.players.empty());
    EXPECT_EQ(s.log_lines, std::vector<std::string>{"Lea left (quit). 0 playing."});
}

TEST_F(JoinTest, RemovedPlayerLeavesItsCarsWithoutOwnerOrDriver) {
    Trainer a(loop_addr(1), "A"), b(loop_addr(2), "B");
    ASSERT_TRUE(a.join(s, at(0)));
    ASSERT_TRUE(b.join(s, at(0)));
    // Two cars that differ only in whose they are, so the second one shows that the removal
    // touches nothing of the remaining player's.
    Vehicle v;
    v.id = 9;
    v.owner = a.id;
    v.driver = a.id;
    v.controller = a.id;
    s.vehicles.push_back(v);
    v.id = 10;
    v.owner = b.id;
    v.driver = b.id;
    v.controller = b.id;
    s.vehicles.push_back(v);
    s.lead = a.id;

    // The argument is an index into the player table, not a player id: index 0 is A, whose id is
    // 1.
    s.remove_player(0, "kicked");
    ASSERT_EQ(s.players.size(), 1u);
    EXPECT_EQ(s.players[0].id, b.id);
    EXPECT_EQ(s.lead, std::nullopt);
    ASSERT_EQ(s.vehicles.size(), 2u);
    // Zero stands for nobody, and player ids start at 1, so it cannot be mistaken for a player.
    EXPECT_EQ(s.vehicles[0].owner, 0);
    EXPECT_EQ(s.vehicles[0].driver, 0);
    EXPECT_EQ(s.vehicles[0].controller, a.id);  // the next tick hands it on
    EXPECT_EQ(s.vehicles[1].owner, b.id);
    EXPECT_EQ(s.log_lines.back(), "A left (kicked). 1 playing.");
}

TEST_F(JoinTest, StopAllSaysGoodbyeToEveryoneAndEmptiesTheTables) {
    std::vector<Trainer> ts;
    for (std::uint8_t h = 1; h <= 3; ++h) {
        ts.emplace_back(loop_addr(h), std::to_string(h));
        ASSERT_TRUE(ts.back().join(s, at(0)));
    }
    s.vehicles.push_back(Vehicle{});
    s.log_lines.clear();

    const Batch out = s.stop_all(at(1));
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The farewells follow the order of the player table, which here is the order of joining.
        EXPECT_EQ(out[i].first, ts[i].addr);
        // Written out byte by byte rather than encoded by Packet, so a change to the wire format
        // fails here even if encoder and decoder still agree.
        EXPECT_EQ(out[i].second, (Bytes{'M', 'Y', 'C', 'P', 2, 6, 1}));
    }
    EXPECT_TRUE(s.players.empty());
    EXPECT_TRUE(s.vehicles.empty());
    EXPECT_TRUE(s.log_lines.empty());
}

// The junk comes from a live player's own address, so it could be taken for that player's traffic.
// None of it may be answered, logged, or added to the packet count.
TEST_F(JoinTest, ForeignMalformedAndServerKindsAreDroppedSilently) {
    Trainer t(loop_addr(1), "Q");
    ASSERT_TRUE(t.join(s, at(0)));
    s.log_lines.clear();
    Bytes hello = t.hello();
    Bytes foreign = hello;
    foreign[0] = 'X';
    Bytes malformed = hello;
    malformed.resize(10);  // the name's count is missing
    const std::vector<Bytes> junk = {
        {1, 2, 3, 4, 5},
        foreign,
        malformed,
        Packet(Bye{ByeReason::Kicked}).encode(),
        Packet(VehicleId{1, 2}).encode(),
        Packet(Welcome{}).encode(),
    };
    const std::uint64_t packets = s.players[0].packets;
    for (const Bytes& d : junk) {
        EXPECT_TRUE(s.on_datagram(t.addr, d, at(1)).empty());
    }
    EXPECT_TRUE(s.log_lines.empty());
    EXPECT_EQ(s.players[0].packets, packets);
    EXPECT_TRUE(s.version_notices.empty());
}

TEST_F(JoinTest, TrafficKindsAreHeardOnlyFromAKnownSession) {
    Trainer t(loop_addr(1), "Tr");
    ASSERT_TRUE(t.join(s, at(0)));
    // Same address, wrong session: the address alone does not make a datagram the player's.
    Trainer stranger = t;
    stranger.session += 1;
    // Lambdas without captures convert to plain function pointers, so one list can hold a maker
    // for each kind.
    const std::vector<Bytes (*)(const Trainer&)> kinds_of_traffic = {
        [](const Trainer& x) { return x.traffic_report(TrafficReport{}); },
        [](const Trainer& x) { return x.dispatch_report(TrafficReport{}); },
        [](const Trainer& x) { return x.hits({}); },
    };
    const std::uint64_t packets = s.players[0].packets;
    double when = 1;
    for (const auto& make : kinds_of_traffic) {
        s.on_datagram(stranger.addr, make(stranger), at(when));
        // The stranger's datagram leaves last_heard at the previous round's time: 0, from the
        // join, when `when` is 1, then 1 when it is 2.
        EXPECT_EQ(s.players[0].last_heard, at(when - 1));
        s.on_datagram(t.addr, make(t), at(when));
        EXPECT_EQ(s.players[0].last_heard, at(when));
        when += 1;
    }
    // Three of the six datagrams count: the player's own, one of each kind.
    EXPECT_EQ(s.players[0].packets, packets + 3);
}

}  // namespace
}  // namespace halvard
