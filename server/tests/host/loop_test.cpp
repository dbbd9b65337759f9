// The server thread: the receive path's size filter, the tick schedule, where replies go,
// and `run` with a real Server on loopback sockets, driven through its channels.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/main_loop.hpp"
#include "loopback_trainer.hpp"
#include "ws/ws.hpp"

using namespace halvard;
using namespace std::chrono_literals;
using halvard::testing::LoopbackTrainer;

namespace {

SockAddr at(const char* text) {
    return *SockAddr::parse(text);
}

net::Socket bound(const char* where) {
    auto s = net::udp_bind(at(where));
    EXPECT_TRUE(s.ok()) << where;
    return s ? std::move(*s) : net::Socket{};
}

std::uint16_t port_of(const net::Socket& s) {
    return net::local_addr(s)->port;
}

// Raises the flag when the test leaves, so that a failed assertion never leaves a thread
// running for the future's destructor to wait on.
struct RaiseOnExit {
    StopFlag flag;
    ~RaiseOnExit() { flag->store(true); }
};

// Waits for a thread's result without letting a fault hang the test.
template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds wait) {
    return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace

class ReceivePath : public ::testing::Test {
protected:
    net::Init init_;
};

TEST_F(ReceivePath, PassesSixTo1200BytesWithTheirSourceInOrder) {
    net::Socket rx = bound("127.0.0.1:0");
    net::Socket tx = bound("127.0.0.1:0");
    const SockAddr to{IpAddr::v4_loopback(), port_of(rx)};
    const SockAddr from{IpAddr::v4_loopback(), port_of(tx)};

    // The first byte tells the datagrams apart; the last one marks the end of the burst.
    const std::size_t sizes[] = {0, 1, 5, 6, 7, 1199, 1200, 1201, 1500, 6};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<std::uint8_t> d(sizes[i], static_cast<std::uint8_t>(i));
        ASSERT_TRUE(net::udp_send(tx, to, d).ok());
    }
    // Batches of three, so that a full batch says that more may wait.
    net::DatagramBatch batch(3, receive_buffer);
    std::vector<std::pair<std::size_t, std::uint8_t>> seen;
    const DatagramTaker take = [&](const SockAddr& source, std::span<const std::uint8_t> bytes) {
        EXPECT_EQ(source, from);
        seen.emplace_back(bytes.size(), bytes[0]);
    };
    std::vector<bool> full;
    for (int i = 0; i < 100 && (seen.empty() || seen.back().second != 9); ++i) {
        full.push_back(read_datagrams(rx, batch, take));
    }
    const std::vector<std::pair<std::size_t, std::uint8_t>> want = {
        {6, 3}, {7, 4}, {1199, 5}, {1200, 6}, {6, 9}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(full.front(), true);
    // Nothing is left, and a read of nothing does not wait.
    EXPECT_FALSE(read_datagrams(rx, batch, take));
    EXPECT_EQ(batch.size(), 0u);
}

TEST(TickSchedule, WaitsAtMostOneIntervalAndCountsEverySlotThatPassed) {
    const Instant t0 = Instant{} + 10h;
    TickSchedule s(t0);
    EXPECT_EQ(s.next_tick, t0 + 50ms);
    EXPECT_EQ(s.wait(t0), 50ms);
    EXPECT_EQ(s.wait(t0 + 20ms), 30ms);
    EXPECT_EQ(s.wait(t0 - 1s), 50ms);  // a clock that stepped back waits no longer
    EXPECT_EQ(s.wait(t0 + 70ms), 0ms);

    struct Step {
        std::chrono::milliseconds now;
        std::uint64_t due;
        std::chrono::milliseconds last;  // the latest slot due, when one is
        std::chrono::milliseconds next;
    };
    const Step steps[] = {
        {49ms, 0, 0ms, 50ms},     {50ms, 1, 50ms, 100ms}, {60ms, 0, 0ms, 100ms},
        {130ms, 1, 100ms, 150ms},  // a little late: the cadence holds
        {460ms, 7, 450ms, 500ms},  // a 310 ms stall: 150 to 450 passed, the grid holds
        {461ms, 0, 0ms, 500ms},   {499ms, 0, 0ms, 500ms}, {500ms, 1, 500ms, 550ms},
    };
    for (const auto& st : steps) {
        const DueTicks due = s.take(t0 + st.now);
        EXPECT_EQ(due.count, st.due) << st.now.count();
        if (st.due > 0) {
            EXPECT_EQ(due.last, t0 + st.last) << st.now.count();
        }
        EXPECT_EQ(s.next_tick, t0 + st.next) << st.now.count();
    }
}

TEST(TickSchedule, TheFirstTickFromAnInstantIsOneOfTheSchedule) {
    const Instant t0 = Instant{} + 10h;
    const TickSchedule s(t0);  // next tick at 50 ms
    const std::pair<std::chrono::nanoseconds, std::chrono::milliseconds> cases[] = {
        {0ms, 50ms}, {50ms, 50ms}, {51ms, 100ms}, {100ms, 100ms}, {60s + 1ns, 60050ms}};
    for (const auto& [from, want] : cases) {
        EXPECT_EQ(s.first_tick_from(t0 + from), t0 + want) << from.count();
    }
}

TEST(Routing, BridgePeersNeverGetUdpAndEachFamilyUsesItsSocket) {
    net::Init init;
    Sockets both, only4, only6;
    both.udp4 = bound("127.0.0.1:0");
    both.udp6 = bound("[::1]:0");
    only4.udp4 = bound("127.0.0.1:0");
    only6.udp6 = bound("[::1]:0");

    const SockAddr v4 = at("192.168.1.5:7000"), v6 = at("[2001:db8::5]:7000");
    const SockAddr bridge_peers[] = {at("127.0.2.1:1024"), at("127.0.2.255:65535"),
                                     at("127.0.2.0:1")};
    for (const auto* s : {&both, &only4, &only6}) {
        for (const auto& peer : bridge_peers) {
            EXPECT_EQ(udp_route(*s, peer), nullptr);
        }
    }

    EXPECT_EQ(udp_route(both, v4), &*both.udp4);
    EXPECT_EQ(udp_route(both, v6), &*both.udp6);
    EXPECT_EQ(udp_route(only4, v4), &*only4.udp4);
    EXPECT_EQ(udp_route(only4, v6), nullptr);
    EXPECT_EQ(udp_route(only6, v4), &*only6.udp6);
    EXPECT_EQ(udp_route(only6, v6), &*only6.udp6);
    EXPECT_EQ(udp_route(both, at("127.0.0.1:5")), &*both.udp4);
    EXPECT_EQ(udp_route(both, at("127.0.3.1:5")), &*both.udp4);

    EXPECT_TRUE(ws::is_peer_address(at("127.0.2.77:4000")));
    EXPECT_FALSE(ws::is_peer_address(at("127.0.1.77:4000")));
    EXPECT_FALSE(ws::is_peer_address(at("[::ffff:127.0.2.1]:4000")));
}

// `run` on its own thread, as the program starts it, with the test as the main thread and the
// console reader.
class RunningServer : public ::testing::Test {
protected:
    void start(std::uint16_t port) {
        Config c;
        c.port = port;
        c.tunnel = false;
        c.upnp = false;
        c.name = "Loop Test";
        auto console = make_channel<std::string>();
        auto events = make_channel<Event>();
        console_ = std::move(console.first);
        events_ = std::move(events.second);
        result_ = std::async(std::launch::async, run, c, std::move(console.second),
                             std::move(events.first), stop_, Receiver<ControlRequest>{});
    }

    // The next event within `wait` but for the lines only the log file gets; none when
    // nothing came or the channel disconnected.
    std::optional<Event> next_event(std::chrono::milliseconds wait = 5000ms) {
        while (true) {
            auto got = events_.recv_for(wait);
            if (got.status != RecvStatus::Item) {
                return std::nullopt;
            }
            if (!std::holds_alternative<Logged>(*got.item)) {
                return std::move(*got.item);
            }
        }
    }

    // The first event once started: Ready, or none when something else or nothing came.
    std::optional<Ready> next_ready() {
        auto first = next_event();
        if (!first || !std::holds_alternative<Ready>(*first)) {
            return std::nullopt;
        }
        return std::get<Ready>(*first);
    }

    // Starts on a port the system picks; the port once Ready came, none when it did not.
    std::optional<std::uint16_t> start_on_a_free_port() {
        start(0);
        const auto ready = next_ready();
        if (!ready) {
            return std::nullopt;
        }
        return ready->port;
    }

    // Prints up to (not including) `Stopped`; false when `Stopped` never came.
    bool prints_until_stopped(std::vector<std::string>& prints) {
        for (int i = 0; i < 1000; ++i) {
            auto e = next_event();
            if (!e) {
                return false;
            }
            if (std::holds_alternative<Stopped>(*e)) {
                return true;
            }
            if (auto* p = std::get_if<Print>(&*e)) {
                prints.push_back(p->text);
            }
        }
        return false;
    }

    std::optional<net::Status> finished(std::chrono::milliseconds wait = 5000ms) {
        if (!ready_within(result_, wait)) {
            return std::nullopt;
        }
        return result_.get();
    }

    // Once told to stop: `Stopped` comes and `run` ends without an error.
    void expect_stopped_cleanly() {
        std::vector<std::string> prints;
        EXPECT_TRUE(prints_until_stopped(prints));
        auto result = finished();
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->ok());
    }

    void TearDown() override {
        stop_->store(true);
        if (result_.valid()) {
            result_.wait_for(5s);
        }
    }

    net::Init init_;
    StopFlag stop_ = make_stop_flag();
    Sender<std::string> console_;
    Receiver<Event> events_;
    std::future<net::Status> result_;
};

