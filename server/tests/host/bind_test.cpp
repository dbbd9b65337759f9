// Binding the server's UDP port while another socket holds it for one family: the family that
// binds is kept, and a port that the system picked is given up for another, a bounded number
// of times, when its IPv4 half is taken.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "host/bind.hpp"

using namespace halvard;

namespace {

net::Socket held(const SockAddr& where) {
    auto s = net::udp_bind(where);
    EXPECT_TRUE(s.ok()) << where.to_string();
    return s ? std::move(*s) : net::Socket{};
}

std::uint16_t port_of(const net::Socket& s) {
    return net::local_addr(s)->port;
}

// The system's bind, with another program that takes the IPv4 half of the first
// `ipv4_takeovers` ports the system picks just before the server gets to it.
class RacingBinder {
public:
    explicit RacingBinder(int ipv4_takeovers) : takeovers_left_(ipv4_takeovers) {}

    net::Result<net::Socket> operator()(const SockAddr& where) {
        if (where.ip.v6) {
            ++ipv6_binds_;
            auto s = net::udp_bind(where);
            if (s) {
                ipv6_ports_.push_back(port_of(*s));
            }
            return s;
        }
        if (where.port != 0 && takeovers_left_ > 0) {
            --takeovers_left_;
            taken_.push_back(held(where));
        }
        return net::udp_bind(where);
    }

    // One IPv6 bind per try.
    int ipv6_binds() const { return ipv6_binds_; }
    // The ports of the IPv6 sockets that bound.
    const std::vector<std::uint16_t>& ipv6_ports() const { return ipv6_ports_; }

private:
    int takeovers_left_;
    std::vector<net::Socket> taken_;
    std::vector<std::uint16_t> ipv6_ports_;
    int ipv6_binds_ = 0;
};

}  // namespace

TEST(BindUdp, KeepsTheFamilyThatBindsAndAsksAgainOnlyForAPortItPicked) {
    net::Init init;
    const int every_try = port_choice_tries + 1;
    struct Case {
        const char* what;
        bool fixed_port;     // the test holds a port the server is then told to use
        bool hold_ipv4;      // which family the test holds on that fixed port
        int ipv4_takeovers;  // ports picked by the system that are taken for IPv4
        bool want_ipv4;
        int want_tries;
    };
    const Case cases[] = {
        {"port 0, the picked port taken for IPv4", false, false, 1, true, 2},
        {"port 0, every picked port taken for IPv4", false, false, every_try, false,
         port_choice_tries},
        {"fixed port taken for IPv4", true, true, 0, false, 1},
        {"fixed port taken for IPv6", true, false, 0, true, 1},
    };
    for (const auto& c : cases) {
        net::Socket holder;
        std::uint16_t port = 0;
        if (c.fixed_port) {
            holder = held(SockAddr{c.hold_ipv4 ? IpAddr::v4_any() : IpAddr::v6_any(), 0});
            port = port_of(holder);
        }
        RacingBinder binder(c.ipv4_takeovers);
        auto bound = bind_udp(port, std::ref(binder));
        ASSERT_TRUE(bound.ok()) << c.what;

        const auto& sockets = bound->sockets;
        EXPECT_EQ(sockets.udp4.has_value(), c.want_ipv4) << c.what;
        EXPECT_EQ(sockets.udp6.has_value(), c.fixed_port ? c.hold_ipv4 : true) << c.what;
        EXPECT_EQ(binder.ipv6_binds(), c.want_tries) << c.what;
        // A port given up stays held until the choice is made, so no try repeats one.
        const auto& picked = binder.ipv6_ports();
        EXPECT_EQ(std::set<std::uint16_t>(picked.begin(), picked.end()).size(), picked.size())
            << c.what;

        ASSERT_TRUE(c.fixed_port || !picked.empty()) << c.what;
        const std::uint16_t want_port = c.fixed_port ? port : picked.back();
        EXPECT_EQ(bound->port, want_port) << c.what;
        for (const auto* socket : {&sockets.udp4, &sockets.udp6}) {
            if (*socket) {
                EXPECT_EQ(port_of(**socket), want_port) << c.what;
            }
        }
    }
}
