// The bridge's pure parts on byte tables: the request parser, the frame parser, the message
// assembler, the server frames, the peer addresses and the bounded queue.
#include "ws/ws.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync/channel.hpp"
#include "ws_test_client.hpp"

namespace halvard {
namespace {

using test::Bytes;
using test::bytes_of;
using test::client_frame;

TEST(WsAcceptKey, MatchesTheProtocolsExample) {
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- the request head ----

TEST(WsRequest, CompleteOnlyWithTheBlankLine) {
    EXPECT_TRUE(ws::request_complete(bytes_of("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_TRUE(ws::request_complete(bytes_of("\r\n\r\nrest")));
    EXPECT_FALSE(ws::request_complete(bytes_of("GET / HTTP/1.1\r\nHost: x\r\n")));
    EXPECT_FALSE(ws::request_complete(bytes_of("GET / HTTP/1.1\n\n")));
    EXPECT_FALSE(ws::request_complete(bytes_of("\r\n\r")));
    // What follows the blank line is not part of the head: the frames start there.
    EXPECT_EQ(ws::request_head_size(bytes_of("GET / HTTP/1.1\r\n\r\n\x82\x85")), 18u);
    EXPECT_EQ(ws::request_head_size(bytes_of("GET / HTTP/1.1\r\nHost: x\r\n")), std::nullopt);
}

TEST(WsRequest, HeadersDecideBetweenUpgradeAndTextPage) {
    const std::string key128(128, 'k');
    const std::string key129(129, 'k');
    const struct {
        const char* what;
        std::string head;
        bool upgrade;
        std::optional<std::string> key;
    } cases[] = {
        {"a browser's request", "GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", false, {}},
        {"a full upgrade",
         "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc==\r\n\r\n", true,
         "abc=="},
        {"names and value in any case",
         "GET / HTTP/1.1\r\nuPGRADE: WebSocket\r\nsec-websocket-KEY: k1\r\n\r\n", true, "k1"},
        {"white space around name and value is trimmed",
         "GET / HTTP/1.1\r\n  Upgrade \t:  websocket \r\nSec-WebSocket-Key:\t k2 \r\n\r\n", true,
         "k2"},
        {"lower-case method with every upgrade header",
         "get / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n", false, "k"},
        {"another method", "POST / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n",
         false, "k"},
        {"no upgrade header", "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n", false, "k"},
        {"an upgrade to something else",
         "GET / HTTP/1.1\r\nUpgrade: h2c\r\nSec-WebSocket-Key: k\r\n\r\n", false, "k"},
        {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false, {}},
        {"an empty key is ignored",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:   \r\n\r\n",
         false,
         {}},
        {"a key of 128 bytes counts",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key128 + "\r\n\r\n", true,
         key128},
        {"a key of 129 bytes is as good as none",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key129 + "\r\n\r\n",
         false,
         {}},
        {"an over-long later key leaves the earlier one",
         "GET / HTTP/1.1\r\nSec-WebSocket-Key: first\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: " +
             key129 + "\r\n\r\n",
         true, "first"},
        {"a later key replaces an earlier one",
         "GET / HTTP/1.1\r\nSec-WebSocket-Key: one\r\nSec-WebSocket-Key: two\r\n"
         "Upgrade: websocket\r\n\r\n",
         true, "two"},
        {"a later upgrade header does not take it back",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nUpgrade: h2c\r\nSec-WebSocket-Key: k\r\n\r\n",
         true, "k"},
        {"lines without a colon are skipped",
         "GET / HTTP/1.1\r\ngarbage line\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n",
         true, "k"},
        {"the value keeps colons after the first",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a:b\r\n\r\n", true, "a:b"},
        {"the scan runs past the blank line",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\nSec-WebSocket-Key: late\r\n", true, "late"},
        {"invalid UTF-8 elsewhere does no harm",
         "GET / HTTP/1.1\r\nX-Junk: \xff\xfe\xc0\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "k\r\n\r\n",
         true, "k"},
        {"the request line is no header", "Upgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n",
         false, "k"},
    };
    for (const auto& c : cases) {
        const auto req = ws::parse_request(bytes_of(c.head));
        EXPECT_EQ(req.is_upgrade(), c.upgrade) << c.what;
        EXPECT_EQ(req.key, c.key) << c.what;
    }
}

TEST(WsRequest, TheFriendAddressIsOneAddressInTheOneCfConnectingIpField) {
    const auto v6 = IpAddr::parse("2001:db8::7");
    ASSERT_TRUE(v6.has_value());
    const struct {
        const char* what;
        std::string fields;
        std::optional<IpAddr> friend_address;
    } cases[] = {
        {"IPv4", "Cf-Connecting-Ip: 198.51.100.7\r\n", IpAddr::v4_of(198, 51, 100, 7)},
        {"IPv6", "Cf-Connecting-Ip: 2001:db8::7\r\n", v6},
        {"the name in any case, the value trimmed", "cF-cOnNeCtInG-iP: \t 203.0.113.9  \r\n",
         IpAddr::v4_of(203, 0, 113, 9)},
        {"no such field", "", std::nullopt},
        {"X-Forwarded-For alone", "X-Forwarded-For: 198.51.100.7\r\n", std::nullopt},
        {"X-Forwarded-For does not stand in for a bad value",
         "Cf-Connecting-Ip: nonsense\r\nX-Forwarded-For: 198.51.100.7\r\n", std::nullopt},
        {"an empty value", "Cf-Connecting-Ip:   \r\n", std::nullopt},
        {"garbage", "Cf-Connecting-Ip: friend.example.com\r\n", std::nullopt},
        {"a list", "Cf-Connecting-Ip: 1.2.3.4, 5.6.7.8\r\n", std::nullopt},
        {"an address with junk after it", "Cf-Connecting-Ip: 1.2.3.4x\r\n", std::nullopt},
        {"an address with a port", "Cf-Connecting-Ip: 1.2.3.4:5678\r\n", std::nullopt},
        {"IPv6 in brackets", "Cf-Connecting-Ip: [2001:db8::7]\r\n", std::nullopt},
        {"IPv6 with a zone", "Cf-Connecting-Ip: fe80::1%eth0\r\n", std::nullopt},
        {"two fields, even alike",
         "Cf-Connecting-Ip: 198.51.100.7\r\nCf-Connecting-Ip: 198.51.100.7\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string head =
            "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n" + c.fields + "\r\n";
        const auto req = ws::parse_request(bytes_of(head));
        EXPECT_TRUE(req.is_upgrade()) << c.what;
        EXPECT_EQ(req.friend_address, c.friend_address) << c.what;
    }
    // Bytes after the head are the friend's own, whatever they look like.
    const auto late = ws::parse_request(
        bytes_of("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n\r\n"
                 "Cf-Connecting-Ip: 198.51.100.7\r\n"));
    EXPECT_EQ(late.friend_address, std::nullopt);
}

TEST(WsRequest, InvalidBytesInTheKeyAreReplacedNotDropped) {
    // The key is text after decoding: a stray byte becomes U+FFFD (three bytes), which also
    // counts towards the 128-byte limit.
    const auto req = ws::parse_request(
        bytes_of("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\xff"
                 "b\r\n\r\n"));
    EXPECT_EQ(req.key, std::string("a\xEF\xBF\xBD"
                                   "b"));
    const std::string near_limit(126, 'k');
    const auto over = ws::parse_request(
        bytes_of("GET / HTTP/1.1\r\nSec-WebSocket-Key: " + near_limit + "\xff\r\n\r\n"));
    EXPECT_FALSE(over.key.has_value());
}

TEST(WsRequest, AnswersAreExact) {
    const std::string body = "Halvard co-op server. Join from the in-game Online menu.\n";
    EXPECT_EQ(ws::text_page(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(ws::busy_answer(),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ws::switching_answer("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// ---- frames ----

Bytes payload_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return b;
}

std::string verdict(const ws::FrameParse& p) {
    if (auto* n = std::get_if<ws::NeedMore>(&p)) {
        return "need " + std::to_string(n->total);
    }
    if (auto* e = std::get_if<ws::FrameError>(&p)) {
        return std::string(e->reason);
    }
    const auto& f = std::get<ws::Parsed>(p);
    return "frame op " + std::to_string(f.frame.opcode) + (f.frame.fin ? " fin" : "") + " len " +
           std::to_string(f.frame.payload.size()) + " size " + std::to_string(f.size);
}

Bytes prefix(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

TEST(WsFrame, ParserVerdictsOnPartialAndBrokenFrames) {
    const Bytes six = client_frame(0x82, payload_of(6));
    const Bytes big = client_frame(0x82, payload_of(300));
    const Bytes max = client_frame(0x82, payload_of(1200));
    const Bytes over = client_frame(0x82, payload_of(1201));
    const Bytes ping125 = client_frame(0x89, payload_of(125));
    const Bytes ping126 = client_frame(0x89, payload_of(126));
    const struct {
        const char* what;
        Bytes bytes;
        std::string expect;
    } cases[] = {
        {"nothing yet", {}, "need 2"},
        {"one header byte", prefix(six, 1), "need 2"},
        {"header only", prefix(six, 2), "need 12"},
        {"part of the key", prefix(six, 5), "need 12"},
        {"part of the payload", prefix(six, 9), "need 12"},
        {"whole", six, "frame op 2 fin len 6 size 12"},
        {"bytes after the frame stay unread",
         [&] {
             Bytes b = six;
             b.insert(b.end(), six.begin(), six.end());
             return b;
         }(),
         "frame op 2 fin len 6 size 12"},
        {"16-bit length not yet there", prefix(big, 3), "need 4"},
        {"16-bit length read", prefix(big, 4), "need 308"},
        {"16-bit length whole", big, "frame op 2 fin len 300 size 308"},
        {"1200 bytes", max, "frame op 2 fin len 1200 size 1208"},
        {"1201 bytes, seen from the length alone", prefix(over, 4), "payload exceeds limit"},
        {"control frame of 125", ping125, "frame op 9 fin len 125 size 131"},
        {"control frame of 126", prefix(ping126, 4), "payload exceeds limit"},
        {"unmasked, seen from two bytes", prefix(client_frame(0x82, payload_of(6), false), 2),
         "unmasked client frame"},
        {"64-bit length code", Bytes{0x82, 0xFF}, "frame too large"},
        {"reserved bits are ignored", client_frame(0xF2, payload_of(6)),
         "frame op 2 fin len 6 size 12"},
        {"no FIN", client_frame(0x02, payload_of(6)), "frame op 2 len 6 size 12"},
        {"empty payload", client_frame(0x89, {}), "frame op 9 fin len 0 size 6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(ws::parse_frame(c.bytes)), c.expect) << c.what;
    }
}

TEST(WsFrame, PayloadIsUnmaskedWithTheKeyRepeating) {
    const Bytes payload = payload_of(13);
    const auto p = ws::parse_frame(client_frame(0x82, payload, true, {0xA1, 0x00, 0xFF, 0x5C}));
    ASSERT_TRUE(std::holds_alternative<ws::Parsed>(p));
    EXPECT_EQ(std::get<ws::Parsed>(p).frame.payload, payload);
}

// ---- messages ----

ws::Frame frame(std::uint8_t first, Bytes payload) {
    return ws::Frame{(first & 0x80) != 0, static_cast<std::uint8_t>(first & 0x0F),
                     std::move(payload)};
}

std::string act(const ws::Action& a) {
    if (auto* d = std::get_if<ws::Deliver>(&a)) {
        return "deliver " + std::to_string(d->message.size());
    }
    if (auto* p = std::get_if<ws::SendPong>(&a)) {
        return "pong " + std::to_string(p->payload.size());
    }
    if (std::holds_alternative<ws::CloseAndEnd>(a)) {
        return "close";
    }
    if (std::holds_alternative<ws::End>(a)) {
        return "end";
    }
    return "-";
}

TEST(WsAssembler, ActionsForFrameSequences) {
    const struct {
        const char* what;
        std::vector<ws::Frame> frames;
        std::vector<std::string> expect;
    } cases[] = {
        {"one whole message", {frame(0x82, payload_of(6))}, {"deliver 6"}},
        {"too short for a datagram, and the peer stays",
         {frame(0x82, payload_of(5)), frame(0x82, payload_of(6))},
         {"-", "deliver 6"}},
        {"three fragments of 1200 in all",
         {frame(0x02, payload_of(400)), frame(0x00, payload_of(400)), frame(0x80, payload_of(400))},
         {"-", "-", "deliver 1200"}},
        {"three fragments of 1201 in all",
         {frame(0x02, payload_of(400)), frame(0x00, payload_of(400)), frame(0x80, payload_of(401))},
         {"-", "-", "end"}},
        {"short fragments that add up to a datagram",
         {frame(0x02, payload_of(3)), frame(0x80, payload_of(3))},
         {"-", "deliver 6"}},
        {"empty fragments are fine",
         {frame(0x02, {}), frame(0x00, payload_of(6)), frame(0x80, {})},
         {"-", "-", "deliver 6"}},
        {"after a fragmented message a new one may start",
         {frame(0x02, payload_of(6)), frame(0x80, {}), frame(0x82, payload_of(7))},
         {"-", "deliver 6", "deliver 7"}},
        {"continuation with nothing started", {frame(0x80, payload_of(6))}, {"end"}},
        {"a new message while one is being put together",
         {frame(0x02, payload_of(6)), frame(0x82, payload_of(6))},
         {"-", "end"}},
        {"a ping is answered, also in the middle of a message",
         {frame(0x02, payload_of(4)), frame(0x89, payload_of(3)), frame(0x80, payload_of(4))},
         {"-", "pong 3", "deliver 8"}},
        {"a pong is ignored",
         {frame(0x8A, payload_of(2)), frame(0x82, payload_of(6))},
         {"-", "deliver 6"}},
        {"close", {frame(0x88, {})}, {"close"}},
        {"text", {frame(0x81, payload_of(6))}, {"end"}},
    };
    for (const auto& c : cases) {
        ws::Assembler a;
        std::vector<std::string> got;
        for (const auto& f : c.frames) {
            got.push_back(act(a.on_frame(f)));
        }
        EXPECT_EQ(got, c.expect) << c.what;
    }
    for (std::uint8_t op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        ws::Assembler a;
        EXPECT_EQ(act(a.on_frame(frame(0x80 | op, payload_of(6)))), "end") << int(op);
    }
}

TEST(WsAssembler, FragmentsArriveWholeAndInOrder) {
    const Bytes all = payload_of(1200);
    ws::Assembler a;
    a.on_frame(frame(0x02, Bytes(all.begin(), all.begin() + 1)));
    a.on_frame(frame(0x00, Bytes(all.begin() + 1, all.begin() + 700)));
    const auto last = a.on_frame(frame(0x80, Bytes(all.begin() + 700, all.end())));
    ASSERT_TRUE(std::holds_alternative<ws::Deliver>(last));
    EXPECT_EQ(std::get<ws::Deliver>(last).message, all);
}

TEST(WsAssembler, PongCarriesThePingsPayload) {
    ws::Assembler a;
    const auto r = a.on_frame(frame(0x89, bytes_of("are you there")));
    ASSERT_TRUE(std::holds_alternative<ws::SendPong>(r));
    EXPECT_EQ(std::get<ws::SendPong>(r).payload, bytes_of("are you there"));
}

// ---- server frames ----

TEST(WsEncode, ServerFramesAreUnmaskedWithFin) {
    const struct {
        WsOut item;
        Bytes head;
        std::size_t payload;
    } cases[] = {
        {WsOut{WsOut::Binary{payload_of(6)}}, {0x82, 6}, 6},
        {WsOut{WsOut::Binary{payload_of(125)}}, {0x82, 125}, 125},
        {WsOut{WsOut::Binary{payload_of(126)}}, {0x82, 126, 0x00, 0x7E}, 126},
        {WsOut{WsOut::Binary{payload_of(65535)}}, {0x82, 126, 0xFF, 0xFF}, 65535},
        {WsOut{WsOut::Pong{bytes_of("hlv")}}, {0x8A, 3}, 3},
        {WsOut{WsOut::Pong{{}}}, {0x8A, 0}, 0},
        {WsOut{WsOut::Close{}}, {0x88, 0x00}, 0},
    };
    for (const auto& c : cases) {
        const auto out = ws::encode(c.item);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->size(), c.head.size() + c.payload);
        EXPECT_EQ(Bytes(out->begin(), out->begin() + c.head.size()), c.head);
        if (const auto* b = std::get_if<WsOut::Binary>(&c.item.kind)) {
            EXPECT_EQ(Bytes(out->begin() + c.head.size(), out->end()), b->bytes);
        }
    }
    EXPECT_FALSE(ws::encode(WsOut{WsOut::Binary{Bytes(65536)}}).has_value());
    EXPECT_EQ(Bytes(std::begin(ws::ping_frame), std::end(ws::ping_frame)),
              (Bytes{0x89, 0x03, 'h', 'l', 'v'}));
}

// ---- peer addresses ----

TEST(WsPeerAddress, CounterValuesToAddresses) {
    const struct {
        std::uint32_t n;
        const char* addr;
    } cases[] = {
        {2, "127.0.2.1:1026"},  // the first peer
        {1023, "127.0.2.1:2047"},      {64511, "127.0.2.1:65535"},
        {64512, "127.0.2.1:1024"},  // ports below 1024 are never used
        {65535, "127.0.2.1:2047"},     {0x10000, "127.0.2.1:1024"},  // bits 16-23: 1
        {0x20005, "127.0.2.2:1029"},   {0xFF0000, "127.0.2.255:1024"},
        {0x1000000, "127.0.2.1:1024"},  // bits 16-23 are 0 again: taken as 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws::peer_address(c.n).to_string(), c.addr) << c.n;
    }
}

TEST(WsPeerAddress, SixtyFourSuccessiveValuesAreDistinctPeerAddresses) {
    // Where the low 16 bits wrap, where the port mapping wraps, and where the top bits wrap.
    for (std::uint32_t start : {2u, 64480u, 65500u, 0xFFFFE0u, 0xFFFFFFE0u}) {
        std::set<SockAddr> seen;
        for (std::uint32_t i = 0; i < 64; ++i) {
            const SockAddr a = ws::peer_address(start + i);
            EXPECT_TRUE(ws::is_peer_address(a));
            EXPECT_NE(a.ip.bytes[3], 0);
            EXPECT_GE(a.port, 1024);
            seen.insert(a);
        }
        EXPECT_EQ(seen.size(), 64u) << start;
    }
    EXPECT_FALSE(ws::is_peer_address(SockAddr{IpAddr::v4_of(127, 0, 0, 1), 5000, 0}));
    EXPECT_FALSE(ws::is_peer_address(SockAddr{IpAddr::v4_of(127, 0, 3, 1), 5000, 0}));
}

// ---- the peer address of each friend ----

IpAddr friend_ip(int n) {
    return IpAddr::v4_of(198, 51, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
}

std::uint8_t host_of(const std::optional<SockAddr>& address) {
    EXPECT_TRUE(address.has_value());
    return address ? address->ip.bytes[3] : 0;
}

// Hands out the hosts 2 to 254 to friends 0 to 252, none of them registered.
void every_host_given_out(ws::PeerAddresses& addresses) {
    for (int n = 0; n < ws::last_friend_host - ws::first_friend_host + 1; ++n) {
        ASSERT_EQ(host_of(addresses.choose(friend_ip(n), {})), ws::first_friend_host + n) << n;
    }
}

TEST(WsPeerAddresses, PeersWithoutAFriendAddressFollowTheCounterWhateverFriendsCome) {
    ws::PeerAddresses addresses;
    std::vector<SockAddr> registered;
    for (std::uint32_t n = 2; n < 8; ++n) {
        const auto shared = addresses.choose(std::nullopt, registered);
        EXPECT_EQ(shared, ws::peer_address(n));
        registered.push_back(*shared);
        registered.push_back(*addresses.choose(friend_ip(static_cast<int>(n)), registered));
    }
}

TEST(WsPeerAddresses, EachFriendHasAHostOfItsOwnForEveryConnection) {
    ws::PeerAddresses addresses;
    std::vector<SockAddr> registered;
    const auto ann = addresses.choose(friend_ip(1), registered);
    registered.push_back(*ann);
    const auto ann_again = addresses.choose(friend_ip(1), registered);
    registered.push_back(*ann_again);
    const auto bob = addresses.choose(friend_ip(2), registered);
    ASSERT_TRUE(ann && ann_again && bob);
    EXPECT_EQ(host_of(ann), ws::first_friend_host);
    EXPECT_EQ(ann_again->ip, ann->ip);
    EXPECT_NE(ann_again->port, ann->port);
    // A fresh host, although nobody uses Ann's.
    registered.clear();
    EXPECT_EQ(host_of(bob), ws::first_friend_host + 1);
    for (const auto& address : {*ann, *ann_again, *bob}) {
        EXPECT_TRUE(ws::is_peer_address(address));
        EXPECT_GE(address.port, 1024);
    }
    // Later, with nobody on: the same hosts again.
    EXPECT_EQ(addresses.choose(friend_ip(2), registered)->ip, bob->ip);
    EXPECT_EQ(addresses.choose(friend_ip(1), registered)->ip, ann->ip);
    EXPECT_EQ(addresses.choose(IpAddr::parse("2001:db8::1"), registered)->ip,
              IpAddr::v4_of(127, 0, 2, ws::first_friend_host + 2));
}

TEST(WsPeerAddresses, AFriendsOwnAddressIsToldAndAStandInIsKeptForAFriendToCome) {
    ws::PeerAddresses addresses;
    const auto ann = addresses.choose(friend_ip(1), {});
    const auto shared = addresses.choose(std::nullopt, {});
    ASSERT_TRUE(ann && shared);
    EXPECT_EQ(addresses.friend_of(ann->ip), friend_ip(1));
    EXPECT_EQ(addresses.friend_of(shared->ip), std::nullopt);
    EXPECT_EQ(addresses.friend_of(IpAddr::v4_of(127, 0, 2, 200)), std::nullopt);
    EXPECT_EQ(addresses.friend_of(IpAddr::v4_of(10, 0, 2, 2)), std::nullopt);

    // A ban read at start: the friend's stand-in is taken now, and is the one it then gets,
    // whoever comes first.
    EXPECT_EQ(addresses.stand_in_for(friend_ip(1), {}), ann->ip);
    const auto kept = addresses.stand_in_for(friend_ip(7), {});
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(*kept, ann->ip);
    addresses.set_banned({*kept});
    const auto bob = addresses.choose(friend_ip(2), {});
    ASSERT_TRUE(bob.has_value());
    EXPECT_NE(bob->ip, *kept);
    EXPECT_EQ(addresses.choose(friend_ip(7), {})->ip, *kept);
    EXPECT_EQ(addresses.friend_of(*kept), friend_ip(7));
}

TEST(WsPeerAddresses, OnceAllHostsAreOutTheOneHandedOutLongestAgoIsTakenUnlessBanned) {
    ws::PeerAddresses addresses;
    ASSERT_NO_FATAL_FAILURE(every_host_given_out(addresses));
    // Friend 0 is banned; bans of other addresses change nothing here.
    addresses.set_banned({IpAddr::v4_of(127, 0, 2, 2), IpAddr::v4_of(10, 0, 2, 3),
                          *IpAddr::parse("::3"), IpAddr::v4_of(127, 0, 3, 4)});
    EXPECT_EQ(host_of(addresses.choose(friend_ip(1000), {})), 3);
    // The ban holds for friend 0; friend 1 lost its host to the newcomer.
    EXPECT_EQ(host_of(addresses.choose(friend_ip(0), {})), 2);
    EXPECT_EQ(host_of(addresses.choose(friend_ip(1), {})), 4);
    EXPECT_EQ(host_of(addresses.choose(friend_ip(2), {})), 5);
}

TEST(WsPeerAddresses, WithNoHostFreeAFriendSharesTheFirstHost) {
    ws::PeerAddresses addresses;
    ASSERT_NO_FATAL_FAILURE(every_host_given_out(addresses));
    // Host 2 banned, every other one in use.
    addresses.set_banned({IpAddr::v4_of(127, 0, 2, 2)});
    std::vector<SockAddr> registered;
    for (int host = 3; host <= ws::last_friend_host; ++host) {
        registered.push_back(
            SockAddr{IpAddr::v4_of(127, 0, 2, static_cast<std::uint8_t>(host)), 2000, 0});
    }
    const auto newcomer = addresses.choose(friend_ip(1000), registered);
    EXPECT_EQ(newcomer, ws::peer_address(2));
    // Unbanned and unused, friend 0's host may go to the newcomer.
    addresses.set_banned({});
    const auto again = addresses.choose(friend_ip(1000), registered);
    EXPECT_EQ(host_of(again), 2);
    registered.push_back(*again);
    EXPECT_EQ(host_of(addresses.choose(friend_ip(0), registered)), ws::shared_host);
}

TEST(WsPeerAddresses, PastTheCounterWrapAFriendsHostStaysTheFriends) {
    ws::PeerAddresses addresses;
    const auto ann = addresses.choose(friend_ip(1), {});
    ASSERT_EQ(host_of(ann), 2);
    // Counter values 0x20000 to 0x2FFFF stand for host 2 and 0x30000 on for host 3.
    std::set<std::uint8_t> hosts;
    for (std::uint32_t n = 2; n <= 0x30000; ++n) {
        hosts.insert(host_of(addresses.choose(std::nullopt, {})));
    }
    EXPECT_EQ(hosts, (std::set<std::uint8_t>{1, 3}));
    // A new friend passes over a host that a peer without a friend address uses.
    const std::vector<SockAddr> registered{ws::peer_address(0x30000)};
    EXPECT_EQ(host_of(addresses.choose(friend_ip(2), registered)), 4);
}

// ---- the bounded queue ----

TEST(WsQueue, TrySendNeverWaitsAndReportsWhy) {
    using namespace std::chrono_literals;
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);  // dropped
    auto got = rx.recv_for(0ms);
    EXPECT_EQ(got.status, RecvStatus::Item);
    EXPECT_EQ(got.item, 1);
    EXPECT_EQ(tx.try_send(4), TrySend::Sent);
    EXPECT_EQ(rx.recv_for(0ms).item, 2);
    EXPECT_EQ(rx.recv_for(0ms).item, 4);
    EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::Empty);

    // Items still queued are delivered before the queue reports the senders gone.
    auto copy = tx;
    EXPECT_TRUE(copy.same_channel(tx));
    EXPECT_EQ(copy.try_send(5), TrySend::Sent);
    tx.reset();
    copy.reset();
    EXPECT_EQ(rx.recv_for(0ms).item, 5);
    EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Disconnected);

    auto [tx2, rx2] = make_channel<int>(2);
    EXPECT_FALSE(tx2.same_channel(copy));
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.try_send(1), TrySend::Closed);
}

}  // namespace
}  // namespace halvard
