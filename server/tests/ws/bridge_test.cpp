// A WsHub on loopback, driven by a raw client of ours (exact bytes in and out) and by a real
// WebSocket client (Debian's python3-websockets). A driver thread plays the main loop: it
// waits on the poller and calls the hub's step, the same calls the loop makes, and collects
// what the peers deliver; the test answers through WsHub::send on that thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pipe_lines.hpp"
#include "platform/os.hpp"
#include "platform/poller.hpp"
#include "platform/process.hpp"
#include "sync/channel.hpp"
#include "ws/ws.hpp"
#include "ws_test_client.hpp"

namespace halvard {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;
using test::client_frame;
using test::WsTestClient;

Bytes datagram(std::size_t n, std::uint8_t seed = 1) {
    Bytes b{'M', 'Y', 'C', 'P', 2, 1};
    for (std::size_t i = b.size(); i < n; ++i) {
        b.push_back(static_cast<std::uint8_t>(seed + i));
    }
    b.resize(n);
    return b;
}

// The main loop's part towards a hub, on a thread of its own: it owns the poller and the hub,
// waits until the hub's deadline and hands what the wait found to the hub's step, as the loop
// does; what the peers deliver goes on a channel. The test reaches the hub through jobs that
// this thread runs between its waits, so that the hub is only ever used on one thread.
class HubDriver {
public:
    HubDriver(Sender<Datagram> delivered, ws::Options options) : delivered_(std::move(delivered)) {
        auto poller = net::Poller::open();
        EXPECT_TRUE(poller.ok());
        poller_.emplace(std::move(*poller));
        auto hub = WsHub::start(*poller_, options);
        EXPECT_TRUE(hub.ok()) << hub.error().message;
        hub_.emplace(std::move(*hub));
        port_ = hub_->port();
        thread_ = std::thread([this] { drive(); });
    }
    HubDriver(const HubDriver&) = delete;
    HubDriver& operator=(const HubDriver&) = delete;
    ~HubDriver() {
        done_.store(true);
        poller_->waker().raise();
        thread_.join();
        hub_.reset();
    }

    std::uint16_t port() const { return port_; }

    // Runs `job` on the driver's thread between two of its waits and gives back its result.
    template <class Job>
    auto on_hub(Job job) {
        using Result = std::invoke_result_t<Job, WsHub&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(
            [this, job = std::move(job)]() mutable { return job(*hub_); });
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        poller_->waker().raise();
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }

    // Whether a joined player holds `address`, as the server would answer the hub.
    void set_joined(const SockAddr& address, bool joined) {
        on_hub([&, address](WsHub&) {
            if (joined) {
                joined_.insert(address);
            } else {
                joined_.erase(address);
            }
            return 0;
        });
    }

private:
    void drive() {
        const ws::MessageTaker take = [this](const SockAddr& from, auto bytes) {
            (void)delivered_.send({from, Bytes(bytes.begin(), bytes.end())});
        };
        const ws::PlayerQuery carries = [this](const SockAddr& address) {
            return joined_.contains(address);
        };
        const ws::LoopHooks hooks{take, carries};
        while (!done_.load()) {
            const auto ready = poller_->wait(wait_time());
            hub_->service(ready ? *ready : std::span<const net::Readiness>{},
                          std::chrono::steady_clock::now(), hooks);
            run_jobs();
        }
    }

    std::optional<std::chrono::nanoseconds> wait_time() const {
        const auto deadline = hub_->next_deadline();
        if (!deadline) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        return *deadline > now ? *deadline - now : std::chrono::nanoseconds{0};
    }

    void run_jobs() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) {
            job();
        }
    }

    net::Init net_;
    Sender<Datagram> delivered_;
    std::optional<net::Poller> poller_;
    std::optional<WsHub> hub_;
    std::uint16_t port_ = 0;
    std::unordered_set<SockAddr, SockAddrHash> joined_;  // the driver's thread only
    std::mutex mutex_;
    std::vector<std::function<void()>> jobs_;
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: it starts once the rest is there
};

class Bridge : public ::testing::Test {
protected:
    void start(ws::Options options = {}) {
        driver_.reset();
        auto [tx, rx] = make_channel<Datagram>();
        datagrams_ = std::move(rx);
        driver_.emplace(std::move(tx), options);
    }
    void SetUp() override { start(); }

