// A WsHub on loopback, driven by a raw client of ours (exact bytes in and out) and by a real
// WebSocket client (Debian's python3-websockets). The test plays the main loop: a driver
// thread waits on the hub's peer connections as the loop does and collects what they
// deliver, and the test answers through WsHub::send.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/poller.hpp"

#include "pipe_lines.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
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

// The main loop's part towards a hub, on a thread of its own: it waits on the peers'
// connections with no deadline but the hub's frame deadline, reads those that are ready and
// puts what they deliver on a channel.
class HubDriver {
public:
    explicit HubDriver(Sender<Datagram> delivered) : delivered_(std::move(delivered)) {
        auto poller = net::Poller::open({});
        EXPECT_TRUE(poller.ok());
        poller_.emplace(std::move(*poller));
    }
    HubDriver(const HubDriver&) = delete;
    HubDriver& operator=(const HubDriver&) = delete;
    ~HubDriver() { stop(); }

    const net::Waker& waker() const { return poller_->waker(); }
    void run(WsHub& hub) {
        thread_ = std::thread([this, &hub] { drive(hub); });
    }
    // Ends the thread and lets go of the connections, so that the hub may close them.
    void stop() {
        if (thread_.joinable()) {
            done_.store(true);
            poller_->waker().raise();
            thread_.join();
            (void)poller_->watch({});
        }
    }

private:
    void drive(WsHub& hub) {
        std::uint64_t seen = 0;
        std::size_t peers = 0;
        bool read_all = false;
        while (!done_.load()) {
            if (hub.peers_version() != seen) {
                seen = hub.peers_version();
                hub.watch_peers([&](std::span<const net::Socket* const> watched) {
                    EXPECT_TRUE(poller_->watch({watched.begin(), watched.end()}).ok());
                    peers = watched.size();
                });
                read_all = true;
            }
            const auto ready = poller_->wait(wait_time(hub));
            const auto now = std::chrono::steady_clock::now();
            hub.end_stalled(now);
            for (std::size_t i = 0; i < peers; ++i) {
                if (read_all || (ready.ok() && (*ready >> i & 1) != 0)) {
                    hub.read_peer(i, now, [this](const SockAddr& from, auto bytes) {
                        (void)delivered_.send({from, Bytes(bytes.begin(), bytes.end())});
                    });
                }
            }
            read_all = false;
        }
    }

    static std::optional<std::chrono::nanoseconds> wait_time(const WsHub& hub) {
        const auto deadline = hub.frame_deadline();
        if (!deadline) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        return *deadline > now ? *deadline - now : std::chrono::nanoseconds{0};
    }

