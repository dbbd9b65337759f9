// The made-up addresses of bridge peers. Every peer gets an IPv4 address in 127.0.2.0/24, so
// that the server's rules per address (the join budget, bans) hold for bridge peers as they do
// for UDP ones. A peer whose request names the friend it carries (the address cloudflared saw
// the friend come from) gets a host of that friend's own, the same one each time the friend
// comes back while the bridge runs; every other peer shares 127.0.2.1 and has a port of its own.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "platform/net.hpp"

namespace halvard::ws {

// Tries for an address that no registered peer has.
inline constexpr int address_tries = 64;
// The host part X of 127.0.2.X: peers without a friend address share one; friends have the
// others, but for 255, which would read as the network's broadcast address.
inline constexpr std::uint8_t shared_host = 1;
inline constexpr std::uint8_t first_friend_host = 2;
inline constexpr std::uint8_t last_friend_host = 254;

// The address that counter value `n` stands for: 127.0.2.X with X from bits 16 to 23 (0 taken
// as 1), and a port of 1024 or more from the low 16 bits. Successive values differ.
SockAddr peer_address(std::uint32_t n);
// True for the made-up addresses of bridge peers, 127.0.2.0/24: datagrams for them go back
// through the bridge and never over UDP.
bool is_peer_address(const SockAddr& address);

// Hands out the peer addresses and remembers which friend has which host. Not locked: the
// bridge's peer table holds it under its own lock.
class PeerAddresses {
public:
    // The address for a new peer, given the addresses of the peers registered now. A friend
    // keeps its host; a new friend takes a host never handed out, else the one handed out
    // longest ago that is neither banned nor in use; with none left it shares 127.0.2.1 like a
    // peer without a friend address. None when no free port turned up within address_tries.
    std::optional<SockAddr> choose(const std::optional<IpAddr>& friend_address,
                                   std::span<const SockAddr> registered);
    // The server's bans, all of them each time; only hosts of 127.0.2.0/24 matter here.
    void set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans);
    // The friend's own address behind the stand-in `ip` (127.0.2.X); none for the shared host
    // and for any other address.
    std::optional<IpAddr> friend_of(const IpAddr& ip) const;
    // The stand-in that the friend from `friend_address` gets from now on, taken for it at once
    // (a ban that outlived a restart then holds when the friend comes back); none when no host
    // is left for friends.
    std::optional<IpAddr> stand_in_for(const IpAddr& friend_address,
                                       std::span<const SockAddr> registered);

private:
    std::optional<std::uint8_t> host_for_friend(const IpAddr& friend_address,
                                                std::span<const SockAddr> registered);
    std::optional<std::uint8_t> free_host(std::span<const SockAddr> registered) const;
    std::optional<SockAddr> friend_peer_address(std::uint8_t host,
                                                std::span<const SockAddr> registered);
    std::optional<SockAddr> shared_peer_address(std::span<const SockAddr> registered);

    static constexpr std::size_t hosts = 256;
    // Moves on with every address of the shared kind, as the peer_address() counter.
    std::uint32_t shared_counter_ = 1;
    // Moves on with every friend peer's port.
    std::uint32_t friend_port_counter_ = 1;
    std::unordered_map<IpAddr, std::uint8_t, IpAddrHash> host_of_friend_;
    std::array<std::optional<IpAddr>, hosts> friend_of_host_{};
    // When each host last went to its friend, counted in hand-outs; 0 for never.
    std::array<std::uint64_t, hosts> last_handed_out_{};
    std::uint64_t hand_outs_ = 0;
    std::bitset<hosts> banned_;
};

}  // namespace halvard::ws
