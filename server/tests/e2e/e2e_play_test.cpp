// The whole system at play: the real halvard-server as a process in a folder of its own, with
// simulated trainers joining over UDP and through the WebSocket bridge (behind a stand-in
// cloudflared), seeing each other, sharing a car and traffic, and being kicked and stopped
// from the console.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudflared_standin.hpp"
#include "e2e_server.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "quick_tunnel_server.hpp"
#include "scratch_dir.hpp"
#include "sim_cli.hpp"
#include "sim_loop.hpp"
#include "sim_swarm.hpp"
#include "sim_text.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using sim::Phase;
using sim::Target;
namespace fs = std::filesystem;

constexpr const char* quick_url = "https://e2e-play-check.trycloudflare.com";

std::string report(const sim::Swarm& swarm) {
    std::string out;
    for (const std::string& line : sim::summary(swarm)) {
        out += line + "\n";
    }
    return out;
}

std::uint64_t count_of(const std::map<std::uint16_t, std::uint64_t>& m, std::uint16_t id) {
    const auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
}

class E2ePlay : public test::QuickTunnelTest {
protected:
    E2ePlay() : QuickTunnelTest("e2e-play") {}
};

TEST_F(E2ePlay, EightPlayersOverUdpAndTheBridgeSeeEachOtherShareTrafficAndAreKickedAndStopped) {
    ASSERT_NO_FATAL_FAILURE(start("E2E Server", quick_url));
    const auto& standin = standin_;
    test::ServerProcess& server = *server_;
    const auto& port = port_;
    ASSERT_TRUE(server.out().wait_for_prefix(std::string("Friends join at ") + quick_url, 10s))
        << "the tunnel was not announced";
    const auto args = standin->args();
    ASSERT_TRUE(args.has_value());
    const auto bport = test::bridge_port(*args);
    ASSERT_TRUE(bport.has_value()) << "cloudflared was not pointed at the bridge";

    const Target udp{Target::Via::Udp, "127.0.0.1", *port};
    const Target bridge{Target::Via::Ws, "127.0.0.1", *bport};

    // The operator's check, both ways in.
    for (const Target& t : {udp, bridge}) {
        SCOPED_TRACE(t.text());
        const sim::ProbeResult r = sim::probe(t, 3);
        EXPECT_EQ(r.exit_code, 0) << (r.lines.empty() ? "" : r.lines.front());
        ASSERT_TRUE(r.welcome.has_value());
        EXPECT_EQ(r.welcome->server_name, "E2E Server");
        EXPECT_EQ(r.welcome->max_players, 8);
        EXPECT_EQ(r.welcome->stream_radius, 500);
    }

    sim::PlayOptions o;
    o.target = udp;
    o.bridge = bridge;
    o.players = 8;
    o.bridge_players = 3;
    auto opened = sim::Swarm::open(sim::swarm_plan(o));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    sim::Swarm& swarm = *opened;
    ASSERT_EQ(swarm.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(swarm.via_bridge(i), i >= 5);
    }

    swarm.begin(std::chrono::steady_clock::now());
    ASSERT_TRUE(sim::run_for(swarm, 10s, [&] { return swarm.all_playing(); })) << report(swarm);

    // A few seconds of play, counted from when everybody is in.
    std::vector<std::uint64_t> before;
    for (std::size_t i = 0; i < 8; ++i) {
        before.push_back(swarm.bot(i).stats().snapshots);
    }
    sim::run_for(swarm, 4s);
    const std::string played = report(swarm);
    SCOPED_TRACE(played);

    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < 8; ++i) {
        ids.push_back(swarm.bot(i).id());
    }
    const sim::Bot& driver = swarm.bot(0);
    ASSERT_TRUE(driver.stats().car.has_value());
    // The first to arrive settled first: its anchor is the oldest, so it keeps the traffic.
    constexpr std::size_t owner = 0;
    ASSERT_EQ(swarm.bot(owner).stats().role, Role::Owner);

    for (std::size_t i = 0; i < 8; ++i) {
        const sim::Bot& b = swarm.bot(i);
        const sim::BotStats& s = b.stats();
        SCOPED_TRACE(b.plan().name);
        EXPECT_EQ(b.phase(), Phase::Playing);
        // About 20 snapshots a second: 80 in the four seconds.
        EXPECT_GE(s.snapshots - before[i], 40u);
        EXPECT_LE(s.snapshots - before[i], 100u);
        for (std::size_t j = 0; j < 8; ++j) {
            if (j == i) {
                continue;
            }
            EXPECT_GE(count_of(s.seen_in_snapshots, ids[j]), 20u) << "player " << ids[j];
            EXPECT_GE(count_of(s.updates_from, ids[j]), 10u) << "relays of player " << ids[j];
        }
        EXPECT_TRUE(s.cars_seen.contains(*driver.stats().car));
        EXPECT_GE(s.events_received, 1u);
        if (i == owner) {
            continue;
        }
        EXPECT_EQ(s.role, Role::Follower);
        EXPECT_EQ(s.traffic_owner, ids[owner]);
        EXPECT_GE(s.traffic_sets, 5u);
        // The owner's 12 cars and 8 people, each under one server id for the whole game.
        EXPECT_EQ(s.traffic_ids_seen.size(), 20u);
        EXPECT_EQ(s.traffic_id_changes, 0u);
    }
    EXPECT_EQ(driver.stats().riders_seen, (std::set<std::uint16_t>{ids[1]}));
    EXPECT_GE(swarm.relay_latency().count, 200u);
    const sim::BotStats& owned = swarm.bot(owner).stats();
    EXPECT_GE(owned.hits_received, 5u);
    EXPECT_EQ(owned.hits_unknown, 0u);
    // The last player, a follower through the bridge, took a car over under the car's own id.
    const sim::BotStats& taker = swarm.bot(7).stats();
    ASSERT_TRUE(taker.take_over_target.has_value());
    EXPECT_EQ(taker.took, taker.take_over_target);
    ASSERT_EQ(owned.taken_from_us.size(), 1u);
    EXPECT_EQ(owned.taken_from_us.front().sid, *taker.took);

    // Kicked from the console: that player gets Bye 2, the others play on.
    ASSERT_TRUE(server.type("kick bot3"));
    EXPECT_TRUE(sim::run_for(swarm, 5s, [&] { return swarm.bot(2).phase() == Phase::Ended; }));
    EXPECT_EQ(swarm.bot(2).stats().byes, (std::vector<ByeReason>{ByeReason::Kicked}));
    EXPECT_TRUE(server.out().wait_for_prefix("Kicked bot3.", 5s));
    sim::run_for(swarm, 300ms);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i != 2) {
            EXPECT_EQ(swarm.bot(i).phase(), Phase::Playing) << swarm.bot(i).plan().name;
        }
    }

    // Stopped from the console: everybody left gets Bye 1, and the program ends cleanly.
    ASSERT_TRUE(server.type("stop"));
    EXPECT_TRUE(sim::run_for(swarm, 5s, [&] { return swarm.all_ended(); }));
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 2) {
            continue;
        }
        SCOPED_TRACE(swarm.bot(i).plan().name);
        EXPECT_EQ(swarm.bot(i).stats().byes, (std::vector<ByeReason>{ByeReason::Stopping}))
            << "ended: " << swarm.bot(i).end_reason();
    }
    EXPECT_EQ(server.exit_code(10s), std::optional<std::uint32_t>(0));
    EXPECT_TRUE(server.out().wait_for_prefix("Server stopped.", 1s));
    EXPECT_EQ(server.err().lines(), std::vector<std::string>{});
}

