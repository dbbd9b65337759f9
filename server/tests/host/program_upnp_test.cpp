// The real halvard-server with the tunnel off and automatic router setup on, run inside the LAN
// namespace of a router lab (upnp_lab.hpp) as an operator would run it at home: what it says
// about the internet in its banner, in its sentences and in `status`; what the router holds
// while it runs and after `stop`; and whether a friend on the internet side really gets in at
// the address it gives. Linux with root and the lab's tools only; elsewhere the tests skip and
// say why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "upnp_lab.hpp"
#include "welcome_answer.hpp"

using namespace halvard;
using namespace std::chrono_literals;
using test::Lab;
using test::LabOptions;
using test::Lines;
using test::ServerInLab;

namespace {

// A friend on the internet side: says Hello to `server_text` from the WAN namespace and prints
// "welcome {server name}" when the Welcome comes back within 5 s, otherwise "no welcome". It
// answers the Welcome, as a trainer does, so that the server serves the join.
int join_main(const std::string& server_text, const std::string& name) {
    net::Init init;
    auto peer = test::lab_peer(server_text, 100ms);
    if (!peer) {
        std::printf("no socket\n");
        return 1;
    }
    Hello hello;
    hello.token = 0x7788;
    hello.name = name;
    (void)net::udp_send(peer->sock, peer->server, Packet{hello}.encode());
    std::vector<std::uint8_t> buf(2048);
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 100 && std::chrono::steady_clock::now() < until; ++i) {
        auto decoded = test::next_from_server(*peer, buf);
        if (!decoded) {
            continue;
        }
        if (const auto* welcome = decoded->get<Welcome>()) {
            (void)net::udp_send(peer->sock, peer->server,
                                halvard::testing::welcome_answer(welcome->session));
            std::printf("welcome %s\n", welcome->server_name.c_str());
            return 0;
        }
    }
    std::printf("no welcome\n");
    return 1;
}

constexpr const char* game_port = "7788";

const std::string settings =
    "name = Lab Den\n"
    "port = 7788\n"
    "tunnel = false\n"
    "upnp = true\n";

const std::vector<std::string> banner_lines = {
    "How friends join (trainer: Testing > Online > Join Server...):",
    "  On this PC:            127.0.0.1:7788",
    "  Same home network:     10.77.0.10:7788",
    "  Over the internet:     asking your router to open UDP port 7788... (the address follows)",
    "",
    "Type help for commands, status for the address friends join at, stop to shut down.",
};

const std::string opened = "Friends join at 203.0.113.7:7788";
const std::string closed = "Closed UDP port 7788 on your router.";

#define PROGRAM_IN_LAB_OR_SKIP(lab, options) \
    LAB_OR_SKIP(lab, options);               \
    ServerInLab server(lab, settings, 50);   \
    ASSERT_TRUE(server.started()) << "could not start the server"

TEST(ProgramUpnp, OpensThePortForFriendsAndClosesItAtStop) {
    PROGRAM_IN_LAB_OR_SKIP(lab, LabOptions{});
    EXPECT_EQ(server.banner_join_lines(), banner_lines);
    EXPECT_EQ(server.line(), opened);
    ASSERT_TRUE(server.type("status"));
    EXPECT_EQ(server.line_starting("Internet: "), "Internet: " + opened);

    // A friend on the internet side gets in at exactly that address, and the server sees them
    // coming from the internet.
    auto friend_side = lab.helper("wan", {"--hlvt-join", "203.0.113.7:7788", "Friend"});
    ASSERT_TRUE(friend_side.has_value());
    Lines friend_out(friend_side->take_stdout());
    EXPECT_EQ(friend_out.next(10s), "welcome Lab Den");
    auto joined = server.line_starting("Friend joined");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->rfind("Friend joined from 203.0.113.1:", 0), 0u) << *joined;

    const std::string held = lab.router_list();
    EXPECT_NE(held.find(std::string("UDP  ") + game_port + "->10.77.0.10:" + game_port +
                        "  'Halvard co-op'"),
              std::string::npos)
        << held;

    ASSERT_TRUE(server.type("stop"));
    EXPECT_EQ(server.line_starting("Server stopped."), "Server stopped.");
    EXPECT_EQ(server.line(), closed);
    EXPECT_EQ(server.exit_code(), 0u);
    EXPECT_EQ(server.err().rest(2s), "");

    const std::string after = lab.router_list();
    EXPECT_EQ(after.find("7788->"), std::string::npos) << after;
    // The listing itself worked: the router was asked and answered.
    EXPECT_NE(after.find("ExternalIPAddress = 203.0.113.7"), std::string::npos) << after;
}

