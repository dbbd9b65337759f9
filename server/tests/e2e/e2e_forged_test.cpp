// The real program on an open UDP port, against datagrams whose source address is forged or
// that no trainer would send: a Hello from an address that never answers gets its Welcome and
// nothing more, silent joins keep no friend out, a forged Hello from a player's address
// changes nothing, the server's own Hello budget is never blamed on the router, and the
// bridge's address range is not reachable over UDP. Sources are loopback addresses of this PC
// (127.0.0.x, 127.0.2.5), each a socket of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <halvard/proto/packet.hpp>

#include "e2e_server.hpp"
#include "fault_helpers.hpp"
#include "loopback_trainer.hpp"
#include "platform/net.hpp"
#include "scratch_dir.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTrainer;

constexpr const char* direct = "name = Open Port\ntunnel = false\nupnp = false\n";

Bytes hello_bytes(const std::string& name, std::uint32_t token) {
    Hello hello;
    hello.token = token;
    hello.name = name;
    return Packet(hello).encode();
}

// Everything that comes to `trainer` within `total`, as raw datagrams.
std::vector<Bytes> everything_within(LoopbackTrainer& trainer, std::chrono::milliseconds total) {
    std::vector<Bytes> got;
    const auto until = std::chrono::steady_clock::now() + total;
    // Each receive waits at most 50 ms, so the count bounds the loop as well as the clock.
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (auto bytes = trainer.receive(std::max(left, 1ms))) {
            got.push_back(std::move(*bytes));
        }
    }
    return got;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class E2eForged : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(dir_.path(), direct, std::vector<std::string>{"--port", "0"});
        ASSERT_TRUE(server_->started()) << server_->start_error();
        const auto port = server_->port();
        ASSERT_TRUE(port.has_value()) << "no banner";
        udp_ = SockAddr{IpAddr::v4_loopback(), *port, 0};
    }
    void TearDown() override {
        if (server_ && server_->started()) {
            EXPECT_TRUE(server_->type("stop"));
            EXPECT_EQ(server_->exit_code(), std::optional<std::uint32_t>(0));
        }
    }

    std::vector<std::string> lines() { return server_->out().lines(); }

    net::Init init_;
    test::ScratchDir dir_{"e2e-forged"};
    std::optional<test::ServerProcess> server_;
    SockAddr udp_;
};

TEST_F(E2eForged, AHelloAndThenSilenceGetsItsWelcomeAndNothingMore) {
    LoopbackTrainer silent(udp_, IpAddr::v4_of(127, 0, 0, 7));
    ASSERT_TRUE(silent.ok());
    const Bytes hello = hello_bytes("Ghost", 0x6057);
    ASSERT_TRUE(silent.send(hello));
    // Past the ten seconds after which the join is forgotten, with room to spare.
    const std::vector<Bytes> got = everything_within(silent, 12s);
    ASSERT_EQ(got.size(), 1u);
    const DecodeResult decoded = Packet::decode(got[0]);
    ASSERT_TRUE(decoded.ok());
    ASSERT_NE(decoded.packet().get<Welcome>(), nullptr);
    EXPECT_EQ(decoded.packet().get<Welcome>()->token, 0x6057u);
    EXPECT_FALSE(has_line_starting(lines(), "Ghost "));
}

TEST_F(E2eForged, EightSilentJoinersKeepNoRealTrainerOut) {
    std::vector<std::optional<LoopbackTrainer>> silent(8);
    for (std::uint8_t i = 0; i < 8; ++i) {
        silent[i].emplace(udp_, IpAddr::v4_of(127, 0, 0, static_cast<std::uint8_t>(11 + i)));
        ASSERT_TRUE(silent[i]->ok()) << int(i);
#ifdef _WIN32
        // Wine sends from 127.0.0.1 whatever loopback address a socket is bound to: eight ports
        // of one address, within its five Hellos a second.
        if (i == 5) {
            std::this_thread::sleep_for(1100ms);
        }
#endif
        ASSERT_TRUE(silent[i]->say_hello("Silent" + std::to_string(i), 0x5000u + i).has_value())
            << int(i);
    }
    test::PlayingTrainer ann(udp_, "Ann", 0xA11CE);
    ASSERT_TRUE(ann.joined());
    for (int round = 0; round < 20; ++round) {
        ann.play(50ms, {0, 0, 0});
    }
    EXPECT_GE(ann.snapshots, 10u);
    EXPECT_TRUE(ann.byes.empty());
    ASSERT_TRUE(server_->out().wait_for_prefix("Ann joined from 127.0.0.1:", 5s).has_value());
    EXPECT_FALSE(has_line_starting(lines(), "Silent"));
}

