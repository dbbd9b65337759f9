// The way one simulated trainer reaches the server: its own UDP socket, or its own WebSocket
// connection to the bridge. Each link has a receive thread that hands what arrives to one
// channel shared by all links; sending happens on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <halvard/proto/wire.hpp>

#include "platform/net.hpp"
#include "sync/channel.hpp"

namespace halvard::sim {

inline constexpr std::uint16_t default_port = 7788;

// Where the server is: host:port over UDP, or ws://host:port for the WebSocket bridge.
struct Target {
    enum class Via { Udp, Ws };
    Via via = Via::Udp;
    std::string host;  // a name or an address, IPv6 without brackets
    std::uint16_t port = default_port;

    // "127.0.0.1:7788", "[::1]:7788", "ws://127.0.0.1:40000"
    std::string text() const;
    friend bool operator==(const Target&, const Target&) = default;
};

// "host", "host:port", "[v6]:port", "ws://host:port" (a path after the port is ignored). A
// UDP target without a port gets 7788; the bridge has no usual port, so ws:// needs one.
std::optional<Target> parse_target(std::string_view text);

// The first address the target's host resolves to.
net::Result<SockAddr> resolve(const Target& target);

// What a link's receive thread hands over.
struct Inbound {
    enum class What { Datagram, Ping, Closed };
    std::size_t link = 0;
    What what = What::Datagram;
    Bytes bytes;         // the datagram, or the ping's payload
    std::string reason;  // why the link closed
};

class Link {
public:
    using Millis = std::chrono::milliseconds;

    // A UDP socket of the server address's family on a port the system picks. Only datagrams
    // from the server's address are passed on.
    static net::Result<Link> udp(const SockAddr& server, std::size_t index, Sender<Inbound> out);
    // A WebSocket connection to the bridge: TCP, the upgrade, then binary messages. `host` goes
    // into the request's Host header.
    static net::Result<Link> websocket(const SockAddr& bridge, std::string_view host,
                                       std::size_t index, Sender<Inbound> out,
                                       Millis timeout = Millis(5000));

    Link(Link&&) noexcept = default;
    Link& operator=(Link&& o) noexcept;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Closes: a close frame on a WebSocket, then the receive thread is stopped and joined.
    ~Link();

    // One datagram to the server.
    net::Status send(ByteView datagram);
    // The answer to a WebSocket ping.
    net::Status pong(ByteView payload);
    void close();
    // Tells the receive thread to end without waiting for it, so that many links close in the
    // time of one.
    void stop_soon();

    bool is_websocket() const { return ws_; }
    // This end's address (for UDP: where the server sees the trainer come from).
    std::optional<SockAddr> local() const;

private:
    struct Shared;
    Link() = default;

    std::shared_ptr<Shared> shared_;
    std::optional<std::thread> thread_;
    SockAddr to_;
    bool ws_ = false;
};

}  // namespace halvard::sim
