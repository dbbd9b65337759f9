// The C codec against the protocol library: every kind survives a trip through the C structs
// byte for byte, every decode is classified exactly as the protocol library classifies it
// (whatever the bytes), values that do not fit the fixed structs are refused with their own
// error, and the helpers do what coop.h says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "coop_expectations.hpp"
#include "halvard/coop.h"
#include "halvard/proto/packet.hpp"
#include "packet_samples.hpp"

namespace {

using halvard::Bytes;

// Messages are large; each test keeps its own on the heap.
std::unique_ptr<halvard_coop_message> new_message() {
    // The whole struct starts as zero bytes, so a field read before the first decode is 0. Tests
    // then reuse one message for many decodes, which also shows whether a decode leaves anything
    // behind from the one before.
    auto m = std::make_unique<halvard_coop_message>();
    std::memset(m.get(), 0, sizeof(halvard_coop_message));
    return m;
}

// Passes the vector's exact size and returns the result unchecked, because many callers expect a
// refusal.
halvard_coop_result c_decode(const Bytes& bytes, halvard_coop_message& out) {
    return halvard_coop_decode(bytes.data(), bytes.size(), &out);
}

// The 64 KiB buffer is larger than a UDP payload can be, so a shortage of space cannot be what
// makes a round trip fail. A failed encode is recorded without stopping the test; the caller's
// comparison with the expected bytes still runs.
Bytes c_encode(const halvard_coop_message& msg) {
    Bytes out(64 * 1024);
    size_t written = 0;
    const halvard_coop_result r = halvard_coop_encode(&msg, out.data(), out.size(), &written);
    EXPECT_EQ(r, HALVARD_COOP_OK) << halvard_coop_result_name(r);
    out.resize(written);
    return out;
}

// Decodes the same bytes with the C++ library and maps its answer to the C result codes, so tests
// compare the two decoders instead of listing expected results by hand.
halvard_coop_result expected_result(const Bytes& bytes) {
    return halvard::coop_test::expected_result(halvard::Packet::decode(bytes));
}

// The datagram of the named sample packet.
Bytes sample(const std::string& name) {
    for (const auto& s : halvard::samples::packets()) {
        if (s.name == name) {
            return s.packet.encode();
        }
    }
    // ADD_FAILURE does not return, so an empty datagram goes back. The C decoder answers that with
    // HALVARD_COOP_ERR_NOT_OURS, and the callers' ASSERT_EQ on the result ends the test.
    ADD_FAILURE() << "no sample " << name;
    return Bytes{};
}

TEST(CoopCodec, EveryKindSurvivesTheCStructsByteForByte) {
    auto msg = new_message();
    // Indexed directly by kind: slot 0 stays unused and 1 to 16 are the valid kinds. A new kind
    // needs a larger vector here and a higher bound in the loop below, or the write to `seen`
    // would run past the end.
    std::vector<bool> seen(17, false);
    for (const auto& [name, packet] : halvard::samples::packets()) {
        SCOPED_TRACE(name);
        const Bytes wire = packet.encode();
        ASSERT_EQ(c_decode(wire, *msg), HALVARD_COOP_OK);
        EXPECT_EQ(msg->kind, packet.kind());
        EXPECT_EQ(msg->version, HALVARD_COOP_PROTOCOL_VERSION);
        // Encodes from the C struct, not from `packet`, so a field lost or altered in either
        // direction shows up as a byte difference.
        EXPECT_EQ(c_encode(*msg), wire);
        seen[packet.kind()] = true;
    }
    for (int kind = 1; kind <= 16; ++kind) {
        EXPECT_TRUE(seen[kind]) << "no sample of kind " << kind;
    }
}

TEST(CoopCodec, DecodedFieldsLandInTheirMembers) {
    auto msg = new_message();
    ASSERT_EQ(c_decode(sample("welcome"), *msg), HALVARD_COOP_OK);
    // `w` refers into `msg`, so all its checks come before the next decode overwrites the message.
    const halvard_coop_welcome& w = msg->body.welcome;
    EXPECT_EQ(w.token, 0xC0FFEE01u);
    EXPECT_EQ(w.player, 4);
    EXPECT_EQ(w.stream_radius, 1500);
    EXPECT_EQ(w.player_rate, 30);
    EXPECT_STREQ(w.server_name.text, "Halvard Night Run");
    // The length counts the 17 bytes of text without the terminating NUL that the string
    // comparison above relies on.
    EXPECT_EQ(w.server_name.len, 17);

    ASSERT_EQ(c_decode(sample("snapshot"), *msg), HALVARD_COOP_OK);
    const halvard_coop_snapshot_part& s = msg->body.snapshot;
    EXPECT_EQ(s.head.tick, 777u);
    // Presence flags and counts are asserted, not just expected, before the members they guard are
    // read; otherwise a failed decode would be judged on meaningless fields.
    ASSERT_EQ(s.head.has_world, 1);
    EXPECT_EQ(s.head.world.hour, 21);
    ASSERT_EQ(s.player_count, 1);
    EXPECT_STREQ(s.players[0].name.text, "Zo\xC3\xAB");
    EXPECT_EQ(s.players[0].state.vehicle, 17);
    ASSERT_EQ(s.vehicle_count, 1);
    EXPECT_FLOAT_EQ(s.vehicles[0].state.rot.w, 0.8f);
    ASSERT_EQ(s.vehicles[0].ext.len, 3);
    EXPECT_EQ(s.vehicles[0].ext.bytes[0], 0x05);

    ASSERT_EQ(c_decode(sample("traffic report"), *msg), HALVARD_COOP_OK);
    const halvard_coop_traffic_lists& l = msg->body.traffic_report.lists;
    EXPECT_EQ(l.mode, HALVARD_COOP_MODE_PART);
    EXPECT_EQ(l.part, 1);
    EXPECT_EQ(l.parts, 3);
    ASSERT_EQ(l.car_count, 2);
    // The second car is the one with a look, and its second pair is checked, so a mistake in
    // stepping from one variable-length record to the next would show.
    ASSERT_EQ(l.cars[1].has_look, 1);
    EXPECT_EQ(l.cars[1].look.pair_count, 2);
    EXPECT_EQ(l.cars[1].look.pairs[1][0], 3u);
    ASSERT_EQ(l.has_peds, 1);
    EXPECT_EQ(l.ped_count, 2);
    EXPECT_EQ(l.peds[1].extra_arg, 255);
}

TEST(CoopCodec, EveryTruncationIsClassifiedAsTheProtocolLibraryDoes) {
    auto msg = new_message();
    for (const auto& [name, packet] : halvard::samples::packets()) {
        SCOPED_TRACE(name);
        const Bytes wire = packet.encode();
        // Runs from the empty datagram to one byte short of the whole; the complete datagram is
        // covered by the round-trip test.
        for (std::size_t n = 0; n < wire.size(); ++n) {
            // A copy of exactly n bytes, so that the sanitizer sees any read past the end.
            const Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
            const halvard_coop_result r = c_decode(cut, *msg);
            ASSERT_EQ(r, expected_result(cut)) << n << " bytes";
            // A shortened datagram can still be valid, so success is allowed when the protocol
            // library agrees. On a refusal the kind must read 0, so that a caller who switches on
            // it does not act on the message decoded before.
            if (r != HALVARD_COOP_OK) {
                EXPECT_EQ(msg->kind, 0);
            }
        }
    }
}

TEST(CoopCodec, JunkIsClassifiedAsTheProtocolLibraryDoes) {
    auto msg = new_message();
    // A fixed seed gives the same junk on every run, so a reported round number can be reproduced.
    // The arithmetic is unsigned and wraps at 32 bits.
    std::uint32_t x = 12345;
    const auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the lowest bits of a generator with a power-of-two modulus
        // repeat after very short periods.
        return static_cast<std::uint8_t>(x >> 16);
    };
    int decoded = 0;
    int beyond = 0;
    for (int round = 0; round < 4000; ++round) {
        // A good header for every kind (and a few bad ones), then random bytes.
        Bytes junk{0x4D, 0x59, 0x43, 0x50, 2, static_cast<std::uint8_t>(round % 18)};
        // Lengths are multiples of 5 from 0 to 1275 (255 * 5), added to the 6 header bytes.
        const std::size_t len = next() * 5u % 1300u;
        for (std::size_t i = 0; i < len; ++i) {
            junk.push_back(next());
        }
        const halvard_coop_result r = c_decode(junk, *msg);
        ASSERT_EQ(r, expected_result(junk)) << "round " << round;
        decoded += r == HALVARD_COOP_OK ? 1 : 0;
        beyond += r == HALVARD_COOP_ERR_CAPACITY ? 1 : 0;
    }
    // Agreement would mean little if every round were refused as malformed, so at least one must
    // decode and at least one must exceed the C structs.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(beyond, 0);
}