    void shutdown_hub() {
        driver_->on_hub([](WsHub& hub) {
            hub.shutdown();
            return 0;
        });
    }
    bool send(const SockAddr& to, const Bytes& bytes) {
        return driver_->on_hub([&](WsHub& hub) { return hub.send(to, bytes); });
    }
    std::size_t peer_count() {
        return driver_->on_hub([](WsHub& hub) { return hub.peer_count(); });
    }

    WsTestClient connect() {
        auto c = WsTestClient::connect(driver_->port());
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    WsTestClient peer(std::string_view extra_headers = "") {
        auto c = connect();
        EXPECT_TRUE(c.upgrade(extra_headers));
        return c;
    }
    // A peer and its address, learnt from a first message.
    std::pair<WsTestClient, SockAddr> known_peer(std::string_view extra_headers = "") {
        auto c = peer(extra_headers);
        EXPECT_TRUE(c.send(client_frame(0x82, datagram(6))));
        auto got = next_datagram();
        EXPECT_TRUE(got.has_value());
        return {std::move(c), got ? got->first : SockAddr{}};
    }

    // The next datagram from the bridge, waiting at most a few seconds.
    std::optional<Datagram> next_datagram(std::chrono::milliseconds wait = 3s) {
        auto r = datagrams_.recv_for(wait);
        if (r.status != RecvStatus::Item) {
            return std::nullopt;
        }
        return std::move(*r.item);
    }

    // Waits, bounded, until the hub holds `n` peers.
    bool peers_become(std::size_t n, std::chrono::milliseconds within = 3s) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (peer_count() == n) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Receiver<Datagram> datagrams_;
    std::optional<HubDriver> driver_;
};

TEST_F(Bridge, PlainRequestsGetTheTextPageAndAClose) {
    const std::string body = "Halvard co-op server. Join from the in-game Online menu.\n";
    const std::string page =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n",
        "get / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + std::string(129, 'k') +
            "\r\n\r\n"};
    for (const auto& request : requests) {
        auto c = connect();
        ASSERT_TRUE(c.send(request));
        EXPECT_EQ(c.read_to_close(), bytes_of(page)) << request;
    }
    EXPECT_EQ(peer_count(), 0u);
}

TEST_F(Bridge, OverlongHeadIsDroppedWithoutAnswer) {
    auto c = connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX-Filler: " + std::string(8200, 'x')));
    EXPECT_EQ(c.read_to_close(), Bytes{});
}

TEST_F(Bridge, MessagesBecomeDatagramsAndDatagramsComeBack) {
    auto c = connect();
    ASSERT_TRUE(c.send(test::upgrade_request("dGhlIHNhbXBsZSBub25jZQ==")));
    EXPECT_EQ(c.read_head(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");

    const Bytes hello = datagram(40);
    ASSERT_TRUE(c.send(client_frame(0x82, hello)));
    auto got = next_datagram();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(ws::is_peer_address(got->first)) << got->first.to_string();
    EXPECT_GE(got->first.port, 1024);
    EXPECT_EQ(got->second, hello);

    const Bytes welcome = datagram(300, 9);
    EXPECT_TRUE(send(got->first, welcome));
    auto f = c.read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x82);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, welcome);

    SockAddr stranger = got->first;
    stranger.port = static_cast<std::uint16_t>(stranger.port + 1);
    EXPECT_FALSE(send(stranger, welcome));
    EXPECT_FALSE(send(SockAddr{IpAddr::v4_loopback(), got->first.port, 0}, welcome));
}

TEST_F(Bridge, MessagesInSmallPiecesAndFragments) {
    auto c = peer();
    // A message in three fragments of 1200 bytes in all, written a few bytes at a time so that
    // the frames arrive in pieces.
    const Bytes whole = datagram(1200, 3);
    Bytes wire = client_frame(0x02, std::span(whole).subspan(0, 500));
    for (const auto& more : {client_frame(0x00, std::span(whole).subspan(500, 500)),
                             client_frame(0x80, std::span(whole).subspan(1000))}) {
        wire.insert(wire.end(), more.begin(), more.end());
    }
    for (std::size_t at = 0; at < wire.size(); at += 7) {
        ASSERT_TRUE(
            c.send(std::span(wire).subspan(at, std::min<std::size_t>(7, wire.size() - at))));
    }
    auto got = next_datagram();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, whole);

    // Five bytes are no datagram; the connection stays and the next one arrives.
    ASSERT_TRUE(c.send(client_frame(0x82, datagram(5))));
    ASSERT_TRUE(c.send(client_frame(0x82, datagram(6))));
    got = next_datagram();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, datagram(6));
    EXPECT_FALSE(next_datagram(100ms).has_value());
}

