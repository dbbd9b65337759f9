// The WebSocket bridge: trainers that cannot reach the UDP port connect through cloudflared
// to a TCP listener on 127.0.0.1, and each upgraded connection becomes a peer with a made-up
// address in 127.0.2.0/24. The main loop owns every connection of the bridge: it waits on them
// beside its UDP sockets, and the hub reads and writes them without waiting when the wait says
// they are ready. A peer's binary messages reach the server as datagrams from its address, and
// datagrams for that address go back as binary messages.
//
// The request parser, the frame parser and the message assembler below are pure functions
// over bytes, so that they can be tested on tables and fuzzed; the hub only moves bytes
// between sockets and them.
#pragma once

#include <halvard/proto/wire.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net.hpp"
#include "platform/poller.hpp"
#include "ws/peer_addresses.hpp"

namespace halvard {

// One item for a peer's connection.
struct WsOut {
    struct Binary {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const Binary&, const Binary&) = default;
    };
    struct Pong {
        std::vector<std::uint8_t> payload;  // the ping's
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct Close {
        friend bool operator==(const Close&, const Close&) = default;
    };
    std::variant<Binary, Pong, Close> kind;
    friend bool operator==(const WsOut&, const WsOut&) = default;
};

// The handshake answer value for a Sec-WebSocket-Key: Base64 of the SHA-1 of the key and the
// protocol's fixed GUID. The key is used as received (trimmed), neither decoded nor checked.
std::string ws_accept_key(std::string_view key);

namespace ws {

inline constexpr std::size_t max_peers = 32;
inline constexpr std::size_t max_request = 8192;  // request head, bytes
inline constexpr std::size_t max_key = 128;
inline constexpr std::size_t max_control = 125;  // a control frame's payload

// ---- the opening handshake ----

// True once the bytes hold the blank line that ends a request head.
bool request_complete(std::span<const std::uint8_t> bytes);
// The size of the request head, its blank line included, once the bytes hold all of it; what
// follows is the start of the frames.
std::optional<std::size_t> request_head_size(std::span<const std::uint8_t> bytes);

struct Request {
    bool get = false;      // the request line starts with "GET "
    bool upgrade = false;  // an Upgrade: websocket header was seen
    std::optional<std::string> key;
    // Where the friend behind this connection came from, as the Cf-Connecting-Ip header says:
    // cloudflared passes on what the tunnel's edge saw, and the bridge listens on loopback only,
    // so no one else can set it. Only one such field in the head, holding one IPv4 or IPv6
    // address in text, counts.
    std::optional<IpAddr> friend_address;
    // Upgrade to a WebSocket; anything else gets the text page.
    bool is_upgrade() const { return get && upgrade && key.has_value(); }
};
// Reads a request head, and header lines that came after it in the same bytes (invalid UTF-8
// is replaced, not refused); a head without its blank line gives nothing.
Request parse_request(std::span<const std::uint8_t> bytes);

// The answers, byte for byte.
std::string text_page();
std::string busy_answer();
std::string switching_answer(std::string_view key);

// ---- frames ----

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> payload;  // unmasked
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The parser's verdict on the bytes read so far for one frame.
struct NeedMore {
    std::size_t total = 0;  // the frame needs at least this many bytes in all
};
struct Parsed {
    Frame frame;
    std::size_t size = 0;  // bytes that the frame took
};
struct FrameError {
    std::string_view reason;  // "unmasked client frame", "frame too large", ...
};
using FrameParse = std::variant<NeedMore, Parsed, FrameError>;

// Parses one client frame from the front of `bytes`. A caller that reads exactly up to
// NeedMore::total each time never reads past the frame. Errors come as soon as the bytes that
// show them have arrived. A data frame holds at most a datagram (max_datagram), and so does a
// message put together from frames.
FrameParse parse_frame(std::span<const std::uint8_t> bytes);

// What the main loop does after one frame of a peer.
struct Deliver {
    std::vector<std::uint8_t> message;
};
struct SendPong {
    std::vector<std::uint8_t> payload;
};
struct CloseAndEnd {};
struct End {};
struct Nothing {};
using Action = std::variant<Nothing, Deliver, SendPong, CloseAndEnd, End>;

// Puts fragmented binary messages together and decides what each frame means. Messages of a
// size no datagram has are dropped here; the connection stays.
class Assembler {
public:
    Action on_frame(Frame frame);

private:
    std::vector<std::uint8_t> partial_;
    bool assembling_ = false;
};

// Server frames are never masked and always have FIN set.
inline constexpr std::uint8_t binary_head = 0x82;
inline constexpr std::uint8_t pong_head = 0x8A;
// The bytes of a server frame with a payload of this size.
std::size_t frame_size(std::size_t payload);
// Appends a server frame; false, and nothing appended, when the payload does not fit the
// 16-bit length.
bool append_frame(std::vector<std::uint8_t>& out, std::uint8_t head,
                  std::span<const std::uint8_t> payload);
// The frame for a queue item; none when the payload does not fit the 16-bit length.
std::optional<std::vector<std::uint8_t>> encode(const WsOut& item);
// The keep-alive ping and the close frame.
inline constexpr std::uint8_t ping_frame[] = {0x89, 0x03, 'h', 'l', 'v'};
inline constexpr std::uint8_t close_frame[] = {0x88, 0x00};

// Connections between their accept and their answer; a newcomer beyond these closes the oldest.
inline constexpr std::size_t max_handshakes = 64;
// Live peers that one friend address (the Cf-Connecting-Ip of their requests) may hold.
inline constexpr std::size_t max_peers_per_friend = 8;
// What may wait for a slow peer, in bytes: 128 of the largest frames (154,112 bytes), as many
// datagrams as a peer's queue of 128 held before it had one writer. Beyond it a datagram for
// the peer is dropped, as UDP may drop one.
inline constexpr std::size_t max_backlog = 128 * (max_datagram + 4);

struct Options {
    // Quiet time after which a peer is pinged.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
    // How long a friend's peer may go without a joined player: from its upgrade, or from when
    // its player left. The hub asks every tenth of it. A peer without a friend address comes
    // from this PC and has no such limit.
    std::chrono::milliseconds unclaimed_limit = std::chrono::seconds(10);
};

using Instant = std::chrono::steady_clock::time_point;
// What the main loop does with a peer's message: the peer's address and the message.
using MessageTaker = std::function<void(const SockAddr& from, std::span<const std::uint8_t>)>;
// Whether a joined player holds the peer address (the server's player table answers).
using PlayerQuery = std::function<bool(const SockAddr& address)>;

// What the hub needs from the loop while it works on its connections.
struct LoopHooks {
    const MessageTaker& take;
    const PlayerQuery& carries_player;
};

class Hub;  // the hub's connections, in ws.cpp

}  // namespace ws

// The bridge. The main loop owns it and every one of its connections: the listener, the
// connections in their handshake and the peers all sit in the loop's poller, and the hub reads
// and writes them only when the loop tells it what the poller found, never waiting. There is
// no thread and no lock.
class WsHub {
public:
    // Listens on 127.0.0.1 with a port that the system picks, watched by `poller`, which must
    // outlive the hub.
    static net::Result<WsHub> start(net::Poller& poller, ws::Options options = {});

