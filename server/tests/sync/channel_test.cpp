// The channel without a capacity, as the main loop's inputs use it: order, the disconnect
// rules, and a receiver that waits on one thread while another sends or lets go. The bounded
// channel of the bridge's writers is checked beside the bridge (WsQueue).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sync/channel.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;

TEST(Channel, WithoutCapacityTakesEverythingInOrderAndDisconnectsOnceDrained) {
    auto [tx, rx] = make_channel<int>();
    constexpr int many = 1000;
    for (int i = 0; i < many; ++i) {
        ASSERT_EQ(tx.try_send(i), TrySend::Sent) << i;
    }
    auto copy = tx;
    EXPECT_TRUE(copy.send(many));
    tx.reset();
    // One sender is left: what is queued comes out, then the channel is only empty.
    for (int i = 0; i <= many; ++i) {
        auto got = rx.try_recv();
        ASSERT_EQ(got.status, RecvStatus::Item) << i;
        EXPECT_EQ(got.item, i);
    }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::Empty);

    EXPECT_TRUE(copy.send(7));
    copy.reset();
    EXPECT_EQ(rx.recv().item, 7);  // queued before the last sender went
    EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Disconnected);
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneAndFromAnEmptySender) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("queued"));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("late"));
    EXPECT_EQ(tx.try_send("late"), TrySend::Closed);

    Sender<std::string> empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.send("nowhere"));
    EXPECT_EQ(empty.try_send("nowhere"), TrySend::Closed);
    EXPECT_FALSE(empty.same_channel(empty));
}

TEST(Channel, AWaitingReceiverWakesForAnItemAndForTheLastSenderGoing) {
    auto [tx, rx] = make_channel<int>();
    auto first = std::async(std::launch::async, [&rx] { return rx.recv_for(10s); });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.send(42));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get().item, 42);

    auto second = std::async(std::launch::async, [&rx] { return rx.recv(); });
    std::this_thread::sleep_for(20ms);
    tx.reset();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get().status, RecvStatus::Disconnected);
}

}  // namespace
}  // namespace halvard
