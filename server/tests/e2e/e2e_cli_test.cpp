// halvard-bot's command line, its server addresses, the plan a play command stands for, and
// the probe's verdicts, with made-up time.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <halvard/proto/packet.hpp>
#include <halvard/proto/v1.hpp>

#include "sim_cli.hpp"
#include "sim_probe.hpp"
#include "trainer_fixture.hpp"

namespace halvard::sim {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::at_ms;

Target udp(std::string host, std::uint16_t port) {
    return Target{Target::Via::Udp, std::move(host), port};
}
Target bridge(std::string host, std::uint16_t port) {
    return Target{Target::Via::Ws, std::move(host), port};
}

TEST(SimCli, ServerAddresses) {
    struct Case {
        const char* text;
        std::optional<Target> target;
        const char* shown;  // Target::text
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:7790", udp("127.0.0.1", 7790), "127.0.0.1:7790"},
        {" localhost ", udp("localhost", 7788), "localhost:7788"},
        {"[::1]:9", udp("::1", 9), "[::1]:9"},
        {"::1", udp("::1", 7788), "[::1]:7788"},
        {"WS://127.0.0.1:4000/", bridge("127.0.0.1", 4000), "ws://127.0.0.1:4000"},
        {"ws://[::1]:4000/any/path", bridge("::1", 4000), "ws://[::1]:4000"},
        {"ws://127.0.0.1", std::nullopt, ""},
        {"wss://example.trycloudflare.com:443", std::nullopt, ""},
        {"udp://127.0.0.1:1", std::nullopt, ""},
        {"host:0", std::nullopt, ""},
        {"host:70000", std::nullopt, ""},
        {"host:", std::nullopt, ""},
        {"host:12a", std::nullopt, ""},
        {"[::1", std::nullopt, ""},
        {"[::1]x", std::nullopt, ""},
        {"a b:1", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parse_target(c.text);
        EXPECT_EQ(t, c.target);
        if (t) {
            EXPECT_EQ(t->text(), c.shown);
        }
    }
}

TEST(SimCli, CommandLines) {
    PlayOptions defaults;
    defaults.target = udp("127.0.0.1", 7788);
    PlayOptions full = defaults;
    full.target = udp("127.0.0.1", 9000);
    full.players = 8;
    full.seconds = 2.5;
    full.bridge = bridge("127.0.0.1", 4000);
    full.bridge_players = 3;
    full.rate = 60;
    full.name = "cam";
    full.drivers = 2;
    full.passengers = 0;
    full.take_overs = 0;
    full.traffic_cars = 40;
    full.traffic_peds = 0;
    full.traffic = false;
    full.events = false;
    full.spread = 50;
    full.speed = 0;
    full.verbose = true;

    struct Case {
        std::vector<std::string> args;
        Command want;
    };
    const std::vector<Case> cases = {
        {{"play", "127.0.0.1:7788"}, defaults},
        {{"play",
          "127.0.0.1:9000",
          "--players",
          "8",
          "--seconds",
          "2.5",
          "--bridge",
          "ws://127.0.0.1:4000",
          "--bridge-players",
          "3",
          "--rate",
          "60",
          "--name",
          "cam",
          "--drivers",
          "2",
          "--passengers",
          "0",
          "--take-overs",
          "0",
          "--traffic-cars",
          "40",
          "--traffic-peds",
          "0",
          "--no-traffic",
          "--no-events",
          "--spread",
          "50",
          "--speed",
          "0",
          "--verbose"},
         full},
        {{"probe", "[::1]:7790", "--tries", "2"}, ProbeOptions{udp("::1", 7790), 2}},
        {{"probe", "ws://127.0.0.1:4000"}, ProbeOptions{bridge("127.0.0.1", 4000), 5}},
        {{"--help"}, HelpRequest{}},
        {{"play", "h:1", "-h"}, HelpRequest{}},
        {{}, UsageError{"say play or probe"}},
        {{"fly"}, UsageError{"Unknown command: fly (play or probe)"}},
        {{"play"}, UsageError{"play needs the server's address"}},
        {{"probe", "--tries", "3"}, UsageError{"probe needs the server's address"}},
        {{"play", "h:1", "--players"}, UsageError{"--players needs a number"}},
        {{"play", "h:1", "--players", "0"}, UsageError{"--players: 1 to 64, not 0"}},
        {{"play", "h:1", "--players", "65"}, UsageError{"--players: 1 to 64, not 65"}},
        {{"play", "h:1", "--rate", "-3"}, UsageError{"--rate: 1 to 120, not -3"}},
        {{"play", "h:1", "--seconds", "abc"}, UsageError{"--seconds: 0.1 to 86400, not abc"}},
        {{"play", "h:1", "--seconds", "nan"}, UsageError{"--seconds: 0.1 to 86400, not nan"}},
        {{"play", "h:1", "--fast"}, UsageError{"Unknown option: --fast"}},
        {{"play", "h:1", "h:2"}, UsageError{"Unknown option: h:2"}},
        {{"play", "h:1", "--bridge-players", "1"},
         UsageError{"--bridge-players needs --bridge ws://127.0.0.1:PORT"}},
        {{"play", "h:1", "--players", "2", "--bridge", "ws://127.0.0.1:1", "--bridge-players", "3"},
         UsageError{"--bridge-players: at most the 2 players"}},
        {{"play", "h:1", "--bridge", "127.0.0.1:5"},
         UsageError{"--bridge: a ws:// address, not 127.0.0.1:5"}},
        {{"play", "wss://x:1"},
         UsageError{
             "not a server address: wss://x:1 (HOST:PORT, [IPv6]:PORT or ws://127.0.0.1:PORT)"}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        EXPECT_EQ(parse_command_line(c.args), c.want);
    }
}

TEST(SimCli, APlayCommandsPlayers) {
    PlayOptions o;
    o.target = udp("127.0.0.1", 7788);
    o.bridge = bridge("127.0.0.1", 4000);
    o.players = 6;
    o.bridge_players = 2;
    o.drivers = 2;
    o.passengers = 3;
    o.take_overs = 1;
    o.rate = 40;
    const SwarmPlan plan = swarm_plan(o);
    ASSERT_EQ(plan.members.size(), 6u);
    struct Want {
        const char* name;
        bool drive;
        std::optional<std::size_t> ride_with;
        bool bridge;
        bool take_over;
    };
    const Want want[] = {
        {"bot1", true, std::nullopt, false, false},
        {"bot2", true, std::nullopt, false, false},
        {"bot3", false, 0, false, false},
        {"bot4", false, 1, false, false},
        {"bot5", false, 0, true, false},
        {"bot6", false, std::nullopt, true, true},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        const Member& m = plan.members[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(m.plan.name, want[i].name);
        EXPECT_EQ(m.plan.drive, want[i].drive);
        EXPECT_EQ(m.plan.ride, want[i].ride_with.has_value());
        EXPECT_EQ(m.ride_with, want[i].ride_with);
        EXPECT_EQ(m.target, want[i].bridge ? *o.bridge : o.target);
        EXPECT_EQ(m.plan.traffic.take_over, want[i].take_over);
        EXPECT_EQ(m.plan.rate, std::optional<unsigned>(40));
        // Spread round the circle: nobody starts where another does.
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(m.plan.path.phase, plan.members[j].plan.path.phase);
        }
    }
}

Bytes welcome(std::uint32_t token) {
    Welcome w;
    w.token = token;
    w.session = 0xBEEF;
    w.player = 3;
    w.players = 3;
    w.max_players = 8;
    w.stream_radius = 500;
    w.server_name = "Den";
    return Packet(w).encode();
}

TEST(SimProbe, Verdicts) {
    const Bytes newer = {'M', 'Y', 'C', 'P', 3, 6, 5};
    struct Case {
        const char* what;
        std::optional<Bytes> answer;  // 12 ms after the first Hello
        int exit_code;
        std::vector<std::string> lines;
        int hellos;
    };
    const std::vector<Case> cases = {
        {"welcome",
         welcome(77),
         0,
         {"Reached \"Den\" at 127.0.0.1:7788: round trip 12.00 ms.",
          "  Players: 3 of 8 (with this probe)   Stream radius: 500 m"},
         1},
        {"full",
         Packet(Bye{ByeReason::Full}).encode(),
         1,
         {"The server at 127.0.0.1:7788 turned the probe away: the server is full."},
         1},
        {"banned",
         Packet(Bye{ByeReason::Banned}).encode(),
         1,
         {"The server at 127.0.0.1:7788 turned the probe away: this address is banned."},
         1},
        {"older server",
         v1::server_bye("Den", 5).encode(),
         1,
         {"The server at 127.0.0.1:7788 speaks co-op v1 (an older Halvard); this bot speaks v2."},
         1},
        {"newer server",
         newer,
         1,
         {"The server at 127.0.0.1:7788 speaks co-op v3 (a newer Halvard); this bot speaks v2."},
         1},
        {"someone else's welcome",
         welcome(78),
         1,
         {"No answer from 127.0.0.1:7788 after 3 tries in 3 s: the server isn't running there, "
          "or a firewall or router drops the datagrams."},
         3},
        {"silence",
         std::nullopt,
         1,
         {"No answer from 127.0.0.1:7788 after 3 tries in 3 s: the server isn't running there, "
          "or a firewall or router drops the datagrams."},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Probe p("127.0.0.1:7788", 77, 3, 1s);
        int hellos = 0;
        std::optional<Bytes> leave;
        for (int ms = 0; ms <= 5000 && !p.done(at_ms(ms)); ms += 1) {
            if (auto h = p.poll(at_ms(ms))) {
                ++hellos;
                DecodeResult d = Packet::decode(*h);
                ASSERT_TRUE(d.ok());
                ASSERT_NE(d.packet().get<Hello>(), nullptr);
                EXPECT_EQ(d.packet().get<Hello>()->token, 77u);
                EXPECT_EQ(d.packet().get<Hello>()->flags, 3);
            }
            if (ms == 12 && c.answer) {
                leave = p.on_datagram(*c.answer, at_ms(ms));
            }
        }
        EXPECT_EQ(hellos, c.hellos);
        const ProbeResult r = p.result();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.lines, c.lines);
        // After a Welcome the probe leaves with the session it was given, and only then.
        EXPECT_EQ(leave.has_value(), c.exit_code == 0);
        if (leave) {
            EXPECT_EQ(*leave, Packet(Leave{0xBEEF}).encode());
        }
    }
}

}  // namespace
}  // namespace halvard::sim
