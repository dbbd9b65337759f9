// The real halvard-server's bridge, as friends over the internet and the operator meet it:
// with the tunnel on (a stand-in cloudflared), the main loop owns every bridge connection. What
// a connection that hoards a place, trickles its request, pipelines its first message or stops
// reading can do to the others, to the process's threads, and to `stop`.
#include <gtest/gtest.h>

#include <halvard/proto/packet.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_trainer.hpp"
#include "cloudflared_standin.hpp"
#include "loopback_trainer.hpp"
#include "platform/net.hpp"
#include "tunnel_run.hpp"
#include "ws_test_client.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Bytes;
using test::client_frame;
using test::hello;
using test::next_packet;
using test::quick_run_script;
using test::quick_settings;
using test::says_state;
using test::thread_count;
using test::TunnelRun;
using test::WsTestClient;

class ProgramBridge : public ::testing::Test {
protected:
    // The program with the tunnel on, up to its announcement; the bridge's port.
    std::optional<std::uint16_t> start(const char* tag) {
        run_.emplace(quick_settings, quick_run_script, tag);
        EXPECT_TRUE(run_->started());
        EXPECT_TRUE(run_->out().next_starting("Friends join at ").has_value());
        return run_->bridge_port();
    }

    // A trainer through the bridge that has joined and said where it is.
    std::optional<WsTestClient> player(std::uint16_t port, const std::string& name,
                                       std::uint32_t token, std::string_view headers = "") {
        auto c = WsTestClient::connect(port);
        if (!c || !c->upgrade(headers) || !c->send(client_frame(0x82, hello(name, token)))) {
            return std::nullopt;
        }
        auto welcome = next_packet<Welcome>(*c, 1);
        if (!welcome || welcome->token != token || !says_state(*c, *welcome)) {
            return std::nullopt;
        }
        return c;
    }

    std::optional<std::uint32_t> stop_program() {
        EXPECT_TRUE(run_->type("stop"));
        return run_->exit_code();
    }

    net::Init init_;
    std::optional<TunnelRun> run_;
};

// The snapshots that reach a UDP player on a thread of their own while the test does other
// things: how many came and the longest time without one.
class SnapshotWatch {
public:
    explicit SnapshotWatch(testing::LoopbackTrainer& trainer)
        : thread_([this, &trainer] { watch(trainer); }) {}
    ~SnapshotWatch() { stop(); }

    void stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int count() const { return count_; }
    std::chrono::milliseconds longest_gap() const { return longest_gap_; }

private:
    void watch(testing::LoopbackTrainer& trainer) {
        auto last = std::chrono::steady_clock::now();
        // Each receive waits at most 100 ms, so the count bounds the watch to a minute.
        for (int i = 0; i < 600 && !done_; ++i) {
            auto bytes = trainer.receive(100ms);
            if (!bytes) {
                continue;
            }
            auto decoded = Packet::decode(*bytes);
            if (!decoded || !decoded.packet().get<Snapshot>()) {
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            longest_gap_ = std::max(
                longest_gap_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
            ++count_;
        }
    }

    std::atomic<bool> done_{false};
    int count_ = 0;
    std::chrono::milliseconds longest_gap_{0};
    std::thread thread_;  // last: it starts once the counters are there
};

TEST_F(ProgramBridge, SilentConnectionsCannotKeepATrainerOutNorCostThreads) {
    TunnelRun& run = run_.emplace(quick_settings, quick_run_script, "bridge-silent");
    ASSERT_TRUE(run.started());
    auto local = run.out().next_starting(test::banner_local_prefix);
    ASSERT_TRUE(local.has_value());
    const auto udp_port = test::banner_port(*local);
    ASSERT_TRUE(udp_port.has_value()) << *local;
    ASSERT_TRUE(run.out().next_starting("Friends join at ").has_value());
    const auto port = run.bridge_port();
    ASSERT_TRUE(port.has_value());

    testing::LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), *udp_port, 0});
    const auto welcome = ann.join("Ann", 0xA11CE);
    ASSERT_TRUE(welcome.has_value());
    // Counted in, as a trainer is, by its first State.
    State first;
    first.session = welcome->session;
    first.seq = 1;
    ASSERT_TRUE(ann.send(Packet{first}));
    const auto threads_before = thread_count(run.pid());

    std::vector<WsTestClient> silent;
    {
        SnapshotWatch watch(ann);
        for (int i = 0; i < 200; ++i) {
            auto c = WsTestClient::connect(*port);
            ASSERT_TRUE(c.has_value()) << i;
            silent.push_back(std::move(*c));
        }
        // The newest 64 wait for their request heads; each older one made room for a newer
        // one and was closed unanswered.
        silent.back().set_read_timeout(200ms);
        EXPECT_EQ(silent.back().read_to_close(), std::nullopt);
        for (std::size_t i = 0; i < 100; ++i) {
            EXPECT_EQ(silent[i].read_to_close(), Bytes{}) << i;
        }
        if (threads_before) {
            EXPECT_EQ(thread_count(run.pid()), threads_before);
        }
        std::this_thread::sleep_for(2s);
        watch.stop();
        EXPECT_GE(watch.count(), 10);
        EXPECT_LT(watch.longest_gap(), 1s);
    }

    // While they are all still there, a trainer gets in and is welcomed.
    auto bea = player(*port, "Bea", 0xBEA);
    EXPECT_TRUE(bea.has_value());

    EXPECT_EQ(stop_program(), 0u);
}

