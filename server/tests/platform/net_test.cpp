// The socket verbs against real sockets on the loopback addresses.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "loopback_sockets.hpp"
#include "platform/net.hpp"

using namespace halvard;
using namespace std::chrono_literals;
using halvard::testing::at;
using halvard::testing::reachable;

namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return v;
}

class Net : public ::testing::Test {
    net::Init init_;
};

}  // namespace

TEST_F(Net, UdpDatagramsTravelBothFamiliesWithTheirSource) {
    for (const char* local : {"127.0.0.1:0", "[::1]:0"}) {
        auto rx = net::udp_bind(at(local));
        auto tx = net::udp_bind(at(local));
        ASSERT_TRUE(rx.ok() && tx.ok()) << local;
        ASSERT_TRUE(net::set_recv_timeout(*rx, 2000ms).ok());
        auto payload = bytes_of(300, 3);
        ASSERT_TRUE(net::udp_send(*tx, reachable(*rx), payload).ok()) << local;
        std::vector<std::uint8_t> buf(1201);
        auto got = net::udp_recv(*rx, buf);
        ASSERT_TRUE(got.ok()) << local << ": " << got.error().message;
        EXPECT_EQ(got->size, 300u);
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 300), payload);
        EXPECT_EQ(got->from, reachable(*tx)) << got->from.to_string();
    }
}

TEST_F(Net, DatagramLargerThanTheBufferIsCutToIt) {
    auto rx = net::udp_bind(at("127.0.0.1:0"));
    auto tx = net::udp_bind(at("127.0.0.1:0"));
    ASSERT_TRUE(rx.ok() && tx.ok());
    ASSERT_TRUE(net::set_recv_timeout(*rx, 2000ms).ok());
    auto big = bytes_of(1500, 9);
    ASSERT_TRUE(net::udp_send(*tx, reachable(*rx), big).ok());
    std::vector<std::uint8_t> buf(1201);
    auto got = net::udp_recv(*rx, buf);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->size, 1201u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.end()),
              std::vector<std::uint8_t>(big.begin(), big.begin() + 1201));
}

TEST_F(Net, ReceiveTimeOutIsReportedAsSuch) {
    auto rx = net::udp_bind(at("127.0.0.1:0"));
    ASSERT_TRUE(rx.ok());
    ASSERT_TRUE(net::set_recv_timeout(*rx, 30ms).ok());
    std::vector<std::uint8_t> buf(16);
    auto got = net::udp_recv(*rx, buf);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().timed_out) << got.error().code << " " << got.error().message;
    EXPECT_FALSE(got.error().message.empty());
}

TEST_F(Net, BothFamiliesShareOnePortAndABusyPortIsRefused) {
    auto v6 = net::udp_bind(at("[::]:0"));
    ASSERT_TRUE(v6.ok()) << v6.error().message;
    auto port = net::local_addr(*v6)->port;
    ASSERT_NE(port, 0);
    SockAddr v4_same{IpAddr::v4_any(), port};
    // Only possible when the IPv6 socket leaves IPv4 alone.
    auto v4 = net::udp_bind(v4_same);
    ASSERT_TRUE(v4.ok()) << v4.error().message;
    EXPECT_EQ(net::local_addr(*v4)->port, port);

    auto again = net::udp_bind(v4_same);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().code, 0);
    EXPECT_FALSE(again.error().message.empty());
    EXPECT_FALSE(again.error().timed_out);
}

TEST_F(Net, DuplicateReceivesForTheOriginalAndOutlivesIt) {
    auto rx = net::udp_bind(at("127.0.0.1:0"));
    auto tx = net::udp_bind(at("127.0.0.1:0"));
    ASSERT_TRUE(rx.ok() && tx.ok());
    auto to = reachable(*rx);
    auto dup = net::duplicate(*rx);
    ASSERT_TRUE(dup.ok()) << dup.error().message;
    ASSERT_TRUE(net::set_recv_timeout(*dup, 2000ms).ok());
    rx->close();
    EXPECT_FALSE(rx->valid());
    auto payload = bytes_of(6, 1);
    ASSERT_TRUE(net::udp_send(*tx, to, payload).ok());
    std::vector<std::uint8_t> buf(64);
    auto got = net::udp_recv(*dup, buf);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->size, 6u);
    EXPECT_EQ(net::local_addr(*dup)->port, to.port);
}

