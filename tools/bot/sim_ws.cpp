// The WebSocket client codec: handshake texts, masked frames out, server frames in.
#include "sim_ws.hpp"

#include <algorithm>
#include <cctype>

#include <halvard/proto/client.hpp>

#include "ws/base64.hpp"
#include "ws/sha1.hpp"

namespace halvard::sim {

namespace {

// The client's half of a WebSocket connection, working on bytes alone without touching a socket.
// The caller sends ws_upgrade_request with a key, waits until ws_head_end finds the end of the
// answer, and passes that head with the same key to ws_check_answer. From then on ws_client_frame
// wraps what goes out, while WsInbound gathers received bytes through feed and hands out events
// through next, which cuts frames off with parse_server_frame. Once WsInbound has reported
// WsClosed it stays closed.
constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // tolower is undefined for negative values, which a plain char above 0x7F can be, hence
        // the cast to unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Returns a view into the caller's text, so that text has to outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::array<std::uint8_t, 4> random_mask() {
    const std::uint32_t v = client::random_u32();
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

// Four masks of 4 bytes make the 16 random bytes the handshake asks for, or 24 characters in
// base64.
std::string ws_random_key() {
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); i += 4) {
        const auto m = random_mask();
        std::copy(m.begin(), m.end(), raw.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return base64_encode(raw);
}

// Hashes the key as the text that was sent, not the bytes it decodes to, followed by the fixed
// GUID. The server does the same, which proves that it understood the upgrade.
std::string ws_expected_accept(std::string_view key) {
    Sha1 s;
    s.update(key);
    s.update(accept_guid);
    const Sha1Digest digest = s.finish();
    return base64_encode(digest);
}

std::string ws_upgrade_request(std::string_view host, std::uint16_t port, std::string_view key) {
    std::string r = "GET / HTTP/1.1\r\n";
    r += "Host: " + std::string(host) + ":" + std::to_string(port) + "\r\n";
    r += "Upgrade: websocket\r\n";
    r += "Connection: Upgrade\r\n";
    r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    r += "Sec-WebSocket-Version: 13\r\n\r\n";
    return r;
}

std::optional<std::size_t> ws_head_end(ByteView bytes) {
    static constexpr std::uint8_t end[] = {'\r', '\n', '\r', '\n'};
    const auto it = std::search(bytes.begin(), bytes.end(), std::begin(end), std::end(end));
    if (it == bytes.end()) {
        return std::nullopt;
    }
    // Counts the blank line in: for a 14-byte status line with no headers the match is at 14 and
    // the result is 18. Bytes from there on already belong to the first frames.
    return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

// Returns what is wrong with the answer, so an empty result means that the upgrade succeeded.
std::optional<std::string> ws_check_answer(std::string_view head, std::string_view key) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status = head.substr(0, line_end);
    // "HTTP/1.1 101 Switching Protocols": the code is the second word.
    const std::size_t space = status.find(' ');
    if (space == std::string_view::npos || status.substr(space + 1, 3) != "101") {
        std::string shown(trim(status));
        if (shown.empty()) {
            return "an empty answer";
        }
        return "the bridge answered \"" + shown.substr(0, 80) + "\"";
    }
    bool upgrade = false;
    std::optional<std::string> accept;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string_view::npos) {
            next = head.size();
        }
        const std::string_view line = head.substr(pos, next - pos);
        // After the last line this lies past the end of head, which ends the loop before another
        // substr.
        pos = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // Header names are compared in lower case because HTTP ignores their case. The accept
        // value keeps its own, since case matters in base64.
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "upgrade" && lower(value) == "websocket") {
            upgrade = true;
        }
        if (name == "sec-websocket-accept") {
            accept = std::string(value);
        }
    }
    if (!upgrade) {
        return "the answer does not upgrade to websocket";
    }
    if (!accept) {
        return "the answer has no Sec-WebSocket-Accept";
    }
    if (*accept != ws_expected_accept(key)) {
        return "the answer's Sec-WebSocket-Accept is wrong";
    }
    return std::nullopt;
}

// Builds one complete frame with the 7-bit or the 16-bit length form, so a payload may have at
// most 65535 bytes. The 8 extra bytes reserved are the largest header: 2 fixed, 2 for the length
// and 4 for the mask.
Bytes ws_client_frame(std::uint8_t opcode, ByteView payload, std::array<std::uint8_t, 4> mask) {
    Bytes f;
    f.reserve(payload.size() + 8);
    // The high bit marks the final frame, so a message is never split: binary, opcode 2, starts
    // with 0x82.
    f.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0F)));
    if (payload.size() < 126) {
        f.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else {
        f.push_back(0x80 | 126);
        // High byte first: 300 bytes are written as 0x01 0x2C.
        f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    f.insert(f.end(), mask.begin(), mask.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        f.push_back(static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]));
    }
    return f;
}

