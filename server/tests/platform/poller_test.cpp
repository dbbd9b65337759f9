// The main loop's wait and its batch reads and sends, against real loopback sockets: what ends
// a wait (a datagram, a raise from another thread or through the stop flag, the deadline), the
// tokens a wait reports (also beside a socket that could not be registered, and room to write
// only while asked for), and what a batch carries.
#include <gtest/gtest.h>

#include <algorithm>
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

using Waited = net::Result<std::vector<net::Readiness>>;

// A wait that a fault would leave hanging ends the test instead, with the waiter raised.
bool ready_within(std::future<Waited>& f, std::chrono::milliseconds wait) {
    return f.wait_for(wait) == std::future_status::ready;
}

// A wait's findings, kept past the next wait.
Waited waited(net::Poller& poller, std::optional<std::chrono::nanoseconds> timeout) {
    auto got = poller.wait(timeout);
    if (!got) {
        return got.error();
    }
    return std::vector<net::Readiness>(got->begin(), got->end());
}

bool readable(const std::vector<net::Readiness>& ready, net::Token token) {
    return std::ranges::any_of(
        ready, [&](const net::Readiness& r) { return r.token == token && r.readable; });
}

bool writable(const std::vector<net::Readiness>& ready, net::Token token) {
    return std::ranges::any_of(
        ready, [&](const net::Readiness& r) { return r.token == token && r.writable; });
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
        auto p = net::Poller::open();
        ASSERT_TRUE(p.ok()) << p.error().message;
        poller_.emplace(std::move(*p));
        for (const net::Socket& s : watched_) {
            auto token = poller_->add(s);
            ASSERT_TRUE(token.ok()) << token.error().message;
            tokens_.push_back(*token);
        }
        // Windows records a socket's first room to write as soon as it is watched; that wait
        // ends here, not inside a test.
        (void)poller_->wait(0ns);
    }

    // Both sockets give an empty batch: what a wait says may be readable, a read tells for
    // sure.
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
    std::future<Waited> wait_forever() {
        return std::async(std::launch::async, [this] { return waited(*poller_, std::nullopt); });
    }

    net::Init init_;
    std::vector<net::Socket> watched_;
    std::vector<net::Token> tokens_;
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
    EXPECT_TRUE(readable(*ready, tokens_[0]));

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

// Waits (bounded) until the wait has reported `want` tokens as readable; the tokens seen.
std::vector<net::Token> readable_tokens(net::Poller& poller, std::size_t want) {
    std::vector<net::Token> seen;
    for (int i = 0; i < 50 && seen.size() < want; ++i) {
        auto ready = waited(poller, 100ms);
        if (!ready) {
            break;
        }
        for (const net::Readiness& r : *ready) {
            if (r.readable && std::ranges::find(seen, r.token) == seen.end()) {
                seen.push_back(r.token);
            }
        }
    }
    std::ranges::sort(seen);
    return seen;
}

TEST_F(Poller, ASocketThatCannotBeWatchedCostsOnlyItself) {
    // A handle that is no socket fails its registration between two that succeed.
    const net::Socket not_a_socket;
    EXPECT_FALSE(poller_->add(not_a_socket).ok());
    auto later = net::udp_bind(at("127.0.0.1:0"));
    ASSERT_TRUE(later.ok());
    auto later_token = poller_->add(*later);
    ASSERT_TRUE(later_token.ok());
    (void)poller_->wait(0ns);

    const std::vector<std::uint8_t> bytes(8, 1);
    ASSERT_TRUE(net::udp_send(sender_, reachable(*later), bytes).ok());
    ASSERT_TRUE(net::udp_send(sender_, reachable(watched_[0]), bytes).ok());
    // Each reports under its own token, and the IPv6 socket, with nothing, not at all.
    std::vector<net::Token> want{tokens_[0], *later_token};
    std::ranges::sort(want);
    EXPECT_EQ(readable_tokens(*poller_, 2), want);

    // One that is let go of is reported no more, and the others still are.
    poller_->remove(tokens_[0]);
    net::DatagramBatch batch(4, 1201);
    ASSERT_TRUE(net::udp_recv_batch(*later, batch).ok());
    ASSERT_TRUE(net::udp_send(sender_, reachable(*later), bytes).ok());
    // (The IPv4 socket's datagram is still unread.)
    EXPECT_EQ(readable_tokens(*poller_, 1), std::vector<net::Token>{*later_token});
}

TEST_F(Poller, RoomToWriteIsReportedOnlyWhileAskedForAndOnceItCameBack) {
    auto listener = net::tcp_listen(at("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok());
    auto client = net::tcp_connect(reachable(*listener), 2000ms);
    ASSERT_TRUE(client.ok());
    auto accepted = net::tcp_accept(*listener, 2000ms);
    ASSERT_TRUE(accepted.ok() && accepted->has_value());
    net::Socket server = std::move((*accepted)->conn);
    ASSERT_TRUE(net::set_blocking(server, false).ok());
    auto token = poller_->add(server);
    ASSERT_TRUE(token.ok());

    // Not asked for: a wait reports no room, though there is plenty.
    auto ready = waited(*poller_, 50ms);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(writable(*ready, *token));

    // Fill the connection until it takes no more, as a writer does before it asks.
    const std::vector<std::uint8_t> chunk(64 * 1024, 7);
    std::size_t filled = 0;
    for (int i = 0; i < 10000; ++i) {
        auto sent = net::tcp_send_some(server, chunk);
        ASSERT_TRUE(sent.ok());
        if (*sent == 0) {
            break;
        }
        filled += *sent;
    }
    poller_->want_writable(*token, true);
    ready = waited(*poller_, 50ms);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(writable(*ready, *token));

    // The client reads it all: room comes back, reported under the socket's token.
    std::vector<std::uint8_t> sink(64 * 1024);
    std::size_t drained = 0;
    bool room = false;
    for (int i = 0; i < 2000 && !room; ++i) {
        if (drained < filled) {
            auto got = net::tcp_recv(*client, sink);
            ASSERT_TRUE(got.ok() && *got > 0);
            drained += *got;
        }
        ready = waited(*poller_, 10ms);
        ASSERT_TRUE(ready.ok());
        room = writable(*ready, *token);
    }
    EXPECT_TRUE(room);
    poller_->want_writable(*token, false);
    ready = waited(*poller_, 20ms);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(writable(*ready, *token));
    poller_->remove(*token);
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