TEST_F(RunningServer, AnswersBothFamiliesOnTheChosenPortAndSaysGoodbyeOnStop) {
    start(0);
    auto first = next_event();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<Ready>(*first));
    const Ready ready = std::get<Ready>(*first);
    ASSERT_NE(ready.port, 0);
    ASSERT_TRUE(ready.ipv4);

    LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), ready.port});
    auto welcome = ann.join("Ann", 0x1111);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->token, 0x1111u);
    EXPECT_EQ(welcome->server_name, "Loop Test");
    EXPECT_EQ(welcome->players, 1);
    auto joined = next_event();
    ASSERT_TRUE(joined && std::holds_alternative<Print>(*joined));
    EXPECT_EQ(std::get<Print>(*joined).text,
              "Ann joined from " + ann.address().to_string() + ". 1 playing.");

    std::optional<LoopbackTrainer> bob;
    if (ready.ipv6) {
        bob.emplace(SockAddr{IpAddr::v6_loopback(), ready.port});
        auto w = bob->join("Bob", 0x2222);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->players, 2);
        auto e = next_event();
        ASSERT_TRUE(e && std::holds_alternative<Print>(*e));
        EXPECT_EQ(std::get<Print>(*e).text,
                  "Bob joined from " + bob->address().to_string() + ". 2 playing.");
    }

    // A burst: the lines after "stop" still run before the server shuts down.
    ASSERT_TRUE(console_.send("stop"));
    ASSERT_TRUE(console_.send("status"));
    std::vector<std::string> prints;
    ASSERT_TRUE(prints_until_stopped(prints));
    ASSERT_GE(prints.size(), 2u);
    EXPECT_EQ(prints[0], "Server stopped.");
    EXPECT_EQ(prints[1].rfind("Loop Test: 0/8 players, 0 cars, up 0 min, port " +
                                  std::to_string(ready.port) + ", co-op v2",
                              0),
              0u)
        << prints[1];

    auto bye = ann.wait_for<Bye>(3000ms);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->reason, ByeReason::Stopping);
    if (bob) {
        auto b = bob->wait_for<Bye>(3000ms);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->reason, ByeReason::Stopping);
    }

    auto result = finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
    // Stopped was the last event, and every sender has gone with the server thread.
    EXPECT_EQ(events_.try_recv().status, RecvStatus::Disconnected);
}