// The loop reads and writes the peers' connections itself: three connected peers cost the
// process no thread. And the loop's wait, which has no deadline while nobody plays, still ends
// when a peer has paused inside a frame for the 5 s it may.
TEST_F(ProgramBridge, PeersCostNoThreadAndAStuckFrameIsDroppedWhileIdle) {
    const auto port = start("bridge-loop-reads");
    ASSERT_TRUE(port.has_value());

    const auto threads_before = thread_count(run_->pid());
    constexpr std::size_t peer_count = 3;
    std::vector<WsTestClient> peers;
    for (std::size_t i = 0; i < peer_count; ++i) {
        auto c = WsTestClient::connect(*port);
        ASSERT_TRUE(c && c->upgrade()) << i;
        peers.push_back(std::move(*c));
    }
    if (threads_before) {
        EXPECT_EQ(thread_count(run_->pid()), threads_before);
    }

    // Nobody has joined, so nothing but the frame deadline wakes the loop.
    peers[0].set_read_timeout(8s);
    ASSERT_TRUE(peers[0].send(Bytes{0x82}));
    EXPECT_EQ(peers[0].read_to_close(), (Bytes{0x88, 0x00}));

    ASSERT_TRUE(peers[1].send(client_frame(0x82, hello("Lou", 0x100))));
    auto welcome = next_packet<Welcome>(peers[1], 1);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->token, 0x100u);

    EXPECT_EQ(stop_program(), 0u);
}

TEST_F(ProgramBridge, AHeadAndAHelloInOneWriteAreAnsweredAtOnceOnAnIdleServer) {
    const auto port = start("bridge-pipelined");
    ASSERT_TRUE(port.has_value());
    auto quick = WsTestClient::connect(*port);
    ASSERT_TRUE(quick.has_value());
    Bytes both = test::bytes_of(test::upgrade_request());
    const Bytes frame = client_frame(0x82, hello("Quinn", 0x0C1));
    both.insert(both.end(), frame.begin(), frame.end());
    const auto sent = Clock::now();
    ASSERT_TRUE(quick->send(both));
    auto head = quick->read_head();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->rfind("HTTP/1.1 101 ", 0), 0u) << *head;
    auto welcome = next_packet<Welcome>(*quick, 1);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->token, 0x0C1u);
    // Nothing else wakes the server: it sleeps until something arrives. The Welcome comes
    // within a few milliseconds; the bound leaves room for a loaded machine.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    EXPECT_LT(took, 500ms) << us << " us";
    RecordProperty("welcome_us", std::to_string(us));

    EXPECT_EQ(stop_program(), 0u);
}

TEST_F(ProgramBridge, AHeadTrickledOneByteASecondIsClosedFiveSecondsAfterTheConnect) {
    const auto port = start("bridge-trickle");
    ASSERT_TRUE(port.has_value());
    auto slow = WsTestClient::connect(*port);
    ASSERT_TRUE(slow.has_value());
    const auto connected = Clock::now();
    const std::string head = test::upgrade_request();
    slow->set_read_timeout(1s);
    std::optional<Bytes> ended;
    for (std::size_t i = 0; i < 8 && !ended; ++i) {
        ASSERT_TRUE(slow->send(head.substr(i, 1)));
        // One byte a second, and a look whether the connection has closed meanwhile.
        ended = slow->read_to_close();
    }
    const auto after = Clock::now() - connected;
    EXPECT_EQ(ended, Bytes{});
    EXPECT_GE(after, 4500ms);
    EXPECT_LT(after, 7s);
    EXPECT_EQ(stop_program(), 0u);
}

