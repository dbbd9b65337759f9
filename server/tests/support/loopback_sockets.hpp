// Addresses for tests of the socket verbs: an address from its text, and where a socket bound
// to a wildcard or loopback address is reached on this machine.
#pragma once

#include <gtest/gtest.h>

#include "platform/net.hpp"

namespace halvard::testing {

inline SockAddr at(const char* text) {
    return *SockAddr::parse(text);
}

// The loopback address of a socket's family, with the port it is bound to.
inline SockAddr reachable(const net::Socket& s) {
    auto a = net::local_addr(s);
    EXPECT_TRUE(a.ok());
    SockAddr r = *a;
    r.ip = r.ip.v6 ? IpAddr::v6_loopback() : IpAddr::v4_loopback();
    return r;
}

}  // namespace halvard::testing