Bytes ws_client_frame(std::uint8_t opcode, ByteView payload) {
    return ws_client_frame(opcode, payload, random_mask());
}

// Reads one frame from the front of the buffer without consuming anything. WsNeedMore carries the
// total size needed from the frame's start, not the number of bytes still missing.
WsParse parse_server_frame(ByteView bytes) {
    if (bytes.size() < 2) {
        return WsNeedMore{2};
    }
    const bool fin = (bytes[0] & 0x80) != 0;
    const std::uint8_t opcode = bytes[0] & 0x0F;
    if ((bytes[1] & 0x80) != 0) {
        return WsBad{"masked server frame"};
    }
    std::size_t head = 2;
    std::uint64_t len = bytes[1] & 0x7F;
    if (len == 126) {
        head = 4;
        if (bytes.size() < head) {
            return WsNeedMore{head};
        }
        len = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    } else if (len == 127) {
        head = 10;
        if (bytes.size() < head) {
            return WsNeedMore{head};
        }
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            len = (len << 8) | bytes[i];
        }
    }
    const bool control = (opcode & 0x08) != 0;
    // The protocol limits control frames to 125 bytes and forbids splitting them, so that they can
    // slip in between the fragments of a message.
    if (control && (len > 125 || !fin)) {
        return WsBad{"bad control frame"};
    }
    // Checked before the sum below, so a huge 64-bit length can neither overflow it nor keep the
    // caller waiting for bytes.
    if (len > ws_max_message) {
        return WsBad{"frame too large"};
    }
    const std::size_t total = head + static_cast<std::size_t>(len);
    if (bytes.size() < total) {
        return WsNeedMore{total};
    }
    WsParsed p;
    p.frame.fin = fin;
    p.frame.opcode = opcode;
    p.frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head),
                           bytes.begin() + static_cast<std::ptrdiff_t>(total));
    p.size = total;
    return p;
}

void WsInbound::feed(ByteView bytes) {
    if (closed_) {
        return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Call it until it returns nothing, as one feed may complete several frames. Pongs and unfinished
// fragments yield no event; the loop just moves on to the next frame.
std::optional<WsEvent> WsInbound::next() {
    while (!closed_) {
        WsParse parse = parse_server_frame(buf_);
        if (std::holds_alternative<WsNeedMore>(parse)) {
            return std::nullopt;
        }
        if (auto* bad = std::get_if<WsBad>(&parse)) {
            closed_ = true;
            return WsClosed{bad->reason};
        }
        WsParsed& p = std::get<WsParsed>(parse);
        // The frame holds its own copy of the payload, so its bytes can go now. They must go
        // before any return below, or the next call would parse the same frame again.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(p.size));
        WsFrame& f = p.frame;
        switch (f.opcode) {
            case ws_op_binary:
            case ws_op_continuation: {
                const bool starts = f.opcode == ws_op_binary;
                // A binary frame may come only when no message is being assembled, and a
                // continuation only when one is. Equal flags mean one of the two wrong cases.
                if (starts == assembling_) {
                    closed_ = true;
                    return WsClosed{"broken fragmentation"};
                }
                // The parser limits single frames; this limits their sum, or endless small
                // fragments could grow the message without bound.
                if (partial_.size() + f.payload.size() > ws_max_message) {
                    closed_ = true;
                    return WsClosed{"message too large"};
                }
                partial_.insert(partial_.end(), f.payload.begin(), f.payload.end());
                assembling_ = !f.fin;
                if (f.fin) {
                    WsMessage m{std::move(partial_)};
                    // A moved-from vector has no promised content, so it is emptied before the
                    // next message.
                    partial_.clear();
                    return m;
                }
                break;
            }
            case ws_op_ping:
                // May come in the middle of a fragmented message; partial_ is left alone, so the
                // assembly continues afterwards. Answering is up to the caller.
                return WsPing{std::move(f.payload)};
            case ws_op_pong:
                break;
            case ws_op_close:
                closed_ = true;
                return WsClosed{"closed by the server"};
            // Text frames end up here as well, since only binary messages are accepted.
            default:
                closed_ = true;
                return WsClosed{"unexpected opcode " + std::to_string(f.opcode)};
        }
    }
    return std::nullopt;
}

}  // namespace halvard::sim