TEST_F(E2ePlay, TheProbeTellsAnOperatorWhetherFriendsGetIn) {
    test::ServerProcess server(dir_.path(),
                               "name = Den\nmax_players = 2\ntunnel = false\nupnp = false\n",
                               {"--port", "0"});
    ASSERT_TRUE(server.started()) << server.start_error();
    const auto port = server.port();
    ASSERT_TRUE(port.has_value()) << "no banner";
    const Target v4{Target::Via::Udp, "127.0.0.1", *port};
    const Target v6{Target::Via::Udp, "::1", *port};

    for (const Target& t : {v4, v6}) {
        SCOPED_TRACE(t.text());
        const sim::ProbeResult r = sim::probe(t, 3);
        ASSERT_EQ(r.exit_code, 0) << (r.lines.empty() ? "" : r.lines.front());
        ASSERT_EQ(r.lines.size(), 2u);
        EXPECT_EQ(r.lines[0].rfind("Reached \"Den\" at " + t.text() + ": round trip ", 0), 0u)
            << r.lines[0];
        EXPECT_EQ(r.lines[1], "  Players: 1 of 2 (with this probe)   Stream radius: 500 m");
        // The probe left again: the server tells the operator so.
        EXPECT_TRUE(server.out().wait_for_prefix("probe left (quit).", 5s));
    }

    // Two players fill the server: the probe is turned away and says why.
    sim::PlayOptions o;
    o.target = v4;
    o.players = 2;
    auto opened = sim::Swarm::open(sim::swarm_plan(o));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    opened->begin(std::chrono::steady_clock::now());
    ASSERT_TRUE(sim::run_for(*opened, 5s, [&] { return opened->all_playing(); }))
        << report(*opened);
    const sim::ProbeResult full = sim::probe(v4, 3);
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.lines, std::vector<std::string>{"The server at " + v4.text() +
                                                   " turned the probe away: the server is full."});
    sim::leave(*opened);

    // Once the server has gone, nobody answers.
    ASSERT_TRUE(server.type("stop"));
    ASSERT_EQ(server.exit_code(10s), std::optional<std::uint32_t>(0));
    const sim::ProbeResult gone = sim::probe(v4, 1, 500ms);
    EXPECT_EQ(gone.exit_code, 1);
    ASSERT_EQ(gone.lines.size(), 1u);
    EXPECT_EQ(gone.lines[0].rfind("No answer from " + v4.text() + " after 1 try", 0), 0u)
        << gone.lines[0];
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