    Sender<Datagram> delivered_;
    std::optional<net::Poller> poller_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Bridge : public ::testing::Test {
protected:
    void start(ws::Options options = {}) {
        auto [tx, rx] = make_channel<Datagram>();
        datagrams_ = std::move(rx);
        driver_.emplace(std::move(tx));
        stop_ = make_stop_flag();
        auto hub = WsHub::start(stop_, driver_->waker(), options);
        ASSERT_TRUE(hub.ok()) << hub.error().message;
        hub_.emplace(std::move(*hub));
        driver_->run(*hub_);
    }
    void SetUp() override { start(); }
    void TearDown() override { shutdown_hub(); }

    // The main loop stops reading, then shuts the hub down.
    void shutdown_hub() {
        driver_->stop();
        hub_->shutdown();
    }

    WsTestClient connect() {
        auto c = WsTestClient::connect(hub_->port());
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    WsTestClient peer() {
        auto c = connect();
        EXPECT_TRUE(c.upgrade());
        return c;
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
    bool peers_become(std::size_t n) {
        for (int i = 0; i < 300; ++i) {
            if (hub_->peer_count() == n) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    net::Init net_;
    Receiver<Datagram> datagrams_;
    std::optional<HubDriver> driver_;
    StopFlag stop_;
    std::optional<WsHub> hub_;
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
    EXPECT_EQ(hub_->peer_count(), 0u);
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
    EXPECT_TRUE(hub_->send(got->first, welcome));
    auto f = c.read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x82);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, welcome);

    SockAddr stranger = got->first;
    stranger.port = static_cast<std::uint16_t>(stranger.port + 1);
    EXPECT_FALSE(hub_->send(stranger, welcome));
    EXPECT_FALSE(hub_->send(SockAddr{IpAddr::v4_loopback(), got->first.port, 0}, welcome));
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
    ASSERT_TRUE(hub_->send(to_b, datagram(8, 7)));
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
    auto c = peer();
    ASSERT_TRUE(c.send(client_frame(0x82, datagram(6))));
    auto got = next_datagram();
    ASSERT_TRUE(got.has_value());
    // Far more than the socket buffers and the 128-item queue hold: the overflow is dropped,
    // and every call still reports the address as a peer's.
    const Bytes big = datagram(1200);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        accepted += hub_->send(got->first, big) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 20000);
}

TEST_F(Bridge, FramesStayWholeAndInOrderWhenThePeerFallsBehind) {
    auto c = peer();
    ASSERT_TRUE(c.send(client_frame(0x82, datagram(6))));
    auto got = next_datagram();
    ASSERT_TRUE(got.has_value());
    // Far more than the connection holds while the peer reads nothing: the first frames go
    // out at once, one is cut where the connection filled up and its rest waits in the queue
    // with those after it, and the overflow is dropped. Bytes 6 and 7 number each datagram.
    constexpr int sent = 20000;
    auto numbered = [](int n) {
        Bytes d = datagram(1200, static_cast<std::uint8_t>(n));
        d[6] = static_cast<std::uint8_t>(n >> 8);
        d[7] = static_cast<std::uint8_t>(n);
        return d;
    };
    for (int n = 0; n < sent; ++n) {
        ASSERT_TRUE(hub_->send(got->first, numbered(n)));
    }
    // Every frame that arrives is whole and one of ours, and they come in the order sent.
    c.set_read_timeout(1s);
    int received = 0;
    int last = -1;
    for (int i = 0; i < sent; ++i) {
        auto f = c.read_frame();
        if (!f) {
            break;
        }
        ASSERT_EQ(f->first, 0x82) << "frame " << i;
        ASSERT_EQ(f->payload.size(), 1200u) << "frame " << i;
        const int n = f->payload[6] << 8 | f->payload[7];
        ASSERT_GT(n, last) << "frame " << i;
        ASSERT_EQ(f->payload, numbered(n)) << "frame " << i;
        last = n;
        ++received;
    }
    EXPECT_GT(received, static_cast<int>(ws::queue_capacity));
    EXPECT_LT(received, sent);
}

TEST_F(Bridge, ShutdownClosesPeersAndStopsAccepting) {
    auto c = peer();
    ASSERT_TRUE(peers_become(1));
    const auto port = hub_->port();
    shutdown_hub();
    EXPECT_TRUE(stop_->load());
    EXPECT_EQ(c.read_to_close(), (Bytes{0x88, 0x00}));
    EXPECT_EQ(hub_->peer_count(), 0u);
    hub_->shutdown();  // again: nothing more happens

    auto late = WsTestClient::connect(port);
    if (late) {
        // Some systems still complete the connection in the listen queue; nobody answers.
        late->set_read_timeout(300ms);
        late->send(test::upgrade_request());
        EXPECT_FALSE(late->read_head().has_value());
    }
}

TEST_F(Bridge, FarewellsSentAfterTheStopFlagStillArrive) {
    // The main loop raises the stop flag first and sends its farewells afterwards. The pause
    // gives the peer's writer time to see the flag before the farewell is queued.
    auto c = peer();
    ASSERT_TRUE(c.send(client_frame(0x82, datagram(6))));
    auto got = next_datagram();
    ASSERT_TRUE(got.has_value());
    stop_->store(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hub_->send(got->first, datagram(9, 4)));
    shutdown_hub();
    Bytes want{0x82, 9};
    const Bytes farewell = datagram(9, 4);
    want.insert(want.end(), farewell.begin(), farewell.end());
    want.insert(want.end(), {0x88, 0x00});
    EXPECT_EQ(c.read_to_close(), want);
}

TEST(BridgeKeepAlive, QuietPeerIsPinged) {
    net::Init init;
    // Nobody reads the peers: the writer pings on its own.
    auto poller = net::Poller::open({});
    ASSERT_TRUE(poller.ok());
    auto stop = make_stop_flag();
    ws::Options options;
    options.ping_interval = 150ms;
    auto hub = WsHub::start(stop, poller->waker(), options);
    ASSERT_TRUE(hub.ok());
    auto c = WsTestClient::connect(hub->port());
    ASSERT_TRUE(c && c->upgrade());
    auto f = c->read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x89);
    EXPECT_EQ(f->payload, bytes_of("hlv"));
}

// ---- a real client ----

TEST_F(Bridge, RealWebSocketClientRoundTrip) {
    const auto python = test::python_with_websockets();
    if (!python) {
        GTEST_SKIP() << "needs python3 with the websockets module (python3-websockets)";
    }
    const Bytes hello = datagram(48, 5);
    auto child = test::start_python_client(*python, hub_->port(), hello);
    ASSERT_TRUE(child.ok()) << child.error().message;
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());

    auto got = next_datagram(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, hello);
    const Bytes reply = datagram(700, 11);
    ASSERT_TRUE(hub_->send(got->first, reply));

    const std::string printed = test::first_line_from(*out);
    EXPECT_EQ(printed, "bytes " + test::hex_of(reply) + "\n");
    auto ended = child->wait_for(10s);
    ASSERT_TRUE(ended.ok() && ended->has_value());
    EXPECT_TRUE((*ended)->success());
}

}  // namespace
}  // namespace halvard
