// Choosing bridge peers' addresses: the shared host with a port counter, and a host of its own
// for each friend that cloudflared names.
#include "ws/peer_addresses.hpp"

#include <algorithm>

namespace halvard::ws {

namespace {

constexpr std::uint16_t lowest_port = 1024;
constexpr std::uint32_t port_values = 65536 - lowest_port;

IpAddr peer_ip(std::uint8_t host) {
    return IpAddr::v4_of(127, 0, 2, host);
}

// Ports below 1024 are left out; the remaining 64512 values still change with every step.
std::uint16_t peer_port(std::uint32_t n) {
    return static_cast<std::uint16_t>(lowest_port + (n & 0xFFFF) % port_values);
}

// X of 127.0.2.X; none for any other address.
std::optional<std::uint8_t> peer_host(const IpAddr& ip) {
    const auto& octets = ip.bytes;
    if (!ip.is_v4() || octets[0] != 127 || octets[1] != 0 || octets[2] != 2) {
        return std::nullopt;
    }
    return octets[3];
}

bool registered_at(const SockAddr& address, std::span<const SockAddr> registered) {
    return std::ranges::find(registered, address) != registered.end();
}

bool host_in_use(std::uint8_t host, std::span<const SockAddr> registered) {
    return std::ranges::any_of(registered,
                               [&](const SockAddr& peer) { return peer_host(peer.ip) == host; });
}

}  // namespace

SockAddr peer_address(std::uint32_t n) {
    std::uint8_t host = static_cast<std::uint8_t>(n >> 16);
    if (host == 0) {
        host = shared_host;
    }
    return SockAddr{peer_ip(host), peer_port(n), 0};
}

bool is_peer_address(const SockAddr& address) {
    return peer_host(address.ip).has_value();
}

std::optional<SockAddr> PeerAddresses::choose(const std::optional<IpAddr>& friend_address,
                                              std::span<const SockAddr> registered) {
    if (friend_address) {
        if (const auto host = host_for_friend(*friend_address, registered)) {
            return friend_peer_address(*host, registered);
        }
    }
    return shared_peer_address(registered);
}

void PeerAddresses::set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans) {
    banned_.reset();
    for (const IpAddr& ip : bans) {
        if (const auto host = peer_host(ip)) {
            banned_.set(*host);
        }
    }
}

std::optional<IpAddr> PeerAddresses::friend_of(const IpAddr& ip) const {
    const auto host = peer_host(ip);
    if (!host) {
        return std::nullopt;
    }
    return friend_of_host_[*host];
}

std::optional<IpAddr> PeerAddresses::stand_in_for(const IpAddr& friend_address,
                                                  std::span<const SockAddr> registered) {
    const auto host = host_for_friend(friend_address, registered);
    if (!host) {
        return std::nullopt;
    }
    return peer_ip(*host);
}

std::optional<std::uint8_t> PeerAddresses::host_for_friend(const IpAddr& friend_address,
                                                           std::span<const SockAddr> registered) {
    std::optional<std::uint8_t> host;
    if (const auto known = host_of_friend_.find(friend_address); known != host_of_friend_.end()) {
        // Also when that host is banned: the ban is meant to hold when the friend comes back.
        host = known->second;
    } else {
        host = free_host(registered);
        if (!host) {
            return std::nullopt;
        }
        // A host handed out before goes to the newcomer; its former friend, gone and not
        // banned, gets another one should it come back.
        if (const auto& former = friend_of_host_[*host]) {
            host_of_friend_.erase(*former);
        }
        friend_of_host_[*host] = friend_address;
        host_of_friend_[friend_address] = *host;
    }
    last_handed_out_[*host] = ++hand_outs_;
    return host;
}

std::optional<std::uint8_t> PeerAddresses::free_host(std::span<const SockAddr> registered) const {
    std::optional<std::uint8_t> best;
    for (int candidate = first_friend_host; candidate <= last_friend_host; ++candidate) {
        const auto host = static_cast<std::uint8_t>(candidate);
        if (banned_.test(host) || host_in_use(host, registered)) {
            continue;
        }
        // Never handed out counts as longest ago; of equals the lowest host wins.
        if (!best || last_handed_out_[host] < last_handed_out_[*best]) {
            best = host;
        }
    }
    return best;
}

std::optional<SockAddr> PeerAddresses::friend_peer_address(std::uint8_t host,
                                                           std::span<const SockAddr> registered) {
    for (int attempt = 0; attempt < address_tries; ++attempt) {
        const SockAddr address{peer_ip(host), peer_port(++friend_port_counter_), 0};
        if (!registered_at(address, registered)) {
            return address;
        }
    }
    return std::nullopt;
}

std::optional<SockAddr> PeerAddresses::shared_peer_address(std::span<const SockAddr> registered) {
    for (int attempt = 0; attempt < address_tries; ++attempt) {
        SockAddr address = peer_address(++shared_counter_);
        // Past 65535 such peers the counter reaches hosts above the shared one; a host that
        // went to a friend stays that friend's.
        if (friend_of_host_[address.ip.bytes[3]]) {
            address.ip = peer_ip(shared_host);
        }
        if (!registered_at(address, registered)) {
            return address;
        }
    }
    return std::nullopt;
}

}  // namespace halvard::ws
