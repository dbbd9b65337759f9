// Recognising version-1 packets and the farewell the server sends in that form.
#include "halvard/proto/v1.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace halvard {
namespace {

// A valid 96-byte version-1 join of the given kind, by hand so that the layout is checked
// independently of the encoder.
Bytes old_join(std::uint8_t kind = 2, std::size_t payload = 0) {
    // The buffer starts as zeros, so flags, position, velocity and the other floats are 0 unless a
    // test changes them, and 0 passes the decoder's checks.
    Bytes b(96 + payload, 0);
    // Kind sits at byte 5, flags at 6 and 7, and the id at 8 to 11 with the low byte first: 0x39,
    // 0x30 is 0x3039, or 12345.
    const std::uint8_t head[] = {'M', 'Y', 'C', 'P', 1, kind, 0, 0, 0x39, 0x30, 0, 0};
    std::memcpy(b.data(), head, sizeof head);
    std::memcpy(b.data() + 12, "Alice", 5);
    for (std::size_t i = 0; i < payload; ++i) {
        b[96 + i] = static_cast<std::uint8_t>(i);
    }
    // Both values are out of range. DecodesAnOldJoin expects 23 and 59, so decoding clamps them
    // instead of refusing the packet.
    b[92] = 30;  // hour
    b[93] = 75;  // minute
    return b;
}

// Shifting the bit pattern puts the low byte first whatever the host's byte order. The caller must
// keep `at + 4` within the buffer.
void put_f32(Bytes& b, std::size_t at, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

TEST(V1, DecodesAnOldJoin) {
    const auto p = v1::CoopPacket::decode(old_join());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, 2);
    EXPECT_EQ(p->id, 12345u);
    EXPECT_EQ(p->name, "Alice");
    EXPECT_EQ(p->hour, 23);
    EXPECT_EQ(p->minute, 59);
    EXPECT_TRUE(p->payload.empty());
    EXPECT_TRUE(p->is_join());
}

TEST(V1, RefusesShortForeignAndNonFinitePackets) {
    struct Case {
        const char* what;
        void (*change)(Bytes&);
    };
    // The limits are exclusive and go by magnitude: exactly 100000 and exactly -1000 are already
    // refused. Floats that have no such limit here must still be finite.
    const Case cases[] = {
        {"95 bytes", [](Bytes& b) { b.pop_back(); }},
        {"other magic", [](Bytes& b) { b[0] = 'X'; }},
        {"version 2", [](Bytes& b) { b[4] = 2; }},
        {"kind 4", [](Bytes& b) { b[5] = 4; }},
        {"kind 0", [](Bytes& b) { b[5] = 0; }},
        {"position at the limit", [](Bytes& b) { put_f32(b, 32, 100000.0f); }},
        {"velocity at the limit", [](Bytes& b) { put_f32(b, 52, -1000.0f); }},
        {"opaque float NaN",
         [](Bytes& b) { put_f32(b, 56, std::numeric_limits<float>::quiet_NaN()); }},
        {"second position infinite",
         [](Bytes& b) { put_f32(b, 72, std::numeric_limits<float>::infinity()); }},
        {"last float infinite",
         [](Bytes& b) { put_f32(b, 80, -std::numeric_limits<float>::infinity()); }},
    };
    for (const Case& c : cases) {
        // A fresh valid packet for each case, so that its one change is the only possible cause of
        // the refusal.
        Bytes b = old_join();
        c.change(b);
        EXPECT_FALSE(v1::CoopPacket::decode(b)) << c.what;
    }
}

TEST(V1, NamesAreTrimmedAndDefaulted) {
    struct Case {
        std::string field;  // at most 12 bytes, NUL-padded by the test
        std::string name;
    };
    // Trimming covers Unicode spaces too (U+00A0 and U+3000 around Zed), and a name with nothing
    // left becomes Peer. A full twelve-byte field has no NUL to end it. The invalid 0xFF turns
    // into the three bytes of U+FFFD, so a decoded name can be longer than its bytes on the wire.
    const Case cases[] = {
        {"  Bob", "Bob"},
        {std::string(12, ' '), "Peer"},
        {"", "Peer"},
        {"TwelveLetter", "TwelveLetter"},
        {"\t Eve \n", "Eve"},
        {"\xC2\xA0Zed\xE3\x80\x80", "Zed"},
        {"A\xFF", "A\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Bytes b = old_join();
        // Clears the Alice from old_join; otherwise the empty field would still read Alice.
        std::memset(b.data() + 12, 0, 12);
        std::memcpy(b.data() + 12, c.field.data(), c.field.size());
        const auto p = v1::CoopPacket::decode(b);
        ASSERT_TRUE(p) << c.field;
        EXPECT_EQ(p->name, c.name) << c.field;
    }
}

TEST(V1, PayloadStopsAtTheDatagramLimit) {
    // 2000 bytes go in, but only 1200 count, which leaves 1200 - 96 = 1104 bytes of payload.
    const auto p = v1::CoopPacket::decode(old_join(1, 2000 - 96));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload.size(), 1104u);
    // Payload bytes hold their index modulo 256, so 79 here shows that the front was kept; the
    // input's last byte, index 1903, is 111.
    EXPECT_EQ(p->payload[1103], static_cast<std::uint8_t>(1103));
    const Bytes again = p->encode();
    EXPECT_EQ(again.size(), 1200u);
}

TEST(V1, JoinRecognition) {
    struct Case {
        std::uint8_t kind;
        std::uint16_t flags;
        std::uint32_t id;
        bool join;
    };
    // A join needs kind 1 or 2, flag 0x0008 clear and an id other than 0 and 0xFFFFFFFF. Flag
    // 0x0004 makes no difference.
    const Case cases[] = {
        {1, 0, 7, true},       {2, 0x0004, 7, true}, {3, 0, 7, false},
        {1, 0x0008, 7, false}, {2, 0, 0, false},     {1, 0, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        v1::CoopPacket p;
        p.kind = c.kind;
        p.flags = c.flags;
        p.id = c.id;
        EXPECT_EQ(p.is_join(), c.join) << int(c.kind) << " " << c.flags << " " << c.id;
    }
}

TEST(V1, ServerByeBytes) {
    const Bytes b = v1::server_bye("My Server", 5).encode();
    ASSERT_EQ(b.size(), 96u);
    EXPECT_EQ((Bytes(b.begin(), b.begin() + 12)),
              (Bytes{'M', 'Y', 'C', 'P', 1, 3, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ((Bytes(b.begin() + 12, b.begin() + 24)),
              (Bytes{'M', 'y', ' ', 'S', 'e', 'r', 'v', 'e', 'r', 0, 0, 0}));
    // The second argument fills the low half of this eight-byte field and the high half is all
    // ones, which reads back below as one little-endian number.
    EXPECT_EQ((Bytes(b.begin() + 84, b.begin() + 92)), (Bytes{5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(b[92], 12);
    EXPECT_EQ(b[93], 0);
    // Everything else is zero.
    for (std::size_t i = 24; i < 84; ++i) {
        EXPECT_EQ(b[i], 0) << i;
    }
    EXPECT_EQ(b[94], 0);
    EXPECT_EQ(b[95], 0);

    // The farewell is itself a valid version-1 packet that an old trainer can read.
    const auto back = v1::CoopPacket::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, 3);
    // Kind 3, flag 0x0008 and the id of all ones each rule out a join.
    EXPECT_FALSE(back->is_join());
    EXPECT_EQ(back->opaque84, 0xFFFFFFFF00000005ULL);
}

TEST(V1, LongNamesAreCutAtTwelveBytes) {
    // Cut inside the two-byte character that starts at byte 11.
    const Bytes b = v1::server_bye("Hallo Server\xC3\xA9 with a long name", 5).encode();
    EXPECT_EQ((Bytes(b.begin() + 12, b.begin() + 24)),
              (Bytes{'H', 'a', 'l', 'l', 'o', ' ', 'S', 'e', 'r', 'v', 'e', 'r'}));
    // Here the limit falls between the two bytes of the last character, and its first byte 0xC3 is
    // sent alone: version 1 cuts by bytes, not by characters.
    const Bytes c = v1::server_bye("Hallo Serve\xC3\xA9", 5).encode();
    EXPECT_EQ(c[22], 'e');
    EXPECT_EQ(c[23], 0xC3);
}

TEST(V1, OpaqueFieldsSurviveDecodeAndEncode) {
    Bytes b = old_join(1, 10);
    for (std::size_t i = 24; i < 32; ++i) {
        b[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    put_f32(b, 56, 3.5f);
    b[60] = 0x77;
    put_f32(b, 80, -1.25f);
    b[84] = 0x42;
    b[94] = 0x12;
    b[95] = 0x34;
    // The hour and minute must be in range here: the 30 and 75 of old_join would come back as 23
    // and 59, and the buffers would differ.
    b[92] = 11;
    b[93] = 22;
    const auto p = v1::CoopPacket::decode(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->encode(), b);
}

}  // namespace
}  // namespace halvard