TEST(ProgramUpnp, CarrierGradeNatAddressIsCalledUnreachable) {
    LabOptions o;
    o.stun_map = "100.64.1.2";
    PROGRAM_IN_LAB_OR_SKIP(lab, o);
    const std::string unreachable =
        "Your router's internet address is 100.64.1.2, which can't be reached from the internet "
        "(carrier-grade or double NAT): your connection can't take incoming connections. Use a "
        "VPN, or have someone else host.";
    EXPECT_EQ(server.banner_join_lines(), banner_lines);
    EXPECT_EQ(server.line(), unreachable);
    ASSERT_TRUE(server.type("status"));
    EXPECT_EQ(server.line_starting("Internet: "), "Internet: " + unreachable);
    // The forwarding was held all the same, so it is taken down at stop.
    ASSERT_TRUE(server.type("stop"));
    EXPECT_EQ(server.line_starting("Server stopped."), "Server stopped.");
    EXPECT_EQ(server.line(), closed);
    EXPECT_EQ(server.exit_code(), 0u);
}

TEST(ProgramUpnp, WithoutARouterDaemonItSaysSoAfterTheSearch) {
    LabOptions o;
    o.daemon = false;
    const auto started = std::chrono::steady_clock::now();
    PROGRAM_IN_LAB_OR_SKIP(lab, o);
    const std::string no_router =
        "No router answered the automatic port-forwarding request (UPnP is off on it, or there "
        "is no router): forward UDP port 7788 on your router to this PC for friends outside your "
        "home network.";
    EXPECT_EQ(server.banner_join_lines(), banner_lines);

    // Asked while the search runs, status says it is still opening; asked after the sentence,
    // that it found no router. Which of the two comes first is up to the scheduler.
    ASSERT_TRUE(server.type("status"));
    std::optional<std::string> status;
    bool said = false;
    for (int i = 0; i < 20 && !(status && said); ++i) {
        auto l = server.line();
        ASSERT_TRUE(l.has_value());
        if (*l == no_router) {
            said = true;
            // The search waits its full 2 s before giving up; a lower bound only, which no
            // amount of load can break.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
        } else if (l->rfind("Internet: ", 0) == 0) {
            status = *l;
            EXPECT_EQ(*status, "Internet: " +
                                   (said ? no_router : "Opening UDP port 7788 on your router..."));
        }
    }
    ASSERT_TRUE(said);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(server.type("status"));
    EXPECT_EQ(server.line_starting("Internet: "), "Internet: " + no_router);

    // Nothing was forwarded, so nothing is closed; nothing answered, so no error follows.
    ASSERT_TRUE(server.type("stop"));
    EXPECT_EQ(server.exit_code(), 0u);
    const std::string rest = server.out().rest(2s);
    const auto stopped = rest.find("Server stopped.");
    ASSERT_NE(stopped, std::string::npos) << rest;
    EXPECT_EQ(rest.substr(stopped), "Server stopped.\n") << rest;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 4 && args[1] == "--hlvt-join") {
        return join_main(args[2], args[3]);
    }
    if (auto helped = test::run_lab_helper(args)) {
        return *helped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
