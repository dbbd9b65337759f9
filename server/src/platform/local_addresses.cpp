// Connecting a UDP socket sends nothing; it only makes the system pick the source address it
// would use for that destination, which is the address this PC is known by on that route.
// The destinations are documentation addresses (RFC 5737, RFC 3849) that never answer.
#include "platform/local_addresses.hpp"

namespace halvard {

namespace {

std::optional<IpAddr> probe(const IpAddr& any, const SockAddr& far) {
    SockAddr local;
    local.ip = any;
    auto sock = net::udp_bind(local);
    if (!sock) {
        return std::nullopt;
    }
    if (!net::udp_connect(*sock, far)) {
        return std::nullopt;
    }
    auto chosen = net::local_addr(*sock);
    if (!chosen) {
        return std::nullopt;
    }
    return chosen->ip;
}

}  // namespace

bool usable_lan_ipv4(const IpAddr& address) {
    return address.is_v4() && !address.is_unspecified() && address.bytes[0] != 127;
}

bool usable_global_ipv6(const IpAddr& address) {
    return address.v6 && !address.is_unspecified() && !address.is_loopback() &&
           address.bytes[0] >= 0x20 && address.bytes[0] <= 0x3f;
}

LocalAddresses local_addresses() {
    net::Init init;
    LocalAddresses out;

    SockAddr far4;
    far4.ip = IpAddr::v4_of(192, 0, 2, 1);
    far4.port = 9;
    if (auto address = probe(IpAddr::v4_any(), far4); address && usable_lan_ipv4(*address)) {
        out.first = *address;
    }

    SockAddr far6;
    far6.ip = *IpAddr::parse("2001:db8::1");
    far6.port = 9;
    if (auto address = probe(IpAddr::v6_any(), far6); address && usable_global_ipv6(*address)) {
        out.second = *address;
    }

    return out;
}

}  // namespace halvard
