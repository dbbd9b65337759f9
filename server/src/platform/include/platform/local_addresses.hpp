// This PC's own addresses as friends would reach it: the LAN IPv4 address and a global IPv6
// address, found by asking the system which source address it would use for an outside
// destination. Shown in the start-up banner and used by the router discovery.
#pragma once

#include <optional>
#include <utility>

#include "platform/net.hpp"

namespace halvard {

// (LAN IPv4 address, global IPv6 address); either may be absent.
using LocalAddresses = std::pair<std::optional<IpAddr>, std::optional<IpAddr>>;

LocalAddresses local_addresses();

// The filters applied to what the system reports: an IPv4 address other than 0.0.0.0 and
// 127.x.x.x; an IPv6 address in 2000::/3 (global unicast).
bool usable_lan_ipv4(const IpAddr& a);
bool usable_global_ipv6(const IpAddr& a);

}  // namespace halvard