TEST_F(Bridge, PingGetsPongWithItsPayload) {
    auto c = peer();
    ASSERT_TRUE(c.send(client_frame(0x89, bytes_of("ping-42"))));
    auto f = c.read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x8A);
    EXPECT_EQ(f->payload, bytes_of("ping-42"));
}

TEST_F(Bridge, ClientCloseIsAnsweredAndThePeerLeaves) {
    auto c = peer();
    ASSERT_TRUE(peers_become(1));
    ASSERT_TRUE(c.send(client_frame(0x88, {})));
    EXPECT_EQ(c.read_to_close(), (Bytes{0x88, 0x00}));
    EXPECT_TRUE(peers_become(0));
}

TEST_F(Bridge, FramingViolationsEndTheConnection) {
    const Bytes six = datagram(6);
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"unmasked frame", client_frame(0x82, six, false)},
        {"text frame", client_frame(0x81, bytes_of("hello!"))},
        {"64-bit length", Bytes{0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0x10, 0}},
        {"binary frame of 1201", client_frame(0x82, datagram(1201))},
        {"control frame of 126", client_frame(0x89, datagram(126))},
        {"continuation first", client_frame(0x80, six)},
        {"new message inside a fragmented one",
         [&] {
             Bytes b = client_frame(0x02, six);
             const Bytes more = client_frame(0x82, six);
             b.insert(b.end(), more.begin(), more.end());
             return b;
         }()},
        {"fragments over 1200",
         [&] {
             Bytes b = client_frame(0x02, datagram(1000));
             const Bytes more = client_frame(0x80, datagram(201));
             b.insert(b.end(), more.begin(), more.end());
             return b;
         }()},
        {"reserved opcode", client_frame(0x83, six)},
    };
    for (const auto& c : cases) {
        auto p = peer();
        ASSERT_TRUE(peers_become(1)) << c.what;
        ASSERT_TRUE(p.send(c.bytes)) << c.what;
        // The writer says goodbye with a bare close frame; nothing reaches the main loop.
        EXPECT_EQ(p.read_to_close(), (Bytes{0x88, 0x00})) << c.what;
        EXPECT_TRUE(peers_become(0)) << c.what;
        EXPECT_FALSE(next_datagram(0ms).has_value()) << c.what;
    }
}

TEST_F(Bridge, AHeaderByteThenSilenceEndsTheConnection) {
    auto c = peer();
    ASSERT_TRUE(c.send(Bytes{0x82}));
    // A frame may pause for less than the handshake's 5 s; this one never goes on.
    c.set_read_timeout(8s);
    EXPECT_EQ(c.read_to_close(), (Bytes{0x88, 0x00}));
}

TEST_F(Bridge, ConcurrentPeersHaveTheirOwnAddresses) {
    auto a = peer();
    auto b = peer();
    ASSERT_TRUE(a.send(client_frame(0x82, datagram(8, 1))));
    ASSERT_TRUE(b.send(client_frame(0x82, datagram(8, 2))));
    auto first = next_datagram();
    auto second = next_datagram();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->first, second->first);
    for (const auto& d : {*first, *second}) {
        // Early peers share 127.0.2.1, so the join budget and IP bans see them as one.
        EXPECT_EQ(d.first.ip, IpAddr::v4_of(127, 0, 2, 1));
        EXPECT_GE(d.first.port, 1024);
    }
    // Each answer reaches only its own peer.
    const auto& to_b = first->second == datagram(8, 2) ? first->first : second->first;
    ASSERT_TRUE(send(to_b, datagram(8, 7)));
    auto f = b.read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload, datagram(8, 7));
    a.set_read_timeout(100ms);
    EXPECT_FALSE(a.read_frame().has_value());
}

