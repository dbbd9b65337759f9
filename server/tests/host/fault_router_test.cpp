// The home router's UPnP daemon goes away while the server holds a forwarding on it: the real
// program (and the real port mapper) against the router lab's miniupnpd in network namespaces
// of the test's own (upnp_lab.hpp), the daemon stopped mid-game. The server keeps serving, the
// status keeps saying how friends join, every failed renewal is told, and the removal at stop
// says that it could not close the port. Linux with root and the lab's tools only; elsewhere
// the tests skip and say why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "fault_helpers.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "upnp/upnp.hpp"
#include "upnp_lab.hpp"

using namespace halvard;
using namespace std::chrono_literals;
using test::Lab;
using test::LabOptions;
using test::Lines;
using test::ServerInLab;

namespace {

// ---- helper modes, run inside the lab's namespaces ----

// A player: joins `server_text`, then sends a State every 50 ms and prints "playing N"
// (snapshots so far) once a second, until a Bye ("bye R") or 40 s.
int play_main(const std::string& server_text) {
    net::Init init;
    auto peer = test::lab_peer(server_text, 50ms);
    if (!peer) {
        std::printf("no socket\n");
        return 1;
    }
    Hello hello;
    hello.token = 0x4C414E;
    hello.name = "Lan";
    std::optional<Welcome> welcome;
    std::vector<std::uint8_t> buf(2048);
    std::uint64_t snapshots = 0;
    std::uint16_t seq = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next_line = start + 1s;
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < start + 40s; ++i) {
        if (!welcome) {
            (void)net::udp_send(peer->sock, peer->server, Packet{hello}.encode());
        } else {
            State s;
            s.session = welcome->session;
            s.seq = ++seq;
            s.weather = 0x80000000u;
            s.state.pos = {1, 2, 3};
            (void)net::udp_send(peer->sock, peer->server, Packet{s}.encode());
        }
        for (int k = 0; k < 4; ++k) {
            auto d = test::next_from_server(*peer, buf);
            if (!d) {
                continue;
            }
            if (const auto* w = d->get<Welcome>(); w && !welcome) {
                welcome = *w;
                std::printf("welcome\n");
                std::fflush(stdout);
            }
            if (d->get<Snapshot>()) {
                ++snapshots;
            }
            if (const auto* bye = d->get<Bye>()) {
                std::printf("bye %d\n", static_cast<int>(bye->reason));
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() >= next_line) {
            std::printf("playing %llu\n", static_cast<unsigned long long>(snapshots));
            std::fflush(stdout);
            next_line += 1s;
        }
    }
    std::printf("no bye\n");
    return 1;
}

// The port mapper alone, with a short lease so that renewals come every few seconds: prints
// each report, and stops (removing the forwarding) when its standard input ends.
int mapper_main(const std::string& port_text, const std::string& lease_text) {
    net::Init init;
    std::mutex out;
    const auto print = [&out](std::string line) {
        std::lock_guard lock(out);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    upnp::MapperSettings settings;
    settings.lease = static_cast<std::uint32_t>(std::stoul(lease_text));
    {
        auto mapper = upnp::PortMapper::start(static_cast<std::uint16_t>(std::stoul(port_text)),
                                              UpnpState{}, print, settings);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    print("done");
    return 0;
}

// ---- the program in the lab ----

// Stops the lab's router daemon the way a service manager would, by the process id it wrote.
std::string stop_daemon(const Lab& lab) {
    const auto pid_file = lab.dir() / "miniupnpd.pid";
    for (int i = 0; i < 50; ++i) {
        std::ifstream f(pid_file);
        long long pid = 0;
        if (f >> pid && pid > 0) {
            const std::string e = test::end_process(pid, true);
            if (!e.empty()) {
                return e;
            }
            // Gone once its HTTP port no longer listens (bounded: 5 s).
            const auto ss = test::find_tool("ss");
            for (int k = 0; k < 50; ++k) {
                auto r = test::run_tool(
                    test::find_tool("ip").value_or("ip"),
                    {"netns", "exec", lab.ns("rtr"), ss->string(), "-Hltn", "sport = :5000"});
                if (r.ok && r.out.find("5000") == std::string::npos) {
                    return {};
                }
                std::this_thread::sleep_for(100ms);
            }
            return "miniupnpd still listens";
        }
        std::this_thread::sleep_for(100ms);
    }
    return "miniupnpd wrote no pid file";
}

// "playing N" lines until one shows more than `above` snapshots; its N.
std::optional<std::uint64_t> playing_above(Lines& out, std::uint64_t above) {
    for (int i = 0; i < 30; ++i) {
        auto l = out.next(3s);
        if (!l || l->rfind("playing ", 0) != 0) {
            return std::nullopt;
        }
        const std::uint64_t n = std::stoull(l->substr(8));
        if (n > above) {
            return n;
        }
    }
    return std::nullopt;
}

const std::string settings = "name = Lab Den\nport = 7788\ntunnel = false\nupnp = true\n";
const std::string opened = "Friends join at 203.0.113.7:7788";

TEST(FaultRouter, DaemonGoneWhileForwardedTheServerServesOnAndCannotClose) {
    LAB_OR_SKIP(lab, LabOptions{});
    ServerInLab server(lab, settings);
    ASSERT_TRUE(server.started()) << "could not start the server";
    ASSERT_EQ(server.line_starting("Friends join at "), opened);

    // A player in the middle of a game, on the server's PC at its home-network address. (The
    // lab's router filters what its bridge forwards, so a second LAN host can't be used.)
    auto player = lab.helper("lan", {"--fault-play", "10.77.0.10:7788"});
    ASSERT_TRUE(player.has_value());
    Lines played(player->take_stdout());
    ASSERT_EQ(played.next(10s), "welcome");
    const auto before = playing_above(played, 5);
    ASSERT_TRUE(before.has_value());

    ASSERT_EQ(stop_daemon(lab), "");

    // Nothing to see for the players: snapshots keep coming at the same pace.
    const auto after = playing_above(played, *before + 30);
    EXPECT_TRUE(after.has_value()) << "the server stopped serving the LAN player";
    // Nobody asked the router since it went, so the status still says how friends join.
    ASSERT_TRUE(server.type("status"));
    EXPECT_EQ(server.line_starting("Internet: "), "Internet: " + opened);

    ASSERT_TRUE(server.type("stop"));
    EXPECT_EQ(server.line_starting("Server stopped."), "Server stopped.");
    const auto closing = server.line_starting("Could not close UDP port 7788 on your router (");
    ASSERT_TRUE(closing.has_value()) << "the failed removal was not told";
    const std::string tail = "); it closes by itself within the hour.";
    EXPECT_EQ(closing->rfind(
                  "Could not close UDP port 7788 on your router (no answer from the router: ", 0),
              0u)
        << *closing;
    ASSERT_GE(closing->size(), tail.size());
    EXPECT_EQ(closing->substr(closing->size() - tail.size()), tail) << *closing;
    EXPECT_EQ(server.exit_code(), 0u);
    EXPECT_EQ(server.err().rest(2s), "");
    // The player was told goodbye, whatever the router did.
    std::string last;
    for (int i = 0; i < 20; ++i) {
        auto l = played.next(5s);
        if (!l) {
            break;
        }
        last = *l;
        if (l->rfind("bye", 0) == 0) {
            break;
        }
    }
    EXPECT_EQ(last, "bye 1");
}

TEST(FaultRouter, EveryRenewalWithoutTheDaemonIsToldAndTheMapperCarriesOn) {
    LAB_OR_SKIP(lab, LabOptions{});
    // A 6 s lease is renewed every 5 s.
    auto mapper = lab.helper("lan", {"--fault-mapper", "7790", "6"});
    ASSERT_TRUE(mapper.has_value());
    Lines said(mapper->take_stdout());
    ASSERT_EQ(said.next(15s), "Friends join at 203.0.113.7:7790");

    ASSERT_EQ(stop_daemon(lab), "");
    const std::string renew =
        "Could not renew UDP port 7790 on your router: no answer from the router: ";
    for (int round = 0; round < 2; ++round) {
        const auto l = said.next(10s);
        ASSERT_TRUE(l.has_value()) << "renewal " << round << " was not told";
        EXPECT_EQ(l->rfind(renew, 0), 0u) << *l;
        EXPECT_GT(l->size(), renew.size()) << *l;
    }

    // The end of its input is the stop: the removal fails too, and it says so once.
    mapper->take_stdin()->close();
    const auto removal = said.next(10s);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->rfind(
                  "Could not close UDP port 7790 on your router (no answer from the router: ", 0),
              0u)
        << *removal;
    EXPECT_EQ(said.next(5s), "done");
    auto st = mapper->wait_for(5s);
    ASSERT_TRUE(st && st->has_value());
    EXPECT_EQ((*st)->code, std::optional<std::uint32_t>(0));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 3 && args[1] == "--fault-play") {
        return play_main(args[2]);
    }
    if (args.size() == 4 && args[1] == "--fault-mapper") {
        return mapper_main(args[2], args[3]);
    }
    if (auto helped = test::run_lab_helper(args)) {
        return *helped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