TEST_F(E2eForged, AForgedHelloFromAPlayersAddressChangesNothingAndARestartReplacesThePlayer) {
    test::PlayingTrainer ann(udp_, "Ann", 0xA11CE);
    ASSERT_TRUE(ann.joined());
    ann.play(200ms, {0, 0, 0});
    ASSERT_TRUE(ann.send(Packet(Hello{0xF0F0, "Ann", 0})));
    ann.snapshots = 0;
    for (int round = 0; round < 20; ++round) {
        ann.play(50ms, {0, 0, 0});
    }
    EXPECT_GE(ann.snapshots, 10u);
    EXPECT_TRUE(ann.byes.empty());
    EXPECT_FALSE(has_line_starting(lines(), "Ann left"));

    // The trainer restarts and speaks with its new session: its old self leaves.
    ASSERT_TRUE(ann.rejoin("Ann", 0xA11CF));
    ann.play(200ms, {0, 0, 0});
    const auto left = server_->out().wait_for_prefix("Ann left ", 5s);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->second, "Ann left (rejoined). 0 playing.");
    const auto joined = server_->out().wait_for_prefix("Ann joined from ", 5s, left->first);
    ASSERT_TRUE(joined.has_value());
    EXPECT_NE(joined->second.find(". 1 playing."), std::string::npos) << joined->second;
}

// Six trainers behind one router say Hello within a second; the sixth, turned away by the
// server's own budget, asks three times more: four tries, which the hint counted once. However
// the tries fall on the seconds, at most three of them get past the budget, and no hint blames
// the router.
TEST_F(E2eForged, SixHellosFromOneAddressInOneSecondGiveNoHint) {
    std::vector<std::optional<LoopbackTrainer>> six(6);
    for (std::size_t i = 0; i < six.size(); ++i) {
        six[i].emplace(udp_, IpAddr::v4_of(127, 0, 0, 30));
        ASSERT_TRUE(six[i]->ok());
        ASSERT_TRUE(six[i]->send(hello_bytes("Six" + std::to_string(i), 0x600u + i)));
    }
    for (int retry = 0; retry < 3; ++retry) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(six.back()->send(hello_bytes("Six5", 0x605u)));
    }
    std::this_thread::sleep_for(1s);
    // A line the server writes after the Hellos, so that it has read them all by then.
    ASSERT_TRUE(server_->type("players"));
    ASSERT_TRUE(server_->out().wait_for_prefix("Nobody is playing.", 5s).has_value());
    EXPECT_FALSE(has_line_starting(lines(), "Six"));
}

TEST_F(E2eForged, ADatagramFromTheBridgeRangeGetsNoAnswer) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine sends from 127.0.0.1 whatever loopback address a socket is bound to, so "
                    "no program under Wine can send from 127.0.2.5";
#endif
    LoopbackTrainer posing(udp_, IpAddr::v4_of(127, 0, 2, 5));
    ASSERT_TRUE(posing.ok());
    Bytes newer = hello_bytes("Pose", 0x2005);
    newer[4] = 3;  // another version, which is answered from anywhere else
    ASSERT_TRUE(posing.send(hello_bytes("Pose", 0x2005)));
    ASSERT_TRUE(posing.send(newer));
    EXPECT_TRUE(everything_within(posing, 1500ms).empty());

    LoopbackTrainer local(udp_, IpAddr::v4_of(127, 0, 0, 5));
    ASSERT_TRUE(local.send(newer));
    const auto bye = local.wait_for<Bye>(5s);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->reason, ByeReason::Version);
    const auto turned_away = server_->out().wait_for_prefix("127.0.0.5:", 5s);
    ASSERT_TRUE(turned_away.has_value());
    EXPECT_FALSE(has_line_starting(lines(), "127.0.2.5"));
    EXPECT_FALSE(has_line_starting(lines(), "Pose"));
}

}  // namespace
}  // namespace halvard