    WsHub(WsHub&&) noexcept;
    WsHub& operator=(WsHub&&) noexcept;
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;
    ~WsHub();

    // Queues `bytes` for the peer at `address` as one binary message and writes what the
    // connection takes at once. True when the address is a peer's, even if the datagram had
    // to be dropped because the peer's backlog is full; false otherwise. Never waits.
    bool send(const SockAddr& address, std::span<const std::uint8_t> bytes);

    // The hub's one step, after each wait of the poller: takes new connections, reads the
    // requests and the peers' frames that `ready` says are there, handing each whole message
    // to `loop.take`, writes what the peers have room for, and ends what is due by `now`.
    void service(std::span<const net::Readiness> ready, ws::Instant now, const ws::LoopHooks& loop);
    // When the hub must be serviced again though nothing arrives; none while nothing is due.
    std::optional<ws::Instant> next_deadline() const;

    // Stops: every peer gets its close frame, as far as its connection takes it at once, and
    // every connection and the listener close. Running it again does nothing more.
    void shutdown();

    // The listener's port; cloudflared is pointed at http://127.0.0.1:{port}.
    std::uint16_t port() const { return port_; }
    // Upgraded peers right now, and connections in their handshake.
    std::size_t peer_count() const;
    std::size_t handshake_count() const;
    // The server's bans, all of them, after any console command: a banned peer address is
    // never handed to another friend.
    void set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans);
    // A tunnel friend's own address behind its stand-in (ws::PeerAddresses::friend_of), and the
    // stand-in a friend's address gets from now on (ws::PeerAddresses::stand_in_for): what a
    // ban records, and what a ban read at start is enforced at.
    std::optional<IpAddr> friend_address_of(const IpAddr& stand_in) const;
    std::optional<IpAddr> stand_in_for(const IpAddr& friend_address);

private:
    explicit WsHub(std::unique_ptr<ws::Hub> hub, std::uint16_t port);

    std::unique_ptr<ws::Hub> hub_;
    std::uint16_t port_ = 0;
};

}  // namespace halvard