TEST(CoopCodec, ForeignAndOtherVersionsAreTold) {
    auto msg = new_message();
    struct Case {
        const char* what;
        Bytes bytes;
        halvard_coop_result result;
        // The version the message must hold after the decode, which is the sender's only when the
        // result is a version error.
        std::uint8_t version;
    };
    Bytes old_long{0x4D, 0x59, 0x43, 0x50, 1, 2};
    // Pads with zeros behind a version 1 header, so the version has to be reported whatever the
    // length and content of the rest.
    old_long.resize(2000);
    const std::vector<Case> cases = {
        {"nothing", {}, HALVARD_COOP_ERR_NOT_OURS, 0},
        {"five bytes", {0x4D, 0x59, 0x43, 0x50, 2}, HALVARD_COOP_ERR_NOT_OURS, 0},
        {"other magic",
         {0x4D, 0x59, 0x43, 0x51, 2, 1, 0, 0, 0, 1, 0},
         HALVARD_COOP_ERR_NOT_OURS,
         0},
        {"version 1, 2000 bytes", old_long, HALVARD_COOP_ERR_VERSION, 1},
        {"version 3", {0x4D, 0x59, 0x43, 0x50, 3, 1}, HALVARD_COOP_ERR_VERSION, 3},
        {"kind 0", {0x4D, 0x59, 0x43, 0x50, 2, 0}, HALVARD_COOP_ERR_MALFORMED, 0},
        {"kind 17", {0x4D, 0x59, 0x43, 0x50, 2, 17, 0, 0, 0, 0}, HALVARD_COOP_ERR_MALFORMED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c_decode(c.bytes, *msg), c.result) << c.what;
        // The message is shared by all cases, so the 0 expected for kind 0, right after the
        // version 3 case, also proves that the earlier value was cleared.
        EXPECT_EQ(msg->version, c.version) << c.what;
    }
    // A null pointer with length 0 counts as an empty datagram; with a length of 6, or with no
    // message to fill, it is a wrong argument.
    EXPECT_EQ(halvard_coop_decode(nullptr, 0, msg.get()), HALVARD_COOP_ERR_NOT_OURS);
    EXPECT_EQ(halvard_coop_decode(nullptr, 6, msg.get()), HALVARD_COOP_ERR_ARGUMENT);
    EXPECT_EQ(halvard_coop_decode(old_long.data(), 6, nullptr), HALVARD_COOP_ERR_ARGUMENT);
}

