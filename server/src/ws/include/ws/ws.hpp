// The WebSocket bridge: trainers that cannot reach the UDP port connect through cloudflared
// to a TCP listener on 127.0.0.1, and each upgraded connection becomes a peer with a made-up
// address in 127.0.2.0/24. The main loop reads the peers' connections in its own wait, and
// their binary messages reach the server as datagrams from that address, with no thread in
// between; datagrams for that address go back as binary messages.
//
// The request parser, the frame parser and the message assembler below are pure functions
// over bytes, so that they can be tested on tables and fuzzed; the hub only moves bytes
// between sockets and them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net.hpp"
#include "platform/poller.hpp"
#include "sync/channel.hpp"
#include "sync/stop_flag.hpp"
#include "ws/peer_addresses.hpp"

namespace halvard {

// One item on a peer's outgoing queue.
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
inline constexpr std::size_t queue_capacity = 128;
inline constexpr std::size_t max_request = 8192;  // request head, bytes
inline constexpr std::size_t request_chunk = 512;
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

// A server frame (never masked, FIN set) for a queue item; none when the payload does not fit
// the 16-bit length.
std::optional<std::vector<std::uint8_t>> encode(const WsOut& item);
// The writer's keep-alive ping and its close frame.
inline constexpr std::uint8_t ping_frame[] = {0x89, 0x03, 'h', 'l', 'v'};
inline constexpr std::uint8_t close_frame[] = {0x88, 0x00};

struct Options {
    // Quiet time after which the writer pings the peer.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
};

struct PeerTable;   // the peers and their queues, shared by every bridge thread
class PeerThreads;  // the threads of the accepted connections
class PeerReaders;  // the main loop's side of the peers' connections

using Instant = std::chrono::steady_clock::time_point;
// What the main loop does with a peer's message: the peer's address and the message.
using MessageTaker = std::function<void(const SockAddr& from, std::span<const std::uint8_t>)>;
// Where the main loop puts the peers' connections for its wait.
using ConnectionsWatch = std::function<void(std::span<const net::Socket* const>)>;

}  // namespace ws

// The bridge. Owned by the main loop; shutdown() (also run by the destructor) stops it.
class WsHub {
public:
    // Listens on 127.0.0.1 with a port that the system picks, and starts accepting. A new
    // peer raises `wake`, which must outlive the hub's threads (shutdown ends them).
    static net::Result<WsHub> start(StopFlag stop, const net::Waker& wake,
                                    ws::Options options = {});

    WsHub(WsHub&&) noexcept = default;
    WsHub& operator=(WsHub&& other) noexcept;
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;
    ~WsHub();

    // Sends `bytes` to the peer at `address`: straight onto its connection when nothing is
    // queued for it, otherwise through its queue. True when the address is a peer's, even if
    // the datagram had to be dropped because its queue was full; false otherwise. Never blocks.
    bool send(const SockAddr& address, std::span<const std::uint8_t> bytes);
    // Sets the stop flag, closes every peer and waits for the accept thread and every peer's
    // threads. Running it again does nothing more. On the main loop's thread, like the calls
    // below.
    void shutdown();

    // ---- the main loop's side: it reads the peers' connections itself ----

    // Changes whenever a peer comes or goes; the loop then calls watch_peers before it waits.
    std::uint64_t peers_version() const;
    // Calls `watch` with the connections to wait on from now on, in the order that read_peer
    // numbers them, then closes the connections of the peers that have gone.
    void watch_peers(const ws::ConnectionsWatch& watch);
    // Reads what waits on the connection of peer `index` (of the last watch) without waiting,
    // and passes each whole message of a datagram's size to `take`. A peer that leaves, breaks
    // a framing rule or fails is ended here.
    void read_peer(std::size_t index, ws::Instant now, const ws::MessageTaker& take);
    // When a peer that paused inside a frame is to be dropped; none while none is in a frame.
    std::optional<ws::Instant> frame_deadline() const;
    // Ends every peer whose pause inside a frame has reached the limit by `now`.
    void end_stalled(ws::Instant now);

    // The listener's port; cloudflared is pointed at http://127.0.0.1:{port}.
    std::uint16_t port() const { return port_; }
    // Registered peers right now.
    std::size_t peer_count() const;
    // The server's bans, all of them, after any console command: a banned peer address is
    // never handed to another friend.
    void set_banned(const std::unordered_set<IpAddr, IpAddrHash>& bans);
    // A tunnel friend's own address behind its stand-in (ws::PeerAddresses::friend_of), and the
    // stand-in a friend's address gets from now on (ws::PeerAddresses::stand_in_for): what a
    // ban records, and what a ban read at start is enforced at.
    std::optional<IpAddr> friend_address_of(const IpAddr& stand_in) const;
    std::optional<IpAddr> stand_in_for(const IpAddr& friend_address);

private:
    WsHub() = default;
    // Takes every peer out of the table and queues a Close for its writer.
    void close_peer_queues();

    std::shared_ptr<ws::PeerTable> peers_;
    std::shared_ptr<ws::PeerThreads> peer_threads_;
    std::shared_ptr<ws::PeerReaders> readers_;
    StopFlag stop_;
    std::optional<std::thread> accept_thread_;
    std::uint16_t port_ = 0;
};

}  // namespace halvard
