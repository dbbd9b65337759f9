// The server's UDP port: one socket on [::] and one on 0.0.0.0, sharing the port. A family
// whose socket cannot be bound is left out, and the server serves the other one.
#pragma once

#include <cstdint>
#include <functional>

#include "host/main_loop.hpp"
#include "platform/net.hpp"

namespace halvard {

// How many ports the system is asked for, when the settings leave the choice to it, before the
// server settles for a port that only IPv6 could bind.
inline constexpr int port_choice_tries = 8;

// The sockets that were bound and the port they share.
struct BoundUdp {
    Sockets sockets;
    std::uint16_t port = 0;
};

// Binds one UDP socket: net::udp_bind, or what a test puts in its place.
using UdpBind = std::function<net::Result<net::Socket>(const SockAddr&)>;

// Binds [::] on `port` and then 0.0.0.0 on the port that the IPv6 socket got (on `port` when it
// did not bind). With port 0 the system picks the port; when that one is taken for IPv4, the
// system is asked again, up to port_choice_tries times in all. Fails only when neither family
// binds, with the IPv4 bind's error.
net::Result<BoundUdp> bind_udp(std::uint16_t port, const UdpBind& bind = net::udp_bind);

}  // namespace halvard