TEST(CoopCodec, ValidDatagramsBeyondTheFixedCapacitiesAreRefusedAsSuch) {
    auto msg = new_message();
    // 255 bytes that are each invalid UTF-8 become 765 bytes of text.
    Bytes hello{0x4D, 0x59, 0x43, 0x50, 2, 1, 1, 0, 0, 0, 255};
    // The name's length byte says 255, the most one byte can hold. Each invalid byte is replaced
    // by the three-byte U+FFFD, and 255 * 3 = 765.
    hello.insert(hello.end(), 255, 0xFF);
    // 97 ASCII bytes are one more than a name holds.
    Bytes welcome = halvard::Packet(halvard::Welcome{}).encode();
    // Keeps the 25 bytes before the name's length byte, so index 25 becomes the new length and the
    // text starts at index 26.
    welcome.resize(25);
    welcome.push_back(97);
    welcome.insert(welcome.end(), 97, 'a');
    // 1000 bytes of records in a State tail: valid, but only 900 are ever written.
    halvard::State state;
    Bytes tail;
    // Each record is a type byte, a length byte and 98 bytes of data, 100 in all, and ten of them
    // make the 1000.
    for (int i = 0; i < 10; ++i) {
        tail.push_back(1);
        tail.push_back(98);
        tail.insert(tail.end(), 98, 0x22);
    }
    Bytes state_bytes = halvard::Packet(state).encode();
    state_bytes.insert(state_bytes.end(), tail.begin(), tail.end());

    for (const Bytes* bytes : {&hello, &welcome, &state_bytes}) {
        // Proves first that the protocol library accepts the bytes, so the refusal that follows
        // can come only from the size of the C structs.
        ASSERT_TRUE(halvard::Packet::decode(*bytes).ok());
        EXPECT_EQ(c_decode(*bytes, *msg), HALVARD_COOP_ERR_CAPACITY);
        EXPECT_EQ(msg->kind, 0);
    }
    // Removing one letter and lowering the length byte to 96 gives the longest name that fits,
    // which checks the limit from its other side.
    welcome.pop_back();
    welcome[25] = 96;
    EXPECT_EQ(c_decode(welcome, *msg), HALVARD_COOP_OK);
    EXPECT_EQ(msg->body.welcome.server_name.len, 96);
}

