// The port mapper against a real UPnP router daemon (miniupnpd) in a lab of network
// namespaces (upnp_lab.hpp) that each test builds for itself and tears down again. The mapper
// runs inside the LAN namespace as this same program started in a helper mode
// ("--hlvt-mapper"), so its reports can be read line by line and a closed input stops it as
// the server's shutdown does. Without root, namespaces or the daemon the tests skip and say
// why.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "upnp/upnp.hpp"
#include "upnp_lab.hpp"

using namespace std::chrono_literals;

namespace halvard::upnp {
namespace {

constexpr std::uint16_t game_port = test::lab_first_port;

// Maps the port as the server would and prints every report line; a line on standard input
// (or its end) stops the mapper. Last comes the status the console would show.
int mapper_main(std::uint16_t port) {
    net::Init init;
    std::mutex out;
    auto print = [&out](std::string line) {
        std::lock_guard lock(out);
        std::cout << line << std::endl;
    };
    UpnpState state;
    {
        auto mapper = PortMapper::start(port, state, print);
        std::string line;
        std::getline(std::cin, line);
    }
    print("status: " + state.get().describe(port));
    return 0;
}

// One mapper helper in a LAN namespace, and its lines.
class Mapper {
public:
    Mapper(const test::Lab& lab, const std::string& role)
        : child_(lab.helper(role, {"--hlvt-mapper", std::to_string(game_port)})),
          lines_(child_ ? child_->take_stdout() : std::nullopt),
          stdin_(child_ ? child_->take_stdin() : std::nullopt) {}
    bool started() const { return child_.has_value(); }
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        return lines_.next(limit);
    }
    // Stops the mapper as the server does at shutdown.
    void stop() { stdin_.reset(); }
    bool ended(std::chrono::milliseconds limit = 10s) {
        if (!child_) {
            return false;
        }
        auto r = child_->wait_for(limit);
        return r && r->has_value() && (*r)->success();
    }

private:
    std::optional<process::Child> child_;
    test::Lines lines_;
    std::optional<process::WritePipe> stdin_;
};

TEST(UpnpLab, OpensTheForwardingAndRemovesItAtStop) {
    LAB_OR_SKIP(lab, test::LabOptions{});
    Mapper mapper(lab, "lan");
    ASSERT_TRUE(mapper.started());
    EXPECT_EQ(mapper.line(), "Friends join at 203.0.113.7:7788");

    const std::string listed = lab.router_list();
    EXPECT_NE(listed.find("UDP  7788->10.77.0.10:7788  'Halvard co-op'"), std::string::npos)
        << listed;

    // A second PC asking for the same port is refused by the router.
    {
        Mapper other(lab, "lan2");
        ASSERT_TRUE(other.started());
        EXPECT_EQ(other.line(), UpnpStatus::failed("the port is already forwarded to another "
                                                   "device")
                                    .describe(game_port));
        other.stop();
        EXPECT_EQ(other.line(), "status: " + UpnpStatus::failed("the port is already forwarded "
                                                                "to another device")
                                                 .describe(game_port));
        EXPECT_TRUE(other.ended());
    }

    mapper.stop();
    EXPECT_EQ(mapper.line(), "Closed UDP port 7788 on your router.");
    EXPECT_EQ(mapper.line(), "status: Friends join at 203.0.113.7:7788");
    EXPECT_TRUE(mapper.ended());
    const std::string after = lab.router_list();
    EXPECT_EQ(after.find("7788->"), std::string::npos) << after;
    EXPECT_NE(after.find("ExternalIPAddress = 203.0.113.7"), std::string::npos) << after;
}

TEST(UpnpLab, CarrierGradeNatAddressIsUnreachable) {
    test::LabOptions o;
    o.stun_map = "100.64.1.2";
    LAB_OR_SKIP(lab, o);
    Mapper mapper(lab, "lan");
    ASSERT_TRUE(mapper.started());
    const auto unreachable = UpnpStatus::unreachable(IpAddr::v4_of(100, 64, 1, 2));
    EXPECT_EQ(mapper.line(), unreachable.describe(game_port));
    // The forwarding is held all the same, and removed at stop.
    mapper.stop();
    EXPECT_EQ(mapper.line(), "Closed UDP port 7788 on your router.");
    EXPECT_EQ(mapper.line(), "status: " + unreachable.describe(game_port));
    EXPECT_TRUE(mapper.ended());
}

TEST(UpnpLab, NoRouterAnswers) {
    test::LabOptions o;
    o.daemon = false;
    LAB_OR_SKIP(lab, o);
    Mapper mapper(lab, "lan");
    ASSERT_TRUE(mapper.started());
    const std::string no_router = UpnpStatus::no_router().describe(game_port);
    EXPECT_EQ(mapper.line(), no_router);
    mapper.stop();
    // No parenthesised error: nothing answered at all.
    EXPECT_EQ(mapper.line(), "status: " + no_router);
    EXPECT_TRUE(mapper.ended());
}

}  // namespace
}  // namespace halvard::upnp

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 3 && args[1] == "--hlvt-mapper") {
        return halvard::upnp::mapper_main(static_cast<std::uint16_t>(std::stoi(args[2])));
    }
    if (auto helped = halvard::test::run_lab_helper(args)) {
        return *helped;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