TEST_F(Bridge, ThirtyThirdPeerIsTurnedAway) {
    std::vector<WsTestClient> peers;
    for (int i = 0; i < 32; ++i) {
        peers.push_back(peer());
    }
    ASSERT_TRUE(peers_become(32));
    auto extra = connect();
    ASSERT_TRUE(extra.send(test::upgrade_request()));
    EXPECT_EQ(extra.read_to_close(),
              bytes_of("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n"));
    // One leaves; there is room again.
    peers.front().close();
    ASSERT_TRUE(peers_become(31));
    auto again = connect();
    EXPECT_TRUE(again.upgrade());
}

TEST_F(Bridge, SendNeverFailsAPeerThatStopsReading) {
    auto [c, address] = known_peer();
    // Far more than the socket buffers and the backlog hold: the overflow is dropped, and
    // every call still reports the address as a peer's.
    const Bytes big = datagram(1200);
    const int accepted = driver_->on_hub([&, to = address](WsHub& hub) {
        int count = 0;
        for (int i = 0; i < 20000; ++i) {
            count += hub.send(to, big) ? 1 : 0;
        }
        return count;
    });
    EXPECT_EQ(accepted, 20000);
}

// A datagram numbered in bytes 6 and 7.
Bytes numbered(int n) {
    Bytes d = datagram(1200, static_cast<std::uint8_t>(n));
    d[6] = static_cast<std::uint8_t>(n >> 8);
    d[7] = static_cast<std::uint8_t>(n);
    return d;
}

// A frame of a flood: a whole binary frame, one of ours, numbered after the one before.
void next_of_flood(const test::ServerFrame& f, int& last) {
    ASSERT_EQ(f.first, 0x82);
    ASSERT_EQ(f.payload.size(), 1200u);
    const int n = f.payload[6] << 8 | f.payload[7];
    ASSERT_GT(n, last);
    ASSERT_EQ(f.payload, numbered(n));
    last = n;
}

// Sends `count` numbered datagrams to the peer in one go, as a busy tick would.
void flood(HubDriver& driver, const SockAddr& to, int count) {
    driver.on_hub([&](WsHub& hub) {
        for (int n = 0; n < count; ++n) {
            EXPECT_TRUE(hub.send(to, numbered(n)));
        }
        return 0;
    });
}

TEST_F(Bridge, FramesStayWholeAndInOrderWhenThePeerFallsBehind) {
    auto [c, address] = known_peer();
    // Far more than the connection holds while the peer reads nothing: the first frames go
    // out at once, one is cut where the connection filled up and its rest waits in the
    // backlog with those after it, and the overflow is dropped.
    constexpr int sent = 20000;
    flood(*driver_, address, sent);
    // Every frame that arrives is whole and one of ours, and they come in the order sent.
    c.set_read_timeout(1s);
    int received = 0;
    int last = -1;
    for (int i = 0; i < sent; ++i) {
        auto f = c.read_frame();
        if (!f) {
            break;
        }
        ASSERT_NO_FATAL_FAILURE(next_of_flood(*f, last)) << "frame " << i;
        ++received;
    }
    // At least the backlog's worth went out after the connection was full.
    EXPECT_GT(received, static_cast<int>(ws::max_backlog / ws::frame_size(1200)));
    EXPECT_LT(received, sent);
}