TEST(CoopCodec, EncodersRefuseSmallBuffersAndBadStructs) {
    halvard_coop_hello hello{};
    hello.token = 7;
    ASSERT_EQ(halvard_coop_name_set(&hello.name, "Driver"), HALVARD_COOP_OK);
    // The header takes 6 bytes, the token 4, the name's length 1, "Driver" 6 and the final field
    // 1: 18 bytes.
    const std::size_t hello_size = 6 + 4 + 1 + 6 + 1;
    std::uint8_t buf[HALVARD_COOP_MAX_DATAGRAM];
    size_t written = 0;
    EXPECT_EQ(halvard_coop_encode_hello(&hello, buf, hello_size - 1, &written),
              HALVARD_COOP_ERR_BUFFER);
    // When the buffer is too small, `written` reports the size needed, here 18 for a buffer of 17.
    // A null buffer of capacity 0 therefore works as a size query.
    EXPECT_EQ(written, hello_size);
    EXPECT_EQ(halvard_coop_encode_hello(&hello, nullptr, 0, &written), HALVARD_COOP_ERR_BUFFER);
    EXPECT_EQ(written, hello_size);
    EXPECT_EQ(halvard_coop_encode_hello(&hello, buf, hello_size, &written), HALVARD_COOP_OK);
    EXPECT_EQ(Bytes(buf, buf + written), halvard::Packet(halvard::Hello{7, "Driver", 0}).encode());
    EXPECT_EQ(halvard_coop_encode_hello(nullptr, buf, sizeof buf, &written),
              HALVARD_COOP_ERR_ARGUMENT);
    EXPECT_EQ(halvard_coop_encode_hello(&hello, buf, sizeof buf, nullptr),
              HALVARD_COOP_ERR_ARGUMENT);
    // A length equal to the capacity leaves no room for the terminating NUL, so the longest valid
    // length is one less.
    hello.name.len = HALVARD_COOP_NAME_CAPACITY;
    EXPECT_EQ(halvard_coop_encode_hello(&hello, buf, sizeof buf, &written),
              HALVARD_COOP_ERR_ARGUMENT);

    auto msg = new_message();
    const Bytes report = sample("traffic report");
    const auto refused = [&](const char* what, auto spoil) {
        // Decodes the report afresh for each case, so exactly one field is wrong at a time and an
        // earlier change cannot cause a later refusal.
        ASSERT_EQ(c_decode(report, *msg), HALVARD_COOP_OK);
        spoil(*msg);
        EXPECT_EQ(halvard_coop_encode(msg.get(), buf, sizeof buf, &written),
                  HALVARD_COOP_ERR_ARGUMENT)
            << what;
    };
    // Counts in a struct are filled in by the caller, so the encoder has to check them before it
    // walks the fixed arrays.
    refused("26 cars", [](halvard_coop_message& m) { m.body.traffic_report.lists.car_count = 26; });
    refused("40 pedestrians",
            [](halvard_coop_message& m) { m.body.traffic_report.lists.ped_count = 40; });
    refused("mode 3", [](halvard_coop_message& m) { m.body.traffic_report.lists.mode = 3; });
    refused("25 look pairs", [](halvard_coop_message& m) {
        // Car 1 is used because the sample gives it a look; the pair count of a car without one
        // need not be examined.
        m.body.traffic_report.lists.cars[1].look.pair_count = 25;
    });
    refused("kind 17", [](halvard_coop_message& m) { m.kind = 17; });
    refused("kind 0", [](halvard_coop_message& m) { m.kind = 0; });

    halvard_coop_state state{};
    state.ext.len = HALVARD_COOP_MAX_EXT + 1;
    EXPECT_EQ(halvard_coop_encode_state(&state, buf, sizeof buf, &written),
              HALVARD_COOP_ERR_ARGUMENT);
    halvard_coop_traffic_role role{};
    role.role = 3;
    EXPECT_EQ(halvard_coop_encode_traffic_role(&role, buf, sizeof buf, &written),
              HALVARD_COOP_ERR_ARGUMENT);
}

