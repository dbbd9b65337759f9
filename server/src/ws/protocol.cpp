// The bridge's protocol: the opening handshake and the frame rules, all pure functions over
// bytes; the peer addresses are in peer_addresses.cpp, the hub in ws.cpp.
#include "ws/ws.hpp"

#include <halvard/proto/utf8.hpp>
#include <halvard/proto/wire.hpp>

#include <algorithm>
#include <cstring>

#include "text/ascii_text.hpp"
#include "text/http_head.hpp"
#include "ws/base64.hpp"
#include "ws/sha1.hpp"

namespace halvard {

namespace {

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string ws_accept_key(std::string_view key) {
    Sha1 s;
    s.update(key);
    s.update(accept_guid);
    const auto digest = s.finish();
    return base64_encode(digest);
}

namespace ws {

namespace {

Action deliver(std::vector<std::uint8_t> message) {
    // Only a datagram's sizes pass, as over UDP; the peer may stay.
    if (!valid_datagram_size(message.size())) {
        return Nothing{};
    }
    return Deliver{std::move(message)};
}

}  // namespace

// ---- the opening handshake ----

namespace {

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the upgrade needs from some header fields, in the order sent: any Upgrade: websocket
// counts, and the last key of an acceptable size.
void read_upgrade_fields(const std::vector<text::HttpField>& fields, Request& req) {
    for (const text::HttpField& field : fields) {
        if (text::iequals(field.name, "Upgrade")) {
            req.upgrade = req.upgrade || text::iequals(field.value, "websocket");
        } else if (text::iequals(field.name, "Sec-WebSocket-Key")) {
            if (!field.value.empty() && field.value.size() <= max_key) {
                req.key = std::string(field.value);
            }
        }
    }
}

// The friend's address from the one Cf-Connecting-Ip field of the head; none for no such field,
// for more than one, and for a value that is not exactly one address.
std::optional<IpAddr> read_friend_address(const text::HttpHead& head) {
    const auto values = head.values("Cf-Connecting-Ip");
    if (values.size() != 1) {
        return std::nullopt;
    }
    return IpAddr::parse(values.front());
}

}  // namespace

bool request_complete(std::span<const std::uint8_t> bytes) {
    return request_head_size(bytes).has_value();
}

std::optional<std::size_t> request_head_size(std::span<const std::uint8_t> bytes) {
    return text::stream_head_size(text_of(bytes));
}

Request parse_request(std::span<const std::uint8_t> bytes) {
    const std::string decoded = utf8::lossy(bytes);
    Request req;
    const text::HeadParse parsed = text::parse_http_head(decoded);
    const auto* head = std::get_if<text::HttpHead>(&parsed);
    if (!head) {
        return req;
    }
    req.get = head->start_line.starts_with("GET ");
    read_upgrade_fields(head->fields, req);
    // From the head alone: what follows it came from the friend, who could write any header.
    req.friend_address = read_friend_address(*head);
    // Bytes given past the empty line (a read may bring them with the head): those that look
    // like header fields count as well.
    read_upgrade_fields(text::parse_http_fields(head->rest), req);
    return req;
}

std::string text_page() {
    const std::string body = "Halvard co-op server. Join from the in-game Online menu.\n";
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

std::string busy_answer() {
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Length: 0\r\n"
           "Connection: close\r\n"
           "\r\n";
}

std::string switching_answer(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           ws_accept_key(key) + "\r\n\r\n";
}

// ---- frames ----

FrameParse parse_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) {
        return NeedMore{2};
    }
    const bool fin = (bytes[0] & 0x80) != 0;
    const std::uint8_t opcode = bytes[0] & 0x0F;
    if ((bytes[1] & 0x80) == 0) {
        return FrameError{"unmasked client frame"};
    }
    const std::uint8_t code = bytes[1] & 0x7F;
    std::size_t head = 2;
    std::size_t length = code;
    if (code == 126) {
        if (bytes.size() < 4) {
            return NeedMore{4};
        }
        length = std::size_t{bytes[2]} << 8 | bytes[3];
        head = 4;
    } else if (code == 127) {
        return FrameError{"frame too large"};
    }
    const std::size_t limit = opcode >= 8 ? max_control : max_datagram;
    if (length > limit) {
        return FrameError{"payload exceeds limit"};
    }
    const std::size_t total = head + 4 + length;
    if (bytes.size() < total) {
        return NeedMore{total};
    }

    const std::uint8_t* key = bytes.data() + head;
    Parsed out;
    out.frame.fin = fin;
    out.frame.opcode = opcode;
    out.frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head + 4),
                             bytes.begin() + static_cast<std::ptrdiff_t>(total));
    for (std::size_t i = 0; i < length; ++i) {
        out.frame.payload[i] ^= key[i % 4];
    }
    out.size = total;
    return out;
}

Action Assembler::on_frame(Frame frame) {
    switch (frame.opcode) {
        case 0x2:
            if (assembling_) {
                return End{};
            }
            if (frame.fin) {
                return deliver(std::move(frame.payload));
            }
            partial_ = std::move(frame.payload);
            assembling_ = true;
            return Nothing{};
        case 0x0: {
            if (!assembling_) {
                return End{};
            }
            if (partial_.size() + frame.payload.size() > max_datagram) {
                return End{};
            }
            partial_.insert(partial_.end(), frame.payload.begin(), frame.payload.end());
            if (!frame.fin) {
                return Nothing{};
            }
            assembling_ = false;
            return deliver(std::exchange(partial_, {}));
        }
        case 0x8:
            return CloseAndEnd{};
        case 0x9:
            return SendPong{std::move(frame.payload)};
        case 0xA:
            return Nothing{};
        default:
            // Text frames and reserved opcodes: the game speaks binary only.
            return End{};
    }
}

std::size_t frame_size(std::size_t payload) {
    return 1 + (payload < 126 ? 1 : 3) + payload;
}

bool append_frame(std::vector<std::uint8_t>& out, std::uint8_t head,
                  std::span<const std::uint8_t> payload) {
    const std::size_t size = payload.size();
    if (size >= 65536) {
        return false;
    }
    out.push_back(head);
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

std::optional<std::vector<std::uint8_t>> encode(const WsOut& item) {
    std::vector<std::uint8_t> out;
    if (const auto* binary = std::get_if<WsOut::Binary>(&item.kind)) {
        out.reserve(frame_size(binary->bytes.size()));
        if (!append_frame(out, binary_head, binary->bytes)) {
            return std::nullopt;
        }
    } else if (const auto* pong = std::get_if<WsOut::Pong>(&item.kind)) {
        if (!append_frame(out, pong_head, pong->payload)) {
            return std::nullopt;
        }
    } else {
        out.assign(std::begin(close_frame), std::end(close_frame));
    }
    return out;
}

}  // namespace ws
}  // namespace halvard
