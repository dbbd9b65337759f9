// IP and socket address text: what parses, what is refused, and the one text form each
// address prints as.
#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/local_addresses.hpp"
#include "platform/net.hpp"

using halvard::IpAddr;
using halvard::SockAddr;

TEST(IpAddrText, ParsesAndPrintsInCanonicalForm) {
    struct Case {
        const char* in;
        const char* out;
        bool v6;
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0", false},
        {"192.168.1.20", "192.168.1.20", false},
        {"255.255.255.255", "255.255.255.255", false},
        {"::", "::", true},
        {"::1", "::1", true},
        {"1::", "1::", true},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", true},  // first run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // a single zero stays
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", true},                 // the longer run
        {"fe80::0:0:1", "fe80::1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", true},
        {"::ffff:c000:0201", "::ffff:192.0.2.1", true},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", true},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
    };
    for (const auto& c : cases) {
        auto a = IpAddr::parse(c.in);
        ASSERT_TRUE(a.has_value()) << c.in;
        EXPECT_EQ(a->v6, c.v6) << c.in;
        EXPECT_EQ(a->to_string(), c.out) << c.in;
        EXPECT_EQ(IpAddr::parse(a->to_string()), a) << c.in;
    }
}

TEST(IpAddrText, RefusesMalformedText) {
    const char* bad[] = {
        "",
        "1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "1.2.3.-4",
        "01.2.3.4",
        "1..2.3",
        "1.2.3.4 ",
        " 1.2.3.4",
        "a.b.c.d",
        ":::",
        "1:::2",
        "1::2::3",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::8",
        "12345::",
        "g::1",
        ":1::",
        "1:",
        "1::2:",
        "::1%3",
        "[::1]",
        "1.2.3.4::",
        "::1.2.3",
        "1:2:3:4:5:6:7:1.2.3.4",
    };
    for (const char* t : bad) {
        EXPECT_FALSE(IpAddr::parse(t).has_value()) << '"' << t << '"';
    }
}

TEST(IpAddrKinds, LoopbackAndUnspecified) {
    EXPECT_TRUE(IpAddr::parse("127.8.9.10")->is_loopback());
    EXPECT_TRUE(IpAddr::v6_loopback().is_loopback());
    EXPECT_FALSE(IpAddr::parse("::2")->is_loopback());
    EXPECT_FALSE(IpAddr::parse("128.0.0.1")->is_loopback());
    EXPECT_TRUE(IpAddr::v4_any().is_unspecified());
    EXPECT_TRUE(IpAddr::v6_any().is_unspecified());
    EXPECT_FALSE(IpAddr::parse("0.0.0.1")->is_unspecified());
    // The same bytes in the two families are different addresses.
    EXPECT_NE(IpAddr::v4_any(), IpAddr::v6_any());
}

TEST(SockAddrText, ParsesAndPrints) {
    struct Case {
        const char* in;
        const char* out;
        std::uint16_t port;
        std::uint32_t scope;
    };
    const Case cases[] = {
        {"1.2.3.4:5", "1.2.3.4:5", 5, 0},         {"127.0.2.7:65535", "127.0.2.7:65535", 65535, 0},
        {"[::1]:7788", "[::1]:7788", 7788, 0},    {"[2001:DB8::0:1]:0", "[2001:db8::1]:0", 0, 0},
        {"[fe80::1%3]:9", "[fe80::1%3]:9", 9, 3},
    };
    for (const auto& c : cases) {
        auto a = SockAddr::parse(c.in);
        ASSERT_TRUE(a.has_value()) << c.in;
        EXPECT_EQ(a->to_string(), c.out) << c.in;
        EXPECT_EQ(a->port, c.port) << c.in;
        EXPECT_EQ(a->scope_id, c.scope) << c.in;
    }
    const char* bad[] = {"1.2.3.4",
                         "1.2.3.4:",
                         "1.2.3.4:65536",
                         "1.2.3.4:-1",
                         "::1:80",
                         "[::1]",
                         "[::1]:",
                         "[::1]80",
                         "[::1%]:80",
                         "[::1%x]:80",
                         "[::1%4294967296]:80",
                         "[1.2.3.4]:5",
                         "1.2.3.4:5x"};
    for (const char* t : bad) {
        EXPECT_FALSE(SockAddr::parse(t).has_value()) << t;
    }
}

TEST(AddressHashing, EqualAddressesHashAlikeAndFamiliesDiffer) {
    std::unordered_set<SockAddr, halvard::SockAddrHash> set;
    set.insert(*SockAddr::parse("10.0.0.1:7788"));
    set.insert(*SockAddr::parse("10.0.0.1:7788"));
    set.insert(*SockAddr::parse("10.0.0.1:7789"));
    set.insert(*SockAddr::parse("[::a00:1]:7788"));
    set.insert(*SockAddr::parse("[fe80::1%1]:7788"));
    set.insert(*SockAddr::parse("[fe80::1%2]:7788"));
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(halvard::IpAddrHash{}(*IpAddr::parse("10.0.0.1")),
              halvard::IpAddrHash{}(IpAddr::v4_of(10, 0, 0, 1)));
}

TEST(LocalAddressFilters, KeepOnlyAddressesFriendsCanReach) {
    struct Case {
        const char* addr;
        bool lan_v4;
        bool global_v6;
    };
    const Case cases[] = {
        {"192.168.1.20", true, false}, {"10.0.0.5", true, false},
        {"0.0.0.0", false, false},     {"127.0.0.1", false, false},
        {"127.1.2.3", false, false},   {"::", false, false},
        {"::1", false, false},         {"2001:db8::5", false, true},
        {"3fff::1", false, true},      {"4000::1", false, false},
        {"1fff::1", false, false},     {"fd00::1", false, false},
        {"fe80::1", false, false},     {"::ffff:192.168.1.2", false, false},
    };
    for (const auto& c : cases) {
        auto a = IpAddr::parse(c.addr);
        ASSERT_TRUE(a) << c.addr;
        EXPECT_EQ(halvard::usable_lan_ipv4(*a), c.lan_v4) << c.addr;
        EXPECT_EQ(halvard::usable_global_ipv6(*a), c.global_v6) << c.addr;
    }
}

TEST(LocalAddresses, AnswersOnlyWithUsableAddresses) {
    // What this machine has is not known here; whatever comes back must pass the filters.
    auto [v4, v6] = halvard::local_addresses();
    if (v4) {
        EXPECT_TRUE(halvard::usable_lan_ipv4(*v4)) << v4->to_string();
    }
    if (v6) {
        EXPECT_TRUE(halvard::usable_global_ipv6(*v6)) << v6->to_string();
    }
}