TEST(CoopHelpers, SequenceNumbersCompareWithWrapAround) {
    struct Case {
        std::uint16_t seq, last;
        int newer;
    };
    // The difference is taken modulo 65536, and 1 to 32767 means newer. So 0 after 65535 differs
    // by 1 and is newer, while 32768 after 0 is just past the half-way point and is not.
    for (const Case c : {Case{1, 0, 1}, Case{0, 1, 0}, Case{5, 5, 0}, Case{0, 65535, 1},
                         Case{65535, 0, 0}, Case{32767, 0, 1}, Case{32768, 0, 0}}) {
        EXPECT_EQ(halvard_coop_seq_newer(c.seq, c.last), c.newer) << c.seq << " after " << c.last;
    }
}

TEST(CoopHelpers, QuantisationAndHeadingsFollowTheTrafficRecords) {
    // Values beyond the 16-bit range are clamped, and symmetrically: the lowest result is -32767,
    // not -32768.
    EXPECT_EQ(halvard_coop_quantise(400.0f, HALVARD_COOP_VEL_SCALE), 32767);
    EXPECT_EQ(halvard_coop_quantise(-400.0f, HALVARD_COOP_VEL_SCALE), -32767);
    // Halves round away from zero, where rounding to even would give 2 and -2.
    EXPECT_EQ(halvard_coop_quantise(2.5f, 1.0f), 3);
    EXPECT_EQ(halvard_coop_quantise(-2.5f, 1.0f), -3);
    EXPECT_EQ(halvard_coop_quantise(std::numeric_limits<float>::quiet_NaN(), 1.0f), 0);
    EXPECT_EQ(halvard_coop_quantise(0.6f, HALVARD_COOP_ROT_SCALE), 19660);
    // Headings wrap into -180 up to but not including 180: 190 - 360 = -170, and 180 itself
    // becomes -180. An infinite heading has no remainder to keep and gives 0.
    EXPECT_FLOAT_EQ(halvard_coop_wrap_heading(190.0f), -170.0f);
    EXPECT_FLOAT_EQ(halvard_coop_wrap_heading(180.0f), -180.0f);
    EXPECT_FLOAT_EQ(halvard_coop_wrap_heading(-180.0f), -180.0f);
    EXPECT_FLOAT_EQ(halvard_coop_wrap_heading(std::numeric_limits<float>::infinity()), 0.0f);
}

