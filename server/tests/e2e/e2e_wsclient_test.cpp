// The simulator's WebSocket client against the bridge's own handshake and frame rules: what
// the client writes must be what the bridge accepts, and what the bridge writes must read
// back as the same datagrams.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "sim_ws.hpp"
#include "ws/ws.hpp"

namespace halvard::sim {
namespace {

Bytes payload_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return b;
}

ByteView bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SimWebSocket, AcceptValueOfTheProtocolsSampleKey) {
    EXPECT_EQ(ws_expected_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(SimWebSocket, TheBridgeTakesTheUpgradeRequestAndItsAnswerChecksOut) {
    const std::string key = ws_random_key();
    EXPECT_EQ(key.size(), 24u);
    EXPECT_NE(key, ws_random_key());
    const std::string request = ws_upgrade_request("127.0.0.1", 40000, key);
    ASSERT_TRUE(ws::request_complete(bytes_of(request)));
    const ws::Request parsed = ws::parse_request(bytes_of(request));
    EXPECT_TRUE(parsed.is_upgrade());
    EXPECT_EQ(parsed.key, key);

    struct Case {
        std::string answer;
        std::optional<std::string> wrong;
    };
    const std::vector<Case> cases = {
        {ws::switching_answer(key), std::nullopt},
        {ws::switching_answer("another key"), "the answer's Sec-WebSocket-Accept is wrong"},
        {ws::busy_answer(), "the bridge answered \"HTTP/1.1 503 Service Unavailable\""},
        {ws::text_page(), "the bridge answered \"HTTP/1.1 200 OK\""},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + ws_expected_accept(key) +
             "\r\n\r\n",
         "the answer does not upgrade to websocket"},
        {"HTTP/1.1 101 Switching Protocols\r\nUPGRADE: WebSocket\r\n\r\n",
         "the answer has no Sec-WebSocket-Accept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto end = ws_head_end(bytes_of(c.answer));
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(ws_check_answer(c.answer.substr(0, *end), key), c.wrong);
    }
    EXPECT_FALSE(ws_head_end(bytes_of("HTTP/1.1 101 Switching Protocols\r\n")).has_value());
}

TEST(SimWebSocket, ClientFramesAreMaskedAndReadByTheBridgeAsSent) {
    for (std::size_t n : {0u, 6u, 125u, 126u, 1200u}) {
        SCOPED_TRACE(n);
        const Bytes payload = payload_of(n);
        const Bytes frame = ws_client_frame(ws_op_binary, payload, {0xA1, 0xB2, 0xC3, 0xD4});
        EXPECT_EQ(frame.size(), payload.size() + (n < 126 ? 6 : 8));
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(frame[1] & 0x80, 0x80);
        if (n >= 4) {
            // The payload itself never travels in the clear.
            EXPECT_NE(Bytes(frame.end() - static_cast<long>(n), frame.end()), payload);
        }
        const ws::FrameParse parse = ws::parse_frame(frame);
        const auto* p = std::get_if<ws::Parsed>(&parse);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->frame.fin);
        EXPECT_EQ(p->frame.opcode, ws_op_binary);
        EXPECT_EQ(p->frame.payload, payload);
        EXPECT_EQ(p->size, frame.size());
    }
    // Random masks differ from frame to frame.
    const Bytes a = ws_client_frame(ws_op_binary, payload_of(8));
    const Bytes b = ws_client_frame(ws_op_binary, payload_of(8));
    EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 6), Bytes(b.begin() + 2, b.begin() + 6));
}

TEST(SimWebSocket, BridgeFramesReadBackFedInAnySlices) {
    for (std::size_t n : {6u, 125u, 126u, 1200u}) {
        SCOPED_TRACE(n);
        const Bytes payload = payload_of(n);
        const auto frame = ws::encode(WsOut{WsOut::Binary{payload}});
        ASSERT_TRUE(frame.has_value());
        Bytes stream = *frame;
        stream.insert(stream.end(), std::begin(ws::ping_frame), std::end(ws::ping_frame));
        stream.insert(stream.end(), frame->begin(), frame->end());
        for (std::size_t slice : {std::size_t{1}, std::size_t{5}, stream.size()}) {
            WsInbound in;
            std::vector<WsEvent> events;
            for (std::size_t at = 0; at < stream.size(); at += slice) {
                in.feed(ByteView(stream).subspan(at, std::min(slice, stream.size() - at)));
                while (auto e = in.next()) {
                    events.push_back(std::move(*e));
                }
            }
            ASSERT_EQ(events.size(), 3u);
            ASSERT_TRUE(std::holds_alternative<WsMessage>(events[0]));
            EXPECT_EQ(std::get<WsMessage>(events[0]).bytes, payload);
            ASSERT_TRUE(std::holds_alternative<WsPing>(events[1]));
            EXPECT_EQ(std::get<WsPing>(events[1]).payload, (Bytes{'h', 'l', 'v'}));
            ASSERT_TRUE(std::holds_alternative<WsMessage>(events[2]));
        }
    }
}

TEST(SimWebSocket, ServerStreamsThatEndTheConnection) {
    struct Case {
        const char* what;
        Bytes stream;
        std::size_t messages;  // delivered before the end
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"close frame", {0x82, 0x06, 1, 2, 3, 4, 5, 6, 0x88, 0x00}, 1, "closed by the server"},
        {"masked frame", {0x82, 0x86, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}, 0, "masked server frame"},
        {"text frame", {0x81, 0x01, 'x'}, 0, "unexpected opcode 1"},
        {"continuation first", {0x80, 0x01, 'x'}, 0, "broken fragmentation"},
        {"binary inside a fragmented message",
         {0x02, 0x01, 'a', 0x82, 0x01, 'b'},
         0,
         "broken fragmentation"},
        {"fragmented ping", {0x09, 0x00}, 0, "bad control frame"},
        {"huge frame", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, 0, "frame too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsInbound in;
        in.feed(c.stream);
        std::size_t messages = 0;
        std::optional<std::string> closed;
        while (auto e = in.next()) {
            if (std::holds_alternative<WsMessage>(*e)) {
                ++messages;
            }
            if (auto* x = std::get_if<WsClosed>(&*e)) {
                closed = x->reason;
            }
        }
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(closed, c.reason);
        // Nothing more comes out after the end, whatever follows.
        in.feed(Bytes{0x82, 0x01, 'z'});
        EXPECT_FALSE(in.next().has_value());
    }
}

TEST(SimWebSocket, FragmentsMakeOneMessageAndPongsAreSkipped) {
    WsInbound in;
    in.feed(Bytes{0x02, 0x03, 'M', 'Y', 'C', 0x8A, 0x00, 0x00, 0x01, 'P', 0x80, 0x02, 2, 5});
    const auto e = in.next();
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(std::holds_alternative<WsMessage>(*e));
    EXPECT_EQ(std::get<WsMessage>(*e).bytes, (Bytes{'M', 'Y', 'C', 'P', 2, 5}));
    EXPECT_FALSE(in.next().has_value());
}

}  // namespace
}  // namespace halvard::sim