TEST_F(RunningServer, StatusShowsTheRouterSetupOffAndTheStopFlagStopsLikeTheCommand) {
    const auto port = start_on_a_free_port();
    ASSERT_TRUE(port.has_value());
    LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), *port});
    ASSERT_TRUE(ann.join("Ann", 7).has_value());

    ASSERT_TRUE(console_.send("status"));
    std::optional<std::string> internet;
    for (int i = 0; i < 20 && !internet; ++i) {
        auto e = next_event();
        ASSERT_TRUE(e.has_value());
        if (auto* p = std::get_if<Print>(&*e); p && p->text.rfind("Internet: ", 0) == 0) {
            internet = p->text;
        }
    }
    ASSERT_TRUE(internet.has_value());
    EXPECT_EQ(*internet,
              "Internet: Automatic router setup is off (upnp = false in "
              "halvard-server.ini): forward UDP port " +
                  std::to_string(*port) +
                  " on your router to this PC for friends outside your home network.");

    // What Ctrl+C and SIGTERM do: only the flag, and still every player hears goodbye.
    stop_->store(true);
    std::vector<std::string> prints;
    EXPECT_TRUE(prints_until_stopped(prints));
    auto bye = ann.wait_for<Bye>(3000ms);
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(bye->reason, ByeReason::Stopping);
    auto result = finished();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
}