TEST(CoopHelpers, NamesAreCutOnACharacterBoundary) {
    halvard_coop_name name{};
    EXPECT_EQ(halvard_coop_name_set(&name, "Zo\xC3\xAB"), HALVARD_COOP_OK);
    // The length is in bytes, not characters: the last of the three characters takes two.
    EXPECT_EQ(name.len, 4);
    EXPECT_STREQ(name.text, "Zo\xC3\xAB");
    // 95 ASCII bytes and a two-byte character would pass the 96 a name holds.
    const std::string long_name = std::string(95, 'a') + "\xC3\xA9";
    // The error still leaves a usable name. Adding the two-byte character would make 97 bytes, so
    // it is dropped whole and 95 remain; keeping its first byte would fit but break the UTF-8.
    EXPECT_EQ(halvard_coop_name_set(&name, long_name.c_str()), HALVARD_COOP_ERR_CAPACITY);
    EXPECT_EQ(name.len, 95);
    EXPECT_EQ(std::string(name.text), std::string(95, 'a'));
    EXPECT_EQ(halvard_coop_name_set(nullptr, "x"), HALVARD_COOP_ERR_ARGUMENT);
}

TEST(CoopHelpers, ExtensionRecordsAreWalkedAndAppended) {
    const std::uint8_t block[] = {0x01, 0x02, 0xAA, 0xBB, 0x04, 0x00, 0x09, 0x05, 0x01};
    size_t offset = 0;
    halvard_coop_ext_record rec{};
    ASSERT_EQ(halvard_coop_ext_next(block, sizeof block, &offset, &rec), 1);
    EXPECT_EQ(rec.type, 1);
    ASSERT_EQ(rec.len, 2);
    // The record points into the caller's block instead of holding a copy, so the block must
    // outlive it.
    EXPECT_EQ(rec.data, block + 2);
    ASSERT_EQ(halvard_coop_ext_next(block, sizeof block, &offset, &rec), 1);
    EXPECT_EQ(rec.type, 4);
    EXPECT_EQ(rec.len, 0);
    // The first record takes 2 + 2 bytes and the second only its 2-byte head, so the walk stands
    // at 6. The third claims 5 bytes of data where 1 is left.
    EXPECT_EQ(offset, 6u);
    // The last record is cut short: the walk ends there.
    EXPECT_EQ(halvard_coop_ext_next(block, sizeof block, &offset, &rec), 0);

    halvard_coop_ext ext{};
    ASSERT_EQ(halvard_coop_ext_append_caps(&ext, 1, 1, 0), HALVARD_COOP_OK);
    ASSERT_EQ(halvard_coop_ext_append_take_over(&ext, 1, 0x1234), HALVARD_COOP_OK);
    const std::uint8_t data[] = {0xEE};
    ASSERT_EQ(halvard_coop_ext_append(&ext, 200, data, 1), HALVARD_COOP_OK);
    // Records follow one another in the order appended. The two set capability flags combine to
    // 0x03, and 0x1234 is stored low byte first, as 0x34 0x12.
    EXPECT_EQ(Bytes(ext.bytes, ext.bytes + ext.len),
              (Bytes{0x06, 0x01, 0x03, 0x07, 0x03, 0x01, 0x34, 0x12, 200, 0x01, 0xEE}));
    // Leaves room for a record's two-byte head alone. One data byte no longer fits, but an empty
    // record fills the block exactly, which also shows that the refused call added nothing.
    ext.len = HALVARD_COOP_MAX_EXT - 2;
    EXPECT_EQ(halvard_coop_ext_append(&ext, 200, data, 1), HALVARD_COOP_ERR_CAPACITY);
    EXPECT_EQ(halvard_coop_ext_append(&ext, 200, nullptr, 0), HALVARD_COOP_OK);
    EXPECT_EQ(ext.len, HALVARD_COOP_MAX_EXT);
}

TEST(CoopHelpers, ResultsHaveNames) {
    EXPECT_STREQ(halvard_coop_result_name(HALVARD_COOP_ERR_MALFORMED), "malformed");
    // A value outside the enumeration still gets a printable string, so callers can log a result
    // without checking it first.
    EXPECT_STREQ(halvard_coop_result_name(static_cast<halvard_coop_result>(99)), "unknown result");
    EXPECT_STREQ(halvard_coop_version(), HALVARD_VERSION);
}

}  // namespace
