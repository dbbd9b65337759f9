// The bridge's byte-level pieces. The first input byte picks the part:
//  - 0 mod 3: a request head for request_complete and parse_request; an upgrade always carries
//    a non-empty key of at most 128 bytes without surrounding blanks, and the answer built from
//    it is one header block with no line that the key could have added;
//  - 1 mod 3: a client byte stream read the way a peer's thread reads it, asking the frame
//    parser for exactly the bytes it still needs, and each frame put through the assembler:
//    the parser never asks for bytes it then does not use, never takes more than it was given,
//    agrees with itself when the same frame arrives in pieces, and every delivered message is
//    a datagram-sized binary message;
//  - 2 mod 3: server frames for queue items, masked as a client would and parsed back.
#include <algorithm>
#include <variant>

#include <halvard/proto/wire.hpp>

#include "fuzz_common.hpp"
#include "ws/ws.hpp"

namespace halvard {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

void handshake(std::span<const std::uint8_t> bytes) {
    const bool complete = ws::request_complete(bytes);
    const char end[] = "\r\n\r\n";
    FUZZ_CHECK(complete == (std::search(bytes.begin(), bytes.end(), end, end + 4) != bytes.end()));
    const ws::Request req = ws::parse_request(bytes);
    if (req.key) {
        const std::string& key = *req.key;
        FUZZ_CHECK(!key.empty() && key.size() <= ws::max_key);
        FUZZ_CHECK(!blank(key.front()) && !blank(key.back()));
        FUZZ_CHECK(key.find("\r\n") == std::string::npos);
    }
    if (!req.is_upgrade()) {
        return;
    }
    const std::string answer = ws::switching_answer(*req.key);
    // One head: its only blank line is the last thing in it.
    FUZZ_CHECK(answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(answer.find("\r\n\r\n") == answer.size() - 4);
    // The accept value is Base64 of a 20-byte digest: 28 characters.
    const std::string accept = ws_accept_key(*req.key);
    FUZZ_CHECK(accept.size() == 28 && accept.back() == '=');
}

void stream(std::span<const std::uint8_t> bytes) {
    ws::Assembler assembler;
    std::size_t pos = 0;
    for (int frames = 0; frames < 64 && pos < bytes.size(); ++frames) {
        // As a stream cut anywhere may bring it: start with what the parser asks for and
        // add exactly the missing bytes each time.
        std::size_t have = std::min<std::size_t>(2, bytes.size() - pos);
        ws::FrameParse parsed = ws::parse_frame(bytes.subspan(pos, have));
        while (const auto* more = std::get_if<ws::NeedMore>(&parsed)) {
            FUZZ_CHECK(more->total > have);
            if (pos + more->total > bytes.size()) {
                return;  // the peer went quiet mid-frame
            }
            have = more->total;
            parsed = ws::parse_frame(bytes.subspan(pos, have));
        }
        if (std::holds_alternative<ws::FrameError>(parsed)) {
            // The whole rest gives the same verdict: errors show as soon as their bytes arrive.
            FUZZ_CHECK(std::holds_alternative<ws::FrameError>(ws::parse_frame(bytes.subspan(pos))));
            return;
        }
        const auto& ok = std::get<ws::Parsed>(parsed);
        FUZZ_CHECK(ok.size == have);
        // Parsing the frame with more bytes behind it gives the same frame.
        const ws::FrameParse longer = ws::parse_frame(bytes.subspan(pos));
        const auto* again = std::get_if<ws::Parsed>(&longer);
        FUZZ_CHECK(again && again->size == ok.size && again->frame == ok.frame);
        const std::size_t limit = ok.frame.opcode >= 8 ? ws::max_control : max_datagram;
        FUZZ_CHECK(ok.frame.payload.size() <= limit);
        pos += ok.size;

        const ws::Action action = assembler.on_frame(ok.frame);
        if (const auto* d = std::get_if<ws::Deliver>(&action)) {
            FUZZ_CHECK(valid_datagram_size(d->message.size()));
        } else if (const auto* pong = std::get_if<ws::SendPong>(&action)) {
            FUZZ_CHECK(ok.frame.opcode == 0x9 && pong->payload == ok.frame.payload);
            const auto frame = ws::encode(WsOut{WsOut::Pong{pong->payload}});
            FUZZ_CHECK(frame && frame->size() == 2 + pong->payload.size());
        } else if (std::holds_alternative<ws::CloseAndEnd>(action) ||
                   std::holds_alternative<ws::End>(action)) {
            return;
        }
    }
}

void server_frames(fuzz::Input& in) {
    const std::uint8_t kind = in.u8();
    const auto payload = in.bytes(in.u16());
    const std::uint8_t key[4] = {in.u8(), in.u8(), in.u8(), in.u8()};
    WsOut item;
    if (kind % 3 == 0) {
        item.kind = WsOut::Binary{{payload.begin(), payload.end()}};
    }
    if (kind % 3 == 1) {
        item.kind = WsOut::Pong{{payload.begin(), payload.end()}};
    }
    if (kind % 3 == 2) {
        item.kind = WsOut::Close{};
    }
    const auto frame = ws::encode(item);
    FUZZ_CHECK(frame);
    // Server frames are never masked, so the client-frame parser refuses them as they are.
    FUZZ_CHECK(frame->size() >= 2 && ((*frame)[1] & 0x80) == 0);
    FUZZ_CHECK(std::holds_alternative<ws::FrameError>(ws::parse_frame(*frame)));

    // Masked the way a client masks, it parses back to the same payload.
    const std::size_t head = ((*frame)[1] & 0x7F) == 126 ? 4 : 2;
    std::vector<std::uint8_t> masked(frame->begin(),
                                     frame->begin() + static_cast<std::ptrdiff_t>(head));
    masked[1] |= 0x80;
    masked.insert(masked.end(), key, key + 4);
    for (std::size_t i = head; i < frame->size(); ++i) {
        masked.push_back(static_cast<std::uint8_t>((*frame)[i] ^ key[(i - head) % 4]));
    }
    const ws::FrameParse parsed = ws::parse_frame(masked);
    const std::size_t n = frame->size() - head;
    const std::size_t limit = ((*frame)[0] & 0x0F) >= 8 ? ws::max_control : max_datagram;
    if (n > limit) {
        FUZZ_CHECK(std::holds_alternative<ws::FrameError>(parsed));
        return;
    }
    const auto* ok = std::get_if<ws::Parsed>(&parsed);
    FUZZ_CHECK(ok && ok->size == masked.size() && ok->frame.fin);
    FUZZ_CHECK(std::equal(ok->frame.payload.begin(), ok->frame.payload.end(),
                          frame->begin() + static_cast<std::ptrdiff_t>(head), frame->end()));
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using namespace halvard;
    std::vector<fuzz::Seed> out;
    const auto tagged = [&out](std::uint8_t tag, std::string_view text) {
        fuzz::Seed s = {tag};
        s.insert(s.end(), text.begin(), text.end());
        out.push_back(std::move(s));
    };
    tagged(0,
           "GET / HTTP/1.1\r\nHost: 127.0.0.1:1234\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    tagged(0, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    // A fragmented binary message (3 + 5 bytes), a ping, a binary message of 130 bytes (16-bit
    // length) and a close, masked as a client masks them.
    fuzz::Seed frames = {1};
    const auto frame = [&frames](std::uint8_t first, std::vector<std::uint8_t> payload) {
        constexpr std::uint8_t key[4] = {1, 2, 3, 4};
        frames.push_back(first);
        if (payload.size() < 126) {
            frames.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        } else {
            frames.insert(frames.end(), {0xFE, static_cast<std::uint8_t>(payload.size() >> 8),
                                         static_cast<std::uint8_t>(payload.size())});
        }
        frames.insert(frames.end(), key, key + 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frames.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i % 4]));
        }
    };
    frame(0x02, {'M', 'Y', 'C'});
    frame(0x80, {'P', 2, 1, 0, 0});
    frame(0x89, {'h', 'i'});
    std::vector<std::uint8_t> long_message(130);
    for (std::size_t i = 0; i < long_message.size(); ++i) {
        long_message[i] = static_cast<std::uint8_t>(i);
    }
    frame(0x82, long_message);
    frame(0x88, {});
    out.push_back(std::move(frames));
    out.push_back({2, 0, 0x20, 0x00});
    out.push_back({2, 1, 0x7D, 0x00});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            halvard::handshake(rest);
            break;
        case 1:
            halvard::stream(rest);
            break;
        default: {
            halvard::fuzz::Input in(rest.data(), rest.size());
            halvard::server_frames(in);
        }
    }
    return 0;
}