// `stop` beside a connection that trickles its head, a silent one and a peer that reads
// nothing: the healthy peer gets its farewell and its close frame and is closed, and the
// process has ended well within the second.
TEST_F(ProgramBridge, StopEndsEveryConnectionAndTheProcessWhateverTheClientsDo) {
    const auto port = start("bridge-stop");
    ASSERT_TRUE(port.has_value());
    auto healthy = player(*port, "Hal", 0x4A1);
    ASSERT_TRUE(healthy.has_value());
    auto deaf = player(*port, "Dee", 0xDEE);  // reads nothing from here on
    ASSERT_TRUE(deaf.has_value());
    auto silent = WsTestClient::connect(*port);
    ASSERT_TRUE(silent.has_value());
    auto trickling = WsTestClient::connect(*port);
    ASSERT_TRUE(trickling.has_value());
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = test::upgrade_request();
        for (std::size_t i = 0; i < head.size() && !done; ++i) {
            (void)trickling->send(head.substr(i, 1));
            for (int k = 0; k < 10 && !done; ++k) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    std::this_thread::sleep_for(1500ms);

    const auto stopping = Clock::now();
    ASSERT_TRUE(run_->type("stop"));
    const auto exit_code = run_->exit_code(3s);
    const auto took = Clock::now() - stopping;
    done = true;
    trickle.join();
    EXPECT_EQ(exit_code, 0u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, 1500ms) << ms << " ms";
    RecordProperty("stop_ms", std::to_string(ms));

    auto bye = next_packet<Bye>(*healthy);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->reason, ByeReason::Stopping);
    EXPECT_EQ(healthy->read_to_close(), (Bytes{0x88, 0x00}));
    EXPECT_EQ(silent->read_to_close(), Bytes{});
}

// A peer that stops reading while the server writes to it (here: pongs, as many as its pings
// ask for, far more than the connections hold) is ended once its backlog has not moved for
// 5 s, and its player leaves as after any dropped connection.
TEST_F(ProgramBridge, APeerThatStopsReadingIsEndedAndItsSeatFreed) {
    const auto port = start("bridge-deaf");
    ASSERT_TRUE(port.has_value());
    auto sid = player(*port, "Sid", 0x51D);
    ASSERT_TRUE(sid.has_value());
    ASSERT_TRUE(run_->out().next_starting("Sid joined from ").has_value());
    const Bytes ping = client_frame(0x89, Bytes(125, 0x70));
    Bytes pings;
    for (int i = 0; i < 500; ++i) {
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    // 150,000 pings: about 19 MB of pongs, which no connection holds.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(sid->send(pings)) << i;
    }
    std::this_thread::sleep_for(7s);
    // Ended by now: what the connection held, then its end. (Were the peer still there, this
    // reading would let its backlog move on, and the connection would stay open.)
    sid->set_read_timeout(3s);
    EXPECT_TRUE(sid->read_to_close().has_value());
    // Its player is heard from no more and leaves.
    auto left = run_->out().next_starting("Sid left (timed out)", 15s);
    EXPECT_TRUE(left.has_value());
    EXPECT_EQ(stop_program(), 0u);
}

// Anyone who has the tunnel's address comes in with some friend address: from one of them, at
// most eight places, and each only for as long as it carries a joined player.
TEST_F(ProgramBridge, OneFriendAddressCannotHoardThePlaces) {
    const auto port = start("bridge-hoard");
    ASSERT_TRUE(port.has_value());
    const std::string hoarder = "Cf-Connecting-Ip: 203.0.113.9\r\n";
    std::vector<WsTestClient> upgraded;
    int busy = 0;
    const auto first_upgrade = Clock::now();
    for (int i = 0; i < 32; ++i) {
        auto c = WsTestClient::connect(*port);
        ASSERT_TRUE(c.has_value()) << i;
        ASSERT_TRUE(c->send(test::upgrade_request(test::sample_key, hoarder))) << i;
        auto answer = c->read_head();
        ASSERT_TRUE(answer.has_value()) << i;
        if (answer->rfind("HTTP/1.1 101 ", 0) == 0) {
            upgraded.push_back(std::move(*c));
        } else {
            EXPECT_EQ(answer->rfind("HTTP/1.1 503 ", 0), 0u) << *answer;
            ++busy;
        }
    }
    EXPECT_EQ(upgraded.size(), 8u);
    EXPECT_EQ(busy, 24);

    // A friend from another address gets in and plays.
    auto friend_peer = player(*port, "Fay", 0xFA1, "Cf-Connecting-Ip: 198.51.100.7\r\n");
    ASSERT_TRUE(friend_peer.has_value());

    // The hoarder's peers never joined: each is closed 10 s after its upgrade.
    for (auto& c : upgraded) {
        c.set_read_timeout(15s);
        EXPECT_EQ(c.read_to_close(), (Bytes{0x88, 0x00}));
    }
    const auto after = Clock::now() - first_upgrade;
    EXPECT_GE(after, 9500ms);
    EXPECT_LT(after, 14s);
    // The friend who plays keeps its place.
    auto snapshot = next_packet<Snapshot>(*friend_peer);
    EXPECT_TRUE(snapshot.has_value());

    EXPECT_EQ(stop_program(), 0u);
}

}  // namespace
}  // namespace halvard

int main(int argc, char** argv) {
    return halvard::test::standin_or_tests(argc, argv);
}