TEST_F(Net, ConnectedUdpSocketLearnsItsLocalAddress) {
    auto s = net::udp_bind(at("0.0.0.0:0"));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(net::udp_connect(*s, at("127.0.0.1:9")).ok());
    auto local = net::local_addr(*s);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->ip, IpAddr::v4_loopback());
    EXPECT_NE(local->port, 0);
    EXPECT_TRUE(net::set_multicast_ttl(*s, 2).ok());
    EXPECT_TRUE(net::set_send_timeout(*s, 500ms).ok());
}

TEST_F(Net, TcpListenerAcceptsAndStreamsCarryBytes) {
    auto listener = net::tcp_listen(at("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    auto where = reachable(*listener);

    auto none = net::tcp_accept(*listener, 20ms);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    auto client = net::tcp_connect(where, 2000ms);
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_TRUE(net::set_nodelay(*client, true).ok());
    std::optional<net::Accepted> conn;
    for (int i = 0; i < 50 && !conn; ++i) {
        auto a = net::tcp_accept(*listener, 100ms);
        ASSERT_TRUE(a.ok()) << a.error().message;
        if (a->has_value()) {
            conn = std::move(**a);
        }
    }
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->peer, reachable(*client));

    auto payload = bytes_of(100000, 5);
    std::thread writer([&] { EXPECT_TRUE(net::tcp_send_all(*client, payload).ok()); });
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(8192);
    ASSERT_TRUE(net::set_recv_timeout(conn->conn, 5000ms).ok());
    for (int i = 0; i < 10000 && got.size() < payload.size(); ++i) {
        auto n = net::tcp_recv(conn->conn, buf);
        ASSERT_TRUE(n.ok()) << n.error().message;
        ASSERT_NE(*n, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    writer.join();
    EXPECT_EQ(got, payload);

    // Closing one side reads as an end of stream on the other.
    client->close();
    auto end = net::tcp_recv(conn->conn, buf);
    ASSERT_TRUE(end.ok()) << end.error().message;
    EXPECT_EQ(*end, 0u);
}

TEST_F(Net, ShutdownWakesAThreadBlockedInReceive) {
    auto listener = net::tcp_listen(at("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok());
    auto client = net::tcp_connect(reachable(*listener), 2000ms);
    ASSERT_TRUE(client.ok());
    auto a = net::tcp_accept(*listener, 2000ms);
    ASSERT_TRUE(a.ok() && a->has_value());
    net::Socket server_side = std::move((*a)->conn);
    // The time-out only bounds the test if shutting down did not wake the reader.
    ASSERT_TRUE(net::set_recv_timeout(server_side, 5000ms).ok());
    std::optional<net::Result<std::size_t>> seen;
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(64);
        seen.emplace(net::tcp_recv(server_side, buf));
    });
    std::this_thread::sleep_for(50ms);
    net::shutdown_both(server_side);
    reader.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(!seen->ok() || **seen == 0u);
    if (!seen->ok()) {
        EXPECT_FALSE(seen->error().timed_out);
    }
}

TEST_F(Net, ConnectToAClosedPortFailsWithoutWaitingForTheTimeOut) {
    // A port that was just free: bind a listener, note its port, close it.
    auto l = net::tcp_listen(at("127.0.0.1:0"));
    ASSERT_TRUE(l.ok());
    auto where = reachable(*l);
    l->close();
    auto c = net::tcp_connect(where, 3000ms);
    ASSERT_FALSE(c.ok());
    EXPECT_FALSE(c.error().timed_out) << c.error().message;
    EXPECT_FALSE(c.error().message.empty());
}

TEST_F(Net, ResolveGivesAddressesWithThePort) {
    auto numeric = net::resolve("127.0.0.1", 1900);
    ASSERT_TRUE(numeric.ok()) << numeric.error().message;
    ASSERT_EQ(numeric->size(), 1u);
    EXPECT_EQ((*numeric)[0], at("127.0.0.1:1900"));

    auto v6 = net::resolve("::1", 80);
    ASSERT_TRUE(v6.ok()) << v6.error().message;
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ((*v6)[0], at("[::1]:80"));

    auto bad = net::resolve("no such host.invalid", 80);
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().message.empty());
}
