// Binding the server's UDP port for both families, and asking the system for another port
// when the one it picked is taken for IPv4 by another program.
#include "host/bind.hpp"

#include <utility>
#include <vector>

namespace halvard {

namespace {

constexpr std::uint16_t any_port = 0;

// One try at the pair of sockets.
struct Attempt {
    net::Result<net::Socket> udp6;
    net::Result<net::Socket> udp4;
    std::uint16_t port = 0;  // the one the IPv4 bind asked for
};

Attempt bind_both(std::uint16_t port, const UdpBind& bind) {
    auto udp6 = bind(SockAddr{IpAddr::v6_any(), port});
    // A configured 0 becomes the port that the system chose for the IPv6 socket.
    if (udp6) {
        if (auto local = net::local_addr(*udp6)) {
            port = local->port;
        }
    }
    auto udp4 = bind(SockAddr{IpAddr::v4_any(), port});
    return Attempt{std::move(udp6), std::move(udp4), port};
}

// The port came without IPv4: another program holds it for that family.
bool only_ipv6_bound(const Attempt& attempt) {
    return attempt.udp6 && !attempt.udp4;
}

// What the server keeps of a try: the sockets that bound and their port; the IPv4 error when
// neither did.
net::Result<BoundUdp> kept(Attempt attempt) {
    if (!attempt.udp4 && !attempt.udp6) {
        return attempt.udp4.error();
    }
    BoundUdp bound;
    bound.port = attempt.port;
    if (attempt.udp4) {
        bound.sockets.udp4 = std::move(*attempt.udp4);
    }
    if (attempt.udp6) {
        bound.sockets.udp6 = std::move(*attempt.udp6);
    }
    const net::Socket& first = bound.sockets.udp4 ? *bound.sockets.udp4 : *bound.sockets.udp6;
    if (auto local = net::local_addr(first)) {
        bound.port = local->port;
    }
    return bound;
}

}  // namespace

net::Result<BoundUdp> bind_udp(std::uint16_t port, const UdpBind& bind) {
    Attempt attempt = bind_both(port, bind);
    // The ports passed over stay bound until the choice is made, so that the system cannot
    // hand the same one out again.
    std::vector<net::Socket> passed_over;
    for (int tries = 1; port == any_port && only_ipv6_bound(attempt) && tries < port_choice_tries;
         ++tries) {
        passed_over.push_back(std::move(*attempt.udp6));
        attempt = bind_both(port, bind);
    }
    return kept(std::move(attempt));
}

}  // namespace halvard
