// The client side of the WebSocket bridge, as a trainer that cannot reach the UDP port speaks
// it: the upgrade request with a random key, the check of the server's answer, masked binary
// frames out and the server's unmasked frames in. Pure functions over bytes; the link that
// moves them over TCP lives in sim_link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <halvard/proto/wire.hpp>

namespace halvard::sim {

inline constexpr std::size_t ws_max_answer_head = 8192;
// The bridge never sends more than a datagram; anything far larger is not a bridge.
inline constexpr std::size_t ws_max_message = 65535;

inline constexpr std::uint8_t ws_op_continuation = 0x0;
inline constexpr std::uint8_t ws_op_text = 0x1;
inline constexpr std::uint8_t ws_op_binary = 0x2;
inline constexpr std::uint8_t ws_op_close = 0x8;
inline constexpr std::uint8_t ws_op_ping = 0x9;
inline constexpr std::uint8_t ws_op_pong = 0xA;

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string ws_random_key();
// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string ws_expected_accept(std::string_view key);
// The upgrade request for ws://host:port/.
std::string ws_upgrade_request(std::string_view host, std::uint16_t port, std::string_view key);

// Where the answer head ends (the index after CR LF CR LF), once it has arrived.
std::optional<std::size_t> ws_head_end(ByteView bytes);
// Checks an answer head against the key: none when it switches protocols with the right
// accept value, else what was wrong, as a short lower-case reason.
std::optional<std::string> ws_check_answer(std::string_view head, std::string_view key);

// One masked client frame with FIN set; `payload` must fit a 16-bit length.
Bytes ws_client_frame(std::uint8_t opcode, ByteView payload, std::array<std::uint8_t, 4> mask);
// The same with a random mask.
Bytes ws_client_frame(std::uint8_t opcode, ByteView payload);

struct WsFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    Bytes payload;
    friend bool operator==(const WsFrame&, const WsFrame&) = default;
};
struct WsNeedMore {
    std::size_t total = 0;  // the frame needs at least this many bytes
};
struct WsParsed {
    WsFrame frame;
    std::size_t size = 0;  // bytes the frame took
};
struct WsBad {
    std::string reason;
};
using WsParse = std::variant<WsNeedMore, WsParsed, WsBad>;

// One server frame from the front of `bytes`. Servers never mask; a masked frame is refused.
WsParse parse_server_frame(ByteView bytes);

// What the stream of server frames means to the client.
struct WsMessage {
    Bytes bytes;  // one whole binary message: a datagram
};
struct WsPing {
    Bytes payload;  // to be echoed in a pong
};
struct WsClosed {
    std::string reason;  // "closed by the server", or the framing fault
};
using WsEvent = std::variant<WsMessage, WsPing, WsClosed>;

// Collects received bytes and turns them into events, putting fragmented messages together.
// After a WsClosed nothing more comes out.
class WsInbound {
public:
    void feed(ByteView bytes);
    std::optional<WsEvent> next();

private:
    Bytes buf_;
    Bytes partial_;
    bool assembling_ = false;
    bool closed_ = false;
};

}  // namespace halvard::sim
