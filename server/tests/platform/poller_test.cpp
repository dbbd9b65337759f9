// The main loop's wait and its batch reads and sends, against real loopback sockets: what ends
// a wait (a datagram, a raise from another thread or through the stop flag, the deadline) and
// what a batch carries.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "platform/net.hpp"
#include "platform/poller.hpp"
#include "sync/stop_flag.hpp"

using namespace halvard;
using namespace std::chrono_literals;
using halvard::testing::at;
using halvard::testing::reachable;

namespace {

// A wait that a fault would leave hanging ends the test instead, with the waiter raised.
bool ready_within(std::future<net::Result<net::ReadySockets>>& f, std::chrono::milliseconds wait) {
    return f.wait_for(wait) == std::future_status::ready;
}

// Declared after the future of a wait, so that it is dropped first: a wait that a fault left
// hanging is raised and the future's end does not hang the test.
struct RaiseOnExit {
    const net::Waker& waker;
    ~RaiseOnExit() { waker.raise(); }
};

class Poller : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
            auto s = net::udp_bind(at(where));
            ASSERT_TRUE(s.ok()) << where;
            watched_.push_back(std::move(*s));
        }
        auto t = net::udp_bind(at("127.0.0.1:0"));
        ASSERT_TRUE(t.ok());
        sender_ = std::move(*t);
        auto p = net::Poller::open({&watched_[0], &watched_[1]});
        ASSERT_TRUE(p.ok()) << p.error().message;
        poller_.emplace(std::move(*p));
    }

    // Both sockets give an empty batch: what a wait says may be readable, a read tells for sure
    // (on Windows a wait says every socket).
    bool nothing_to_read() {
        net::DatagramBatch batch(4, 1201);
        for (const net::Socket& s : watched_) {
            if (!net::udp_recv_batch(s, batch).ok() || batch.size() != 0) {
                return false;
            }
        }
        return true;
    }

    // Waits without a time limit on another thread, so that the test can give up on it.
    std::future<net::Result<net::ReadySockets>> wait_forever() {
        return std::async(std::launch::async, [this] { return poller_->wait(std::nullopt); });
    }

    net::Init init_;
    std::vector<net::Socket> watched_;
    net::Socket sender_;
    std::optional<net::Poller> poller_;
};

}  // namespace

TEST_F(Poller, ADatagramEndsTheWaitAndIsReadInOneBatchWithItsSource) {
    auto waiting = wait_forever();
    RaiseOnExit guard{poller_->waker()};
    for (std::uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(
            net::udp_send(sender_, reachable(watched_[0]), std::vector<std::uint8_t>(10 + i, i))
                .ok());
    }
    ASSERT_TRUE(ready_within(waiting, 5000ms));
    auto ready = waiting.get();
    ASSERT_TRUE(ready.ok());
    // The IPv4 socket is among those to read (on Windows, every socket is).
    EXPECT_NE(*ready & 1u, 0u);

    net::DatagramBatch batch(8, 1201);
    // Loopback delivers at once, but the five may still be on their way when the read starts.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 50 && sizes.size() < 5; ++i) {
        ASSERT_TRUE(net::udp_recv_batch(watched_[0], batch).ok());
        for (std::size_t k = 0; k < batch.size(); ++k) {
            EXPECT_EQ(batch.from(k), *net::local_addr(sender_));
            EXPECT_EQ(batch.bytes(k)[0], sizes.size());
            sizes.push_back(batch.bytes(k).size());
        }
        if (sizes.size() < 5) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 11, 12, 13, 14}));
    // An empty socket gives an empty batch at once.
    ASSERT_TRUE(net::udp_recv_batch(watched_[1], batch).ok());
    EXPECT_EQ(batch.size(), 0u);
}

TEST_F(Poller, ARaiseFromAnotherThreadEndsTheWaitOnceAndIsCleared) {
    auto waiting = wait_forever();
    RaiseOnExit guard{poller_->waker()};
    std::thread([&] { poller_->waker().raise(); }).join();
    ASSERT_TRUE(ready_within(waiting, 5000ms));
    auto ready = waiting.get();
    ASSERT_TRUE(ready.ok());
    EXPECT_TRUE(nothing_to_read());
    // Raised twice before the next wait: one wait ends, and the one after it sleeps on until
    // the next raise.
    poller_->waker().raise();
    poller_->waker().raise();
    EXPECT_TRUE(poller_->wait(std::nullopt).ok());
    auto next = wait_forever();
    RaiseOnExit next_guard{poller_->waker()};
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    poller_->waker().raise();
    EXPECT_TRUE(ready_within(next, 5000ms));
}

TEST_F(Poller, TheStopFlagWakesTheWaitThroughItsHook) {
    StopFlag stop = make_stop_flag();
    const WakeHook hook{net::Waker::raise_at, &poller_->waker()};
    stop->set_wake(&hook);
    auto waiting = wait_forever();
    RaiseOnExit guard{poller_->waker()};
    std::thread([&] { stop->store(true); }).join();
    EXPECT_TRUE(ready_within(waiting, 5000ms));
    stop->set_wake(nullptr);
    EXPECT_TRUE(stop->load());
}

TEST_F(Poller, TheDeadlineEndsAWaitWithNothingToRead) {
    EXPECT_TRUE(poller_->wait(30ms).ok());
    EXPECT_TRUE(poller_->wait(0ns).ok());
    EXPECT_TRUE(nothing_to_read());
}

TEST_F(Poller, ABatchSendKeepsTheOrderAndLeavesOutOnlyWhatFails) {
    auto second = net::udp_bind(at("127.0.0.1:0"));
    ASSERT_TRUE(second.ok());
    const SockAddr first_to = reachable(watched_[0]);
    const SockAddr second_to = reachable(*second);
    // More than one system call takes, with a datagram the IPv4 socket cannot send in the
    // middle: an IPv6 destination.
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<net::Outgoing> out;
    const std::size_t count = net::max_batch + 10;
    payloads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        payloads.emplace_back(20, static_cast<std::uint8_t>(i));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const SockAddr to = i == 30 ? at("[::1]:9") : (i % 2 == 0 ? first_to : second_to);
        out.push_back(net::Outgoing{to, payloads[i]});
    }
    net::udp_send_batch(sender_, out);

    const auto received = [](const net::Socket& s, std::size_t want) {
        net::DatagramBatch batch(16, 1201);
        std::vector<std::uint8_t> firsts;
        for (int i = 0; i < 200 && firsts.size() < want; ++i) {
            if (!net::udp_recv_batch(s, batch).ok() || batch.size() == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            for (std::size_t k = 0; k < batch.size(); ++k) {
                firsts.push_back(batch.bytes(k)[0]);
            }
        }
        return firsts;
    };
    std::vector<std::uint8_t> even, odd;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 30) {
            continue;
        }
        (i % 2 == 0 ? even : odd).push_back(static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(received(watched_[0], even.size()), even);
    EXPECT_EQ(received(*second, odd.size()), odd);
}