TEST_F(RunningServer, RunsOnIpv4AloneWhenTheIpv6PortIsTaken) {
    net::Socket taken6 = bound("[::]:0");
    const auto port = port_of(taken6);
    start(port);
    const auto ready = next_ready();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, (Ready{port, true, false}));
    LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), port});
    EXPECT_TRUE(ann.join("Ann", 9).has_value());
    ASSERT_TRUE(console_.send("stop"));
    expect_stopped_cleanly();
}

TEST_F(RunningServer, FailsWithTheIpv4ErrorAndNoReadyWhenBothPortsAreTaken) {
    net::Socket taken6 = bound("[::]:0");
    const auto port = port_of(taken6);
    auto taken4 = net::udp_bind(SockAddr{IpAddr::v4_any(), port});
    ASSERT_TRUE(taken4.ok());
    // The error the IPv4 bind gives, to compare with.
    auto again = net::udp_bind(SockAddr{IpAddr::v4_any(), port});
    ASSERT_FALSE(again.ok());

    start(port);
    auto result = finished();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().code, again.error().code);
    EXPECT_EQ(result->error().message, again.error().message);
    EXPECT_EQ(events_.try_recv().status, RecvStatus::Disconnected);
}

TEST_F(RunningServer, KeepsRunningWithoutAConsole) {
    const auto port = start_on_a_free_port();
    ASSERT_TRUE(port.has_value());
    console_.reset();  // what the reader does at the end of standard input
    LoopbackTrainer ann(SockAddr{IpAddr::v4_loopback(), *port});
    EXPECT_TRUE(ann.join("Ann", 5).has_value());
    stop_->store(true);
    expect_stopped_cleanly();
}

TEST_F(RunningServer, AnIdleServerWakesForConsoleLinesAndForTheStopFlag) {
    const auto port = start_on_a_free_port();
    ASSERT_TRUE(port.has_value());
    // Nobody joins: after its first tick the loop sleeps until something arrives.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(console_.send("status"));
    auto status = next_event();
    ASSERT_TRUE(status && std::holds_alternative<Print>(*status));
    EXPECT_EQ(std::get<Print>(*status).text.rfind("Loop Test: 0/8 players", 0), 0u)
        << std::get<Print>(*status).text;
    std::this_thread::sleep_for(300ms);
    stop_->store(true);
    expect_stopped_cleanly();
}