TEST_F(Bridge, APingFallsOnlyBetweenFramesWhileTheyGoOutInPieces) {
    start(ws::Options{.ping_interval = 50ms});
    auto [c, address] = known_peer();
    flood(*driver_, address, 20000);
    // The peer reads in bursts with pauses of several ping intervals: each pause leaves a
    // frame half sent while a ping falls due. Every frame stays whole; pings come between.
    c.set_read_timeout(1s);
    int frames = 0;
    int pings = 0;
    int last = -1;
    for (int i = 0; i < 40000; ++i) {
        if (i % 500 == 499) {
            std::this_thread::sleep_for(200ms);
        }
        auto f = c.read_frame();
        if (!f) {
            break;
        }
        if (f->first == 0x89) {
            ASSERT_EQ(f->payload, bytes_of("hlv")) << "frame " << i;
            ++pings;
            // Once the flood is through, nothing but pings comes.
            if (frames > 0 && pings > 3) {
                break;
            }
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(next_of_flood(*f, last)) << "frame " << i;
        ++frames;
    }
    EXPECT_GT(frames, static_cast<int>(ws::max_backlog / ws::frame_size(1200)));
    EXPECT_GT(pings, 0);
}

TEST_F(Bridge, APeerWhoseBacklogStopsMovingIsEndedAfterFiveSeconds) {
    auto [c, address] = known_peer();
    const auto flooded = std::chrono::steady_clock::now();
    flood(*driver_, address, 20000);
    // The peer reads nothing: its backlog does not move, and after the limit it is gone.
    ASSERT_TRUE(peers_become(0, 12s));
    const auto after = std::chrono::steady_clock::now() - flooded;
    EXPECT_GE(after, 4500ms);
    EXPECT_FALSE(send(address, datagram(6)));
}

TEST_F(Bridge, ShutdownClosesPeersAndStopsAccepting) {
    auto c = peer();
    ASSERT_TRUE(peers_become(1));
    const auto port = driver_->port();
    shutdown_hub();
    EXPECT_EQ(c.read_to_close(), (Bytes{0x88, 0x00}));
    EXPECT_EQ(peer_count(), 0u);
    shutdown_hub();  // again: nothing more happens

    auto late = WsTestClient::connect(port);
    if (late) {
        // Some systems still complete the connection in the listen queue; nobody answers.
        late->set_read_timeout(300ms);
        late->send(test::upgrade_request());
        EXPECT_FALSE(late->read_head().has_value());
    }
}

TEST_F(Bridge, ShutdownClosesEveryConnectionAtOnceWhateverItsClientDoes) {
    auto [healthy, address] = known_peer();
    auto [stuck, stuck_address] = known_peer();
    flood(*driver_, stuck_address, 20000);  // it reads none of it
    auto silent = connect();
    auto trickling = connect();
    ASSERT_TRUE(trickling.send("GET / HT"));
    // The farewell, sent just before the stop, comes before the close frame.
    const Bytes farewell = datagram(9, 4);
    const auto stopping = std::chrono::steady_clock::now();
    driver_->on_hub([&, to = address](WsHub& hub) {
        EXPECT_TRUE(hub.send(to, farewell));
        hub.shutdown();
        return 0;
    });
    Bytes want{0x82, 9};
    want.insert(want.end(), farewell.begin(), farewell.end());
    want.insert(want.end(), {0x88, 0x00});
    EXPECT_EQ(healthy.read_to_close(), want);
    EXPECT_EQ(silent.read_to_close(), Bytes{});
    EXPECT_EQ(trickling.read_to_close(), Bytes{});
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    EXPECT_EQ(peer_count(), 0u);
}

TEST_F(Bridge, QuietPeerIsPinged) {
    start(ws::Options{.ping_interval = 150ms});
    auto c = peer();
    auto f = c.read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x89);
    EXPECT_EQ(f->payload, bytes_of("hlv"));
}

// ---- places that nobody may hoard ----

std::string friend_header(const char* address) {
    return std::string("Cf-Connecting-Ip: ") + address + "\r\n";
}

TEST_F(Bridge, OneFriendAddressHoldsEightPeersAndOthersStillGetIn) {
    const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::vector<WsTestClient> hoard;
    for (std::size_t i = 0; i < ws::max_peers_per_friend; ++i) {
        hoard.push_back(peer(friend_header("203.0.113.9")));
    }
    auto ninth = connect();
    ASSERT_TRUE(ninth.send(test::upgrade_request(test::sample_key, friend_header("203.0.113.9"))));
    EXPECT_EQ(ninth.read_to_close(), bytes_of(busy));
    // Another friend, and a peer from this PC, still get in.
    auto other = peer(friend_header("198.51.100.7"));
    auto local = peer();
    EXPECT_TRUE(peers_become(ws::max_peers_per_friend + 2));
}

TEST_F(Bridge, AFriendsPeerWithoutAJoinedPlayerIsClosedAfterTheLimit) {
    start(ws::Options{.unclaimed_limit = 600ms});
    auto [idle, idle_address] = known_peer(friend_header("203.0.113.9"));
    auto [playing, playing_address] = known_peer(friend_header("198.51.100.7"));
    auto [local, local_address] = known_peer();
    driver_->set_joined(playing_address, true);
    const auto upgraded = std::chrono::steady_clock::now();
    // The one without a player goes with its close frame after the limit.
    idle.set_read_timeout(5s);
    EXPECT_EQ(idle.read_to_close(), (Bytes{0x88, 0x00}));
    EXPECT_GE(std::chrono::steady_clock::now() - upgraded, 500ms);
    // The one whose player plays stays, and so does the peer from this PC, which has no limit.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(peers_become(2));
    // Once its player has left, the friend's peer goes the same way.
    driver_->set_joined(playing_address, false);
    const auto left = std::chrono::steady_clock::now();
    playing.set_read_timeout(5s);
    EXPECT_EQ(playing.read_to_close(), (Bytes{0x88, 0x00}));
    EXPECT_GE(std::chrono::steady_clock::now() - left, 500ms);
    EXPECT_TRUE(peers_become(1));
}

TEST_F(Bridge, WithEveryHandshakePlaceTakenTheOldestMakesRoom) {
    std::vector<WsTestClient> silent;
    for (std::size_t i = 0; i < ws::max_handshakes; ++i) {
        silent.push_back(connect());
    }
    ASSERT_TRUE(driver_->on_hub([](WsHub& hub) { return hub.handshake_count(); }) > 0);
    // A newcomer gets through at once, and the oldest silent one was closed unanswered.
    auto newcomer = connect();
    EXPECT_TRUE(newcomer.upgrade());
    EXPECT_EQ(silent.front().read_to_close(), Bytes{});
    silent[1].set_read_timeout(100ms);
    EXPECT_EQ(silent[1].read_to_close(), std::nullopt);
}

TEST_F(Bridge, AHeadThatTricklesIsClosedFiveSecondsAfterItsAccept) {
    auto c = connect();
    const auto connected = std::chrono::steady_clock::now();
    const std::string head = test::upgrade_request();
    c.set_read_timeout(10ms);
    std::optional<Bytes> ended;
    // One byte every 200 ms: each byte would restart a time-out per read.
    for (std::size_t i = 0; i < head.size() && !ended; ++i) {
        if (!c.send(head.substr(i, 1))) {
            break;
        }
        std::this_thread::sleep_for(200ms);
        if (std::chrono::steady_clock::now() - connected > 4500ms) {
            c.set_read_timeout(2s);
            ended = c.read_to_close();
        }
    }
    const auto after = std::chrono::steady_clock::now() - connected;
    EXPECT_EQ(ended, Bytes{});
    EXPECT_GE(after, 4500ms);
    EXPECT_LT(after, 7s);
}

TEST_F(Bridge, TheHeadAndTheFirstFramesInOneWriteAreReadAtOnce) {
    auto c = connect();
    Bytes both = bytes_of(test::upgrade_request());
    const Bytes hello = datagram(40);
    const Bytes frame = client_frame(0x82, hello);
    both.insert(both.end(), frame.begin(), frame.end());
    ASSERT_TRUE(c.send(both));
    ASSERT_TRUE(c.read_head().has_value());
    auto got = next_datagram();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, hello);
}

// ---- a real client ----

TEST_F(Bridge, RealWebSocketClientRoundTrip) {
    const auto python = test::python_with_websockets();
    if (!python) {
        GTEST_SKIP() << "needs python3 with the websockets module (python3-websockets)";
    }
    const Bytes hello = datagram(48, 5);
    auto child = test::start_python_client(*python, driver_->port(), hello);
    ASSERT_TRUE(child.ok()) << child.error().message;
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());

    auto got = next_datagram(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, hello);
    const Bytes reply = datagram(700, 11);
    ASSERT_TRUE(send(got->first, reply));

    const std::string printed = test::first_line_from(*out);
    EXPECT_EQ(printed, "bytes " + test::hex_of(reply) + "\n");
    auto ended = child->wait_for(10s);
    ASSERT_TRUE(ended.ok() && ended->has_value());
    EXPECT_TRUE((*ended)->success());
}

}  // namespace
}  // namespace halvard
